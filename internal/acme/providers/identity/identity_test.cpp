// The providers behind an identity service, each against a loopback fake
// of its identity endpoint and DNS API: our value beside others, refused
// secrets at the token step, tokens renewed when they expire or are
// refused, odd token answers, faults; Keystone's ways of signing in and
// the endpoints its catalogue may or may not hold.

#include <gtest/gtest.h>

#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "acme/providers/fakes_testing.h"
#include "acme/providers/table_testing.h"
#include "acme/providers/identity.h"
#include "acme/providers/providers.h"
#include "acme/providers/signing.h"
#include "base/base64.h"
#include "base/file.h"
#include "base/process.h"
#include "base/timefmt.h"
#include "httpd/request.h"

namespace quorvane::acme::providers {
namespace {

using tabletest::All;
using tabletest::Challenge;
using tabletest::kName;
using tabletest::Make;
using tabletest::Running;
using tabletest::kWrong;

struct IdentityCase {
  std::string_view Code;
  // The variable whose value makes the credential wrong, and what the
  // refusal shows.
  std::string_view SecretVar, Refusal;
  // Where the token comes from (requests to it are left alone by faults
  // meant for the DNS API); empty for a static token.
  std::string_view TokenPath;
  // The fake's material that makes a wrong credential where a plain wrong
  // value would not even construct (a key signed by a key nobody knows).
  std::string_view WrongMaterial = "";
  // The integration signs its own tokens: no token endpoint, a refused
  // token shows at the first call of the DNS API.
  bool SelfSigned = false;
  // The token answer names no expiry: tokens live as long as documented.
  bool DocumentedLifetime = false;
};

const std::vector<IdentityCase>& IdentityCases() {
  static const std::vector<IdentityCase> cases = {
      {"conoha", "CONOHA_API_PASSWORD", "Username or api key is invalid", "/identity/"},
      {"conohav3", "CONOHAV3_API_PASSWORD", "requires authentication", "/identity/"},
      {"designate", "OS_PASSWORD", "requires authentication", "/identity/"},
      {"mythicbeasts", "MYTHICBEASTS_PASSWORD", "Client authentication failed", "/login"},
      {"otc", "OTC_PASSWORD", "requires authentication", "/identity/"},
      {"rackspace", "RACKSPACE_API_KEY", "Username or api key is invalid", "/identity/"},
      {"selectel", "SELECTEL_API_TOKEN", "Invalid token", ""},
      {"selectelv2", "SELECTELV2_PASSWORD", "requires authentication", "/identity/"},
      {"ultradns", "ULTRADNS_PASSWORD", "Invalid username or password", "/authorization/"},
      {"vscale", "VSCALE_API_TOKEN", "Invalid token", ""},
      {"yandexcloud", "YANDEX_CLOUD_IAM_TOKEN", "signature does not match", "/iam/", "other_private_key"},
      {"manageengine", "MANAGEENGINE_CLIENT_SECRET", "invalid_client", "/oauth2/"},
      {"cloudru", "CLOUDRU_SECRET", "invalid key id or secret", "/iam/"},
      {"vkcloud", "VK_CLOUD_PASSWORD", "requires authentication", "/identity/"},
      {"nicru", "NICRU_PASSWORD", "Invalid username or password", "/oauth/"},
      {"clouddns", "CLOUDDNS_PASSWORD", "Invalid user credentials", "/api/public/auth/", "", false, true},
      {"hyperone", "HYPERONE_PASSPORT_LOCATION", "the token is invalid", "", "other_private_key", true},
  };
  return cases;
}

class IdentityProvidersTest : public ::testing::Test {
 protected:

  Running Start(std::string_view code) { return tabletest::Start(code, clock_, clock_); }



  static void SeedOthers(fake::Store& store) {
    store.Add({"", "example.test", std::string(kName), "TXT", "keep-me", 3600, ""});
    store.Add({"", "example.test", "www.example.test", "A", "192.0.2.10", 3600, ""});
  }


  // Faults for the DNS API only: the identity endpoint keeps answering.
  static std::function<bool(httpd::Request&)> NotTokenPath(std::string_view token_path) {
    return [p = std::string(token_path)](httpd::Request& req) { return p.empty() || !req.Path().starts_with(p); };
  }

  base::FakeClock clock_{*base::ParseRFC3339("2026-03-01T10:00:00Z")};
};

TEST_F(IdentityProvidersTest, OurValueComesAndGoesBesideOthersWithOneToken) {
  const auto ctx = base::Context::Background();
  for (const auto& c : IdentityCases()) {
    SCOPED_TRACE(c.Code);
    auto run = Start(c.Code);
    ASSERT_TRUE(run.Fake);
    SeedOthers(run.Fake->Data());
    const auto before = All(run.Fake->Data());
    auto p = Make(c.Code, run.Settings, run.Options);
    ASSERT_TRUE(p) << p.error().Message();
    // Construction asks nothing.
    EXPECT_EQ(run.Fake->Requests(), 0);

    auto v = Challenge("Y2hhbGxlbmdlLW9uZQ");
    auto present = (*p)->Present(ctx, v);
    ASSERT_TRUE(present) << present.error().Message();
    EXPECT_EQ(run.Fake->Data().TXT(kName), (std::vector<std::string>{v.Value, "keep-me"}));

    auto clean = (*p)->CleanUp(ctx, v);
    ASSERT_TRUE(clean) << clean.error().Message();
    EXPECT_EQ(All(run.Fake->Data()), before);
    int changes = run.Fake->Data().Changes();
    auto again = (*p)->CleanUp(ctx, v);
    EXPECT_TRUE(again) << again.error().Message();
    EXPECT_EQ(run.Fake->Data().Changes(), changes);
    EXPECT_EQ(All(run.Fake->Data()), before);
    // The token of the first call served the others.
    EXPECT_EQ(fake::TokensIssued(*run.Fake), c.TokenPath.empty() && !c.SelfSigned ? 0 : 1);
  }
}

TEST_F(IdentityProvidersTest, WrongSecretsFailAtTheTokenStepWithoutTheSecret) {
  for (const auto& c : IdentityCases()) {
    SCOPED_TRACE(c.Code);
    auto run = Start(c.Code);
    ASSERT_TRUE(run.Fake);
    run.Settings[std::string(c.SecretVar)] =
        c.WrongMaterial.empty()  ? std::string(kWrong)
        : c.Code == "hyperone" ? fake::HyperOnePassportForTest(*run.Fake, c.WrongMaterial)
                               : fake::YandexKeyForTest(*run.Fake, c.WrongMaterial);
    auto p = Make(c.Code, run.Settings, run.Options);
    ASSERT_TRUE(p) << p.error().Message();
    auto r = (*p)->Present(base::Context::Background(), Challenge("dmFsdWU"));
    ASSERT_FALSE(r);
    const std::string& msg = r.error().Message();
    EXPECT_EQ(msg.find("PRIVATE KEY"), std::string::npos) << msg;
    EXPECT_TRUE(msg.starts_with(std::string(c.Code) + (c.TokenPath.empty() ? ": find zone: " : ": get token: ")))
        << msg;
    EXPECT_NE(msg.find(c.Refusal), std::string::npos) << msg;
    EXPECT_EQ(msg.find(kWrong), std::string::npos) << msg;
    EXPECT_EQ(run.Fake->Data().Changes(), 0);
  }
}

TEST_F(IdentityProvidersTest, ATokenThatExpiresBetweenPresentAndCleanUpIsRenewedOnce) {
  const struct {
    std::string_view name;
    // The lifetime the token answer claims; the fakes honour an hour.
    std::string_view claimed_ttl;
    // Whether the token endpoint refuses refresh tokens (the password
    // serves again).
    bool refuse_refresh = false;
  } kWays[] = {
      {"expiry known: renewed before the call", "3600"},
      {"revoked early: renewed after the 401", "86400"},
      {"refresh token refused: signed in again", "3600", true},
  };
  const auto ctx = base::Context::Background();
  for (const auto& c : IdentityCases()) {
    if (c.TokenPath.empty() && !c.SelfSigned) continue;
    for (const auto& way : kWays) {
      SCOPED_TRACE(std::string(c.Code) + ": " + std::string(way.name));
      auto run = Start(c.Code);
      ASSERT_TRUE(run.Fake);
      run.Fake->SetMaterial("claimed_ttl", std::string(way.claimed_ttl));
      if (way.refuse_refresh) run.Fake->SetMaterial("refresh", "refuse");
      auto p = Make(c.Code, run.Settings, run.Options);
      ASSERT_TRUE(p);
      auto v = Challenge("cmVuZXdlZA");
      ASSERT_TRUE((*p)->Present(ctx, v));
      clock_.Advance(std::chrono::hours(2));
      auto clean = (*p)->CleanUp(ctx, v);
      ASSERT_TRUE(clean) << clean.error().Message();
      EXPECT_TRUE(run.Fake->Data().TXT(kName).empty());
      EXPECT_EQ(fake::TokensIssued(*run.Fake), 2);
      // Where the grant gave a refresh token, it renewed the token.
      EXPECT_EQ(fake::TokensRefreshed(*run.Fake), c.Code == "ultradns" && !way.refuse_refresh ? 1 : 0);
    }
  }
}

TEST_F(IdentityProvidersTest, ATokenRefusedAgainAfterRenewalIsAnError) {
  for (const auto& c : IdentityCases()) {
    if (c.TokenPath.empty() && !c.SelfSigned) continue;
    SCOPED_TRACE(c.Code);
    auto run = Start(c.Code);
    ASSERT_TRUE(run.Fake);
    run.Fake->SetFaultWhen(NotTokenPath(c.TokenPath), 401, "application/json", R"({"message":"token revoked"})");
    auto p = Make(c.Code, run.Settings, run.Options);
    ASSERT_TRUE(p);
    auto r = (*p)->Present(base::Context::Background(), Challenge("dmFsdWU"));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find("HTTP 401"), std::string::npos) << r.error().Message();
    // A token of our own is signed once more; the fake sees both calls.
    if (c.SelfSigned) {
      EXPECT_EQ(run.Fake->Requests(), 2);
    } else {
      EXPECT_EQ(fake::TokensIssued(*run.Fake), 2);
    }
  }
}

TEST_F(IdentityProvidersTest, OddTokenAnswers) {
  const auto ctx = base::Context::Background();
  for (const auto& c : IdentityCases()) {
    if (c.TokenPath.empty()) continue;
    {
      SCOPED_TRACE(std::string(c.Code) + ": a token of 1 MiB");
      auto run = Start(c.Code);
      ASSERT_TRUE(run.Fake);
      run.Fake->SetMaterial("token", "huge");
      auto p = Make(c.Code, run.Settings, run.Options);
      ASSERT_TRUE(p);
      auto r = (*p)->Present(ctx, Challenge("dmFsdWU"));
      ASSERT_FALSE(r);
      // Ours refuses it, or the HTTP client the header that carries it.
      EXPECT_TRUE(r.error().Message().starts_with(std::string(c.Code) + ": get token: ")) << r.error().Message();
      if (c.Code == "mythicbeasts" || c.Code == "rackspace") {
        EXPECT_NE(r.error().Message().find("the token is longer than 64 KiB"), std::string::npos) << r.error().Message();
      }
      EXPECT_EQ(run.Fake->Data().Changes(), 0);
    }
    if (!c.DocumentedLifetime) {
      SCOPED_TRACE(std::string(c.Code) + ": a token without expiry serves one call");
      auto run = Start(c.Code);
      ASSERT_TRUE(run.Fake);
      run.Fake->SetMaterial("token", "no-expiry");
      auto p = Make(c.Code, run.Settings, run.Options);
      ASSERT_TRUE(p);
      auto v = Challenge("b25jZQ");
      auto present = (*p)->Present(ctx, v);
      ASSERT_TRUE(present) << present.error().Message();
      auto clean = (*p)->CleanUp(ctx, v);
      ASSERT_TRUE(clean) << clean.error().Message();
      EXPECT_EQ(fake::TokensIssued(*run.Fake), 2);
    }
  }
}

TEST_F(IdentityProvidersTest, RateLimitsServerErrorsAndGarbageFailClearly) {
  const struct {
    std::string_view name;
    int status;
    std::string_view content_type, body, retry_after, shows;
  } kFaults[] = {
      {"rate limit", 429, "application/json", R"({"message":"slow down"})", "30", "retry after 30 s"},
      {"server error", 503, "text/html", "<html><body>Service Unavailable</body></html>", "", "503"},
      {"garbage", 200, "application/json", "}{ not a document", "", "not a document"},
  };
  for (const auto& c : IdentityCases()) {
    for (const auto& f : kFaults) {
      // At the token step, and at the DNS API with the token in hand.
      for (bool at_token : {true, false}) {
        if (at_token && c.TokenPath.empty()) continue;
        SCOPED_TRACE(std::string(c.Code) + ": " + std::string(f.name) + (at_token ? " at the token" : " at the DNS API"));
        auto run = Start(c.Code);
        ASSERT_TRUE(run.Fake);
        auto p = Make(c.Code, run.Settings, run.Options);
        ASSERT_TRUE(p);
        if (at_token) {
          run.Fake->SetFault(f.status, std::string(f.content_type), std::string(f.body), std::string(f.retry_after));
        } else {
          run.Fake->SetFaultWhen(NotTokenPath(c.TokenPath), f.status, std::string(f.content_type), std::string(f.body));
        }
        auto r = (*p)->Present(base::Context::Background(), Challenge("dmFsdWU"));
        ASSERT_FALSE(r);
        const std::string& msg = r.error().Message();
        EXPECT_TRUE(msg.starts_with(std::string(c.Code) + ": ")) << msg;
        EXPECT_EQ(msg.find("get token") != std::string::npos, at_token) << msg;
        // Faults at the DNS API come without Retry-After.
        const std::string_view shows = f.status == 429 && !at_token ? "HTTP 429 (rate limited)" : f.shows;
        EXPECT_NE(msg.find(shows), std::string::npos) << msg;
        EXPECT_EQ(run.Fake->Data().Changes(), 0);
      }
    }
  }
}

TEST_F(IdentityProvidersTest, FailedJobsAreErrorsWithTheirMessage) {
  const struct {
    std::string_view code, shows;
  } kJobs[] = {
      {"rackspace", "rackspace: create record: the job failed: Record could not be added: Domain is locked"},
      {"yandexcloud", "yandexcloud: add record: the operation failed: Zone is locked"},
  };
  for (const auto& j : kJobs) {
    SCOPED_TRACE(j.code);
    auto run = Start(j.code);
    ASSERT_TRUE(run.Fake);
    run.Fake->SetMaterial("job", "fail");
    auto p = Make(j.code, run.Settings, run.Options);
    ASSERT_TRUE(p);
    auto r = (*p)->Present(base::Context::Background(), Challenge("dmFsdWU"));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find(j.shows), std::string::npos) << r.error().Message();
    EXPECT_TRUE(run.Fake->Data().TXT(kName).empty());
  }
}

TEST_F(IdentityProvidersTest, KeystoneWaysOfSigningIn) {
  const struct {
    std::string_view name;
    DNSSettings settings;  // besides OS_AUTH_URL (under the fake's root) and OS_REGION_NAME
    std::string_view auth_path = "/identity/v3";
  } kWays[] = {
      {"v3 password, user and project by name",
       {{"OS_USERNAME", "dns-user"}, {"OS_PASSWORD", "good-designate"}, {"OS_PROJECT_NAME", "dns-project"}}},
      {"v3 password, user and project by id",
       {{"OS_USER_ID", "u-dns"}, {"OS_PASSWORD", "good-designate"}, {"OS_PROJECT_ID", "p-dns"}}},
      {"v3 password, the older tenant name",
       {{"OS_USERNAME", "dns-user"}, {"OS_PASSWORD", "good-designate"}, {"OS_TENANT_NAME", "dns-project"}}},
      {"v3 application credential by id",
       {{"OS_APPLICATION_CREDENTIAL_ID", "ac-dns"}, {"OS_APPLICATION_CREDENTIAL_SECRET", "good-designate"}}},
      {"v3 application credential by name with the user",
       {{"OS_APPLICATION_CREDENTIAL_NAME", "acme-cred"}, {"OS_USERNAME", "dns-user"},
        {"OS_APPLICATION_CREDENTIAL_SECRET", "good-designate"}}},
      {"v2.0 password with the tenant",
       {{"OS_USERNAME", "dns-user"}, {"OS_PASSWORD", "good-designate"}, {"OS_PROJECT_NAME", "dns-project"}},
       "/identity/v2.0"},
  };
  const auto ctx = base::Context::Background();
  for (const auto& way : kWays) {
    SCOPED_TRACE(way.name);
    auto run = Start("designate");
    ASSERT_TRUE(run.Fake);
    DNSSettings settings = way.settings;
    settings["OS_AUTH_URL"] = run.Fake->Root() + std::string(way.auth_path);
    settings["OS_REGION_NAME"] = "RegionOne";
    auto p = Make("designate", settings, run.Options);
    ASSERT_TRUE(p) << p.error().Message();
    auto v = Challenge("a2V5c3RvbmU");
    auto present = (*p)->Present(ctx, v);
    ASSERT_TRUE(present) << present.error().Message();
    EXPECT_EQ(run.Fake->Data().TXT(kName), std::vector<std::string>{v.Value});
    auto clean = (*p)->CleanUp(ctx, v);
    ASSERT_TRUE(clean) << clean.error().Message();
    EXPECT_TRUE(run.Fake->Data().TXT(kName).empty());
  }
}

TEST_F(IdentityProvidersTest, KeystoneCatalogueWithoutAUsableDNSEndpoint) {
  const struct {
    std::string_view catalog;
    std::string_view version;  // identity path
    std::string_view shows;
  } kCatalogues[] = {
      {"no-dns", "/identity/v3", "the service catalogue has no endpoint of type dns"},
      {"no-dns", "/identity/v2.0", "the service catalogue has no endpoint of type dns"},
      {"other-region", "/identity/v3", "no dns endpoint in region RegionOne (regions: RegionTwo)"},
      {"other-region", "/identity/v2.0", "no dns endpoint in region RegionOne (regions: RegionTwo)"},
      {"internal-only", "/identity/v3", "no public dns endpoint in region RegionOne (only internal)"},
      {"internal-only", "/identity/v2.0", "no public dns endpoint in region RegionOne (only internal)"},
      {"file", "/identity/v3", "dns endpoint file:///etc/passwd is no https URL"},
  };
  for (const auto& c : kCatalogues) {
    SCOPED_TRACE(std::string(c.catalog) + " " + std::string(c.version));
    auto run = Start("designate");
    ASSERT_TRUE(run.Fake);
    run.Fake->SetMaterial("catalog", std::string(c.catalog));
    run.Settings["OS_AUTH_URL"] = run.Fake->Root() + std::string(c.version);
    auto p = Make("designate", run.Settings, run.Options);
    ASSERT_TRUE(p) << p.error().Message();
    const int before = run.Fake->Requests();
    auto r = (*p)->Present(base::Context::Background(), Challenge("dmFsdWU"));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find("designate: find DNS endpoint: "), std::string::npos) << r.error().Message();
    EXPECT_NE(r.error().Message().find(c.shows), std::string::npos) << r.error().Message();
    // The token request alone went out: nothing reached a DNS endpoint.
    EXPECT_EQ(run.Fake->Requests(), before + 1);
  }
}

TEST(CatalogURLTest, TheTokenGoesOnlyOverHTTPSUnlessTheIdentityEndpointIsHTTP) {
  const struct {
    std::string_view identity, endpoint;
    bool used;
  } kRows[] = {
      {"https://keystone.example.test/v3", "https://dns.example.test:9001/", true},
      {"https://keystone.example.test/v3", "http://dns.example.test:9001/", false},
      {"http://127.0.0.1:5000/v3", "http://127.0.0.1:9001", true},
      {"http://127.0.0.1:5000/v3", "https://127.0.0.1:9001", true},
      {"https://keystone.example.test/v3", "file:///etc/passwd", false},
      {"http://127.0.0.1:5000/v3", "ftp://127.0.0.1/dns", false},
      {"https://keystone.example.test/v3", "https:///no-host", false},
      {"https://keystone.example.test/v3", "dns.example.test", false},
  };
  API api("designate", std::chrono::seconds(1));
  for (const auto& row : kRows) {
    SCOPED_TRACE(std::string(row.identity) + " -> " + std::string(row.endpoint));
    IdentityToken token;
    token.Catalog = {{"dns", "RegionOne", "public", std::string(row.endpoint), ""}};
    auto url = CatalogURL(api, token, "dns", "RegionOne", "public", row.identity);
    EXPECT_EQ(url.has_value(), row.used);
    if (!url) {
      EXPECT_NE(url.error().Message().find("designate: find DNS endpoint: the service catalogue's dns endpoint"),
                std::string::npos)
          << url.error().Message();
    }
  }
}

TEST_F(IdentityProvidersTest, ConstructionNamesWhatIsMissingOrWrong) {
  const struct {
    std::string_view name;
    DNSSettings settings;
    std::string_view shows;
    std::string_view code = "designate";
  } kRows[] = {
      {"no identity endpoint", {{"OS_USERNAME", "u"}, {"OS_PASSWORD", "p"}, {"OS_REGION_NAME", "r"}}, "OS_AUTH_URL"},
      {"no region", {{"OS_AUTH_URL", "https://k.example.test/v3"}, {"OS_USERNAME", "u"}, {"OS_PASSWORD", "p"}},
       "OS_REGION_NAME"},
      {"no user",
       {{"OS_AUTH_URL", "https://k.example.test/v3"}, {"OS_PASSWORD", "p"}, {"OS_REGION_NAME", "r"},
        {"OS_PROJECT_ID", "p"}},
       "OS_USERNAME or OS_USER_ID"},
      {"no project",
       {{"OS_AUTH_URL", "https://k.example.test/v3"}, {"OS_USERNAME", "u"}, {"OS_PASSWORD", "p"},
        {"OS_REGION_NAME", "r"}},
       "OS_PROJECT_ID or OS_PROJECT_NAME"},
      {"application credential without id or name",
       {{"OS_AUTH_URL", "https://k.example.test/v3"}, {"OS_APPLICATION_CREDENTIAL_SECRET", "s3cret-value"},
        {"OS_REGION_NAME", "r"}},
       "OS_APPLICATION_CREDENTIAL_ID or OS_APPLICATION_CREDENTIAL_NAME"},
      {"application credential at v2.0",
       {{"OS_AUTH_URL", "https://k.example.test/v2.0"}, {"OS_APPLICATION_CREDENTIAL_ID", "ac"},
        {"OS_APPLICATION_CREDENTIAL_SECRET", "s3cret-value"}, {"OS_REGION_NAME", "r"}},
       "application credentials need Keystone v3"},
      {"identity endpoint no web address",
       {{"OS_AUTH_URL", "file:///etc/keystone"}, {"OS_USERNAME", "u"}, {"OS_PASSWORD", "p"}, {"OS_REGION_NAME", "r"},
        {"OS_PROJECT_ID", "p"}},
       "OS_AUTH_URL: not an http or https address"},
      // The region becomes part of the host names.
      {"a region that is no region name",
       {{"CONOHA_TENANT_ID", "t"}, {"CONOHA_API_USERNAME", "u"}, {"CONOHA_API_PASSWORD", "s3cret-value"},
        {"CONOHA_REGION", "evil.example.test/x"}},
       "CONOHA_REGION: not a region name", "conoha"},
      {"a v3 region that is no region name",
       {{"CONOHAV3_TENANT_ID", "t"}, {"CONOHAV3_API_USER_ID", "u"}, {"CONOHAV3_API_PASSWORD", "s3cret-value"},
        {"CONOHAV3_REGION", "c3j1.evil.example.test#"}},
       "CONOHAV3_REGION: not a region name", "conohav3"},
  };
  BuiltinOptions options;
  options.Clock = &clock_;
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    auto p = Make(row.code, row.settings, options);
    ASSERT_FALSE(p);
    EXPECT_NE(p.error().Message().find(row.shows), std::string::npos) << p.error().Message();
    EXPECT_EQ(p.error().Message().find("s3cret-value"), std::string::npos) << p.error().Message();
  }
}

// What openssl dgst -sha256 (with sigopts) says of jwt's signature under
// the public half of key: over the signed part, and over that part with
// a byte more.
struct OpenSSLVerdict {
  base::CommandResult Signed;
  int OtherBytesExit = 0;
};
OpenSSLVerdict VerifyWithOpenSSL(const std::string& jwt, const std::string& key, std::vector<std::string> sigopts) {
  auto dir = base::TempDir::Make("jwt");
  QV_CHECK(dir.has_value(), "a temporary directory can be made");
  const auto cut = jwt.rfind('.');
  std::string sig64 = jwt.substr(cut + 1);
  for (char& ch : sig64) ch = ch == '-' ? '+' : ch == '_' ? '/' : ch;
  while (sig64.size() % 4 != 0) sig64.push_back('=');
  auto sig = base::DecodeBase64(sig64);
  QV_CHECK(sig.has_value(), "a JWT's signature is base64url");
  auto path = [&](const char* name) { return (dir->Path() / name).string(); };
  QV_CHECK(base::WriteFileAtomic(path("key.pem"), key, base::FileMode::OwnerOnly).has_value(), "the key is written");
  QV_CHECK(base::WriteFileAtomic(path("data"), jwt.substr(0, cut), base::FileMode::OwnerOnly).has_value(), "written");
  QV_CHECK(base::WriteFileAtomic(path("other"), jwt.substr(0, cut) + "x", base::FileMode::OwnerOnly).has_value(),
           "written");
  QV_CHECK(base::WriteFileAtomic(path("sig"), *sig, base::FileMode::OwnerOnly).has_value(), "written");
  auto run = [](std::vector<std::string> args) {
    auto r = base::RunCommand(base::Context::Background(), {.Args = std::move(args)});
    QV_CHECK(r.has_value(), "the openssl program runs");
    return *r;
  };
  auto pub = run({"openssl", "pkey", "-in", path("key.pem"), "-pubout", "-out", path("pub.pem")});
  QV_CHECK(pub.ExitCode == 0, "openssl gives the public half of a good key");
  auto verify = [&](const std::string& data_file) {
    std::vector<std::string> args = {"openssl", "dgst", "-sha256"};
    for (const auto& o : sigopts) {
      args.push_back("-sigopt");
      args.push_back(o);
    }
    for (const auto& a : {std::string("-verify"), path("pub.pem"), std::string("-signature"), path("sig"), data_file}) {
      args.push_back(a);
    }
    return run(args);
  };
  return {verify(path("data")), verify(path("other")).ExitCode};
}

TEST(PS256Test, AJWTOfOursVerifiesWithOpenSSLAgainstThePublicHalf) {
  const std::string key = fake::NewRSAKeyPEM();
  auto jwt = PS256JWT(R"({"typ":"JWT","alg":"PS256","kid":"k"})", R"({"iss":"sa","iat":1})", key);
  ASSERT_TRUE(jwt) << jwt.error().Message();
  auto v = VerifyWithOpenSSL(*jwt, key, {"rsa_padding_mode:pss", "rsa_pss_saltlen:32"});
  EXPECT_EQ(v.Signed.ExitCode, 0) << v.Signed.Output;
  EXPECT_NE(v.Signed.Output.find("Verified OK"), std::string::npos) << v.Signed.Output;
  // The same signature over other bytes fails: the check is real.
  EXPECT_NE(v.OtherBytesExit, 0);
}

TEST_F(IdentityProvidersTest, YandexKeysThatCannotSignFailConstructionNamingTheVariable) {
  const std::string pem = fake::NewRSAKeyPEM();
  auto key_json = [](const nlohmann::json& j) { return base::EncodeBase64(j.dump()); };
  const struct {
    std::string_view name;
    std::string value;
    std::string_view shows;
  } kKeys[] = {
      {"not base64", "{not-base64!}", "not base64"},
      {"not JSON", base::EncodeBase64("id: aje-key"), "no JSON object"},
      {"no private key", key_json({{"id", "aje-key"}, {"service_account_id", "aje-sa"}}), "holds no private key"},
      {"a private key that is none",
       key_json({{"id", "aje-key"}, {"service_account_id", "aje-sa"}, {"private_key", "s3cret-but-no-PEM"}}),
       "is no RSA private key"},
      {"no service account", key_json({{"id", "aje-key"}, {"private_key", pem}}), "names no key id or service account"},
  };
  BuiltinOptions options;
  options.Clock = &clock_;
  for (const auto& k : kKeys) {
    SCOPED_TRACE(k.name);
    auto p = Make("yandexcloud", {{"YANDEX_CLOUD_IAM_TOKEN", k.value}, {"YANDEX_CLOUD_FOLDER_ID", "b1g-folder"}},
                  options);
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().Message().starts_with("YANDEX_CLOUD_IAM_TOKEN: ")) << p.error().Message();
    EXPECT_NE(p.error().Message().find(k.shows), std::string::npos) << p.error().Message();
    EXPECT_EQ(p.error().Message().find("s3cret"), std::string::npos) << p.error().Message();
  }
}

TEST_F(IdentityProvidersTest, HyperOneSignsItsTokenWithThePassportsKey) {
  auto run = Start("hyperone");
  ASSERT_TRUE(run.Fake);
  std::mutex mu;
  std::string authorization;
  // Never a fault: it only keeps the first request's token.
  run.Fake->SetFaultWhen(
      [&](httpd::Request& req) {
        std::lock_guard lock(mu);
        if (authorization.empty()) authorization = std::string(req.Header().Get("Authorization"));
        return false;
      },
      500, "application/json", "{}");
  auto p = Make("hyperone", run.Settings, run.Options);
  ASSERT_TRUE(p) << p.error().Message();
  auto present = (*p)->Present(base::Context::Background(), Challenge("c2lnbmVk"));
  ASSERT_TRUE(present) << present.error().Message();
  std::string jwt;
  {
    std::lock_guard lock(mu);
    ASSERT_TRUE(authorization.starts_with("Bearer ")) << authorization;
    jwt = authorization.substr(7);
  }
  const std::string key = run.Fake->Material("private_key");
  auto v = VerifyWithOpenSSL(jwt, key, {});
  EXPECT_EQ(v.Signed.ExitCode, 0) << v.Signed.Output;
  EXPECT_NE(v.Signed.Output.find("Verified OK"), std::string::npos) << v.Signed.Output;
  EXPECT_NE(v.OtherBytesExit, 0);
  auto claims = fake::VerifiedClaims(jwt, key, "RS256");
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->value("sub", ""), "/iam/project/h1-project/sa/h1-sa");
  EXPECT_EQ(claims->value("iss", ""), "https://api.hyperone.com/v2/iam/project/h1-project/sa/h1-sa");
  EXPECT_EQ(claims->value("aud", ""), run.Fake->Root() + "/v2");
  EXPECT_EQ(claims->value("iat", 0LL), base::ToUnix(clock_.Now()));
  EXPECT_EQ(claims->value("exp", 0LL) - claims->value("iat", 0LL), 300);
}

TEST_F(IdentityProvidersTest, HyperOnePassportsThatCannotSignFailConstructionNamingTheVariable) {
  auto dir = base::TempDir::Make("passports");
  ASSERT_TRUE(dir);
  const std::string pem = fake::NewRSAKeyPEM();
  const nlohmann::json good = {{"subject_id", "/iam/project/p1/sa/sa1"}, {"certificate_id", "c1"},
                               {"issuer", "https://api.hyperone.com/v2/iam/project/p1/sa/sa1"}, {"private_key", pem}};
  auto with = [&](std::string_view key, nlohmann::json value) {
    nlohmann::json j = good;
    if (value.is_null()) {
      j.erase(std::string(key));
    } else {
      j[std::string(key)] = std::move(value);
    }
    return j.dump();
  };
  const struct {
    std::string_view name;
    std::optional<std::string> content;  // nullopt: no such file
    std::string_view shows;
  } kPassports[] = {
      {"missing", std::nullopt, "no such file"},
      {"not JSON", "subject_id: /iam/project/p1", "is no JSON object"},
      {"no private key", with("private_key", nullptr), "holds no private key"},
      {"a private key that is none", with("private_key", "s3cret-but-no-PEM"), "is no RSA private key"},
      {"a subject without a project", with("subject_id", "/iam/user/u1"), "names no project"},
  };
  BuiltinOptions options;
  options.Clock = &clock_;
  for (const auto& k : kPassports) {
    SCOPED_TRACE(k.name);
    const std::string path = (dir->Path() / (k.content ? "passport.json" : "missing.json")).string();
    if (k.content) {
      ASSERT_TRUE(base::WriteFileAtomic(path, *k.content, base::FileMode::OwnerOnly));
    }
    auto p = Make("hyperone", {{"HYPERONE_PASSPORT_LOCATION", path}}, options);
    ASSERT_FALSE(p);
    const std::string& msg = p.error().Message();
    EXPECT_TRUE(msg.starts_with("HYPERONE_PASSPORT_LOCATION: ")) << msg;
    EXPECT_NE(msg.find(k.shows), std::string::npos) << msg;
    EXPECT_EQ(msg.find("s3cret"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("PRIVATE KEY"), std::string::npos) << msg;
  }
}

TEST_F(IdentityProvidersTest, CloudDNSErrorsInsideA200AreErrors) {
  auto run = Start("clouddns");
  ASSERT_TRUE(run.Fake);
  run.Fake->SetFaultWhen(NotTokenPath("/api/public/auth/"), 200, "application/json",
                         R"({"error":{"code":402,"message":"Insufficient privileges."}})");
  auto p = Make("clouddns", run.Settings, run.Options);
  ASSERT_TRUE(p);
  auto r = (*p)->Present(base::Context::Background(), Challenge("dmFsdWU"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("clouddns: find zone: "), std::string::npos) << r.error().Message();
  EXPECT_NE(r.error().Message().find("Insufficient privileges. (402)"), std::string::npos) << r.error().Message();
  EXPECT_EQ(run.Fake->Data().Changes(), 0);
}

}  // namespace
}  // namespace quorvane::acme::providers
