// The providers the certificate form offers first, each against a loopback
// fake of its API: records created and removed next to others at the same
// name, refused credentials, rate limits, server errors and garbage.

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "acme/providers/fakes_testing.h"
#include "acme/providers/providers.h"
#include "base/timefmt.h"

namespace quorvane::acme::providers {
namespace {

constexpr std::string_view kName = "_acme-challenge.www.example.test";
constexpr std::string_view kWrong = "wrong-secret-value";

struct PopularCase {
  std::string_view Code;
  // Good settings; the fake's root is given for addresses.
  std::function<DNSSettings(fake::Server&)> Settings;
  // The variable whose value makes the credential wrong.
  std::string_view SecretVar;
  // What the error of a refused credential shows (the provider's own code or status).
  std::string_view Refusal;
  // API address overrides, relative to the fake's root, for providers
  // without a variable of their own for it.
  std::vector<std::pair<std::string, std::string>> Bases;
};

std::string GoogleAccount(fake::Server& f, const std::string& key) {
  return nlohmann::json({{"type", "service_account"}, {"project_id", "project-1"}, {"private_key_id", "kid-1"},
                         {"private_key", key}, {"client_email", "dns@project-1.iam.gserviceaccount.com"},
                         {"token_uri", f.Root() + "/token"}}).dump();
}

const std::vector<PopularCase>& Cases() {
  static const std::vector<PopularCase> cases = {
      {"hetzner", [](fake::Server&) { return DNSSettings{{"HETZNER_API_TOKEN", "good-hetzner"}}; },
       "HETZNER_API_TOKEN", "unauthorized", {{"hetzner", "/v1"}}},
      {"cloudflare",
       [](fake::Server& f) {
         return DNSSettings{{"CF_DNS_API_TOKEN", "good-cloudflare"}, {"CLOUDFLARE_BASE_URL", f.Root() + "/client/v4"}};
       },
       "CF_DNS_API_TOKEN", "9109", {}},
      {"route53",
       [](fake::Server&) {
         return DNSSettings{{"AWS_ACCESS_KEY_ID", "AKIDEXAMPLE"}, {"AWS_SECRET_ACCESS_KEY", "good-route53"},
                            {"AWS_MAX_RETRIES", "0"}};
       },
       "AWS_SECRET_ACCESS_KEY", "SignatureDoesNotMatch", {{"route53", ""}}},
      {"azuredns",
       [](fake::Server&) {
         return DNSSettings{{"AZURE_CLIENT_ID", "client-1"}, {"AZURE_CLIENT_SECRET", "good-azuredns"},
                            {"AZURE_TENANT_ID", "tenant-1"}, {"AZURE_SUBSCRIPTION_ID", "sub-1"}};
       },
       "AZURE_CLIENT_SECRET", "invalid_client", {{"azuredns", ""}}},
      {"gcloud", [](fake::Server& f) { return DNSSettings{{"GCE_SERVICE_ACCOUNT", GoogleAccount(f, f.Material("private_key"))}}; },
       "GCE_SERVICE_ACCOUNT", "invalid_grant", {{"gcloud", ""}}},
      {"digitalocean",
       [](fake::Server& f) { return DNSSettings{{"DO_AUTH_TOKEN", "good-digitalocean"}, {"DO_API_URL", f.Root()}}; },
       "DO_AUTH_TOKEN", "401", {}},
      {"desec", [](fake::Server&) { return DNSSettings{{"DESEC_TOKEN", "good-desec"}}; }, "DESEC_TOKEN",
       "Invalid token", {{"desec", "/api/v1"}}},
      {"inwx",
       [](fake::Server& f) {
         return DNSSettings{{"INWX_USERNAME", "inwx-user"}, {"INWX_PASSWORD", "good-inwx"},
                            {"INWX_SHARED_SECRET", f.Material("shared_secret")}};
       },
       "INWX_PASSWORD", "2200", {{"inwx", "/jsonrpc/"}}},
      {"netcup",
       [](fake::Server&) {
         return DNSSettings{{"NETCUP_CUSTOMER_NUMBER", "12345"}, {"NETCUP_API_KEY", "good-key"},
                            {"NETCUP_API_PASSWORD", "good-netcup"}};
       },
       "NETCUP_API_PASSWORD", "4013", {{"netcup", "/run/webservice/servers/endpoint.php?JSON"}}},
      {"godaddy",
       [](fake::Server&) { return DNSSettings{{"GODADDY_API_KEY", "good-key"}, {"GODADDY_API_SECRET", "good-godaddy"}}; },
       "GODADDY_API_SECRET", "UNABLE_TO_AUTHENTICATE", {{"godaddy", ""}}},
      {"ionos", [](fake::Server&) { return DNSSettings{{"IONOS_API_KEY", "pub.good-ionos"}}; }, "IONOS_API_KEY",
       "UNAUTHORIZED", {{"ionos", "/dns"}}},
      {"ovh",
       [](fake::Server& f) {
         return DNSSettings{{"OVH_ENDPOINT", f.Root() + "/1.0"}, {"OVH_APPLICATION_KEY", "app-key"},
                            {"OVH_APPLICATION_SECRET", "good-ovh"}, {"OVH_CONSUMER_KEY", "consumer-key"}};
       },
       "OVH_APPLICATION_SECRET", "INVALID_SIGNATURE", {}},
      {"namecheap",
       [](fake::Server&) { return DNSSettings{{"NAMECHEAP_API_USER", "nc-user"}, {"NAMECHEAP_API_KEY", "good-namecheap"}}; },
       "NAMECHEAP_API_KEY", "1011102", {{"namecheap", "/xml.response"}, {"namecheap-ip", "/getip"}}},
      {"vultr", [](fake::Server&) { return DNSSettings{{"VULTR_API_KEY", "good-vultr"}}; }, "VULTR_API_KEY",
       "Invalid API token", {{"vultr", "/v2"}}},
      {"linode", [](fake::Server&) { return DNSSettings{{"LINODE_TOKEN", "good-linode"}}; }, "LINODE_TOKEN",
       "Invalid Token", {{"linode", "/v4"}}},
      {"scaleway",
       [](fake::Server&) { return DNSSettings{{"SCW_SECRET_KEY", "good-scaleway"}, {"SCW_PROJECT_ID", "proj-1"}}; },
       "SCW_SECRET_KEY", "denied_authentication", {{"scaleway", "/domain/v2beta1"}}},
  };
  return cases;
}

class PopularProvidersTest : public ::testing::Test {
 protected:
  struct Running {
    std::unique_ptr<fake::Server> Fake;
    BuiltinOptions Options;
  };

  Running Start(const PopularCase& c) {
    Running r;
    r.Fake = fake::Server::Start(c.Code, clock_);
    if (!r.Fake) {
      ADD_FAILURE() << "no fake for " << c.Code;
      return r;
    }
    for (const auto& [code, path] : c.Bases) r.Options.BaseURLForTest[code] = r.Fake->Root() + path;
    r.Options.Clock = &clock_;
    return r;
  }

  static Result<std::unique_ptr<DNSProvider>> Make(const PopularCase& c, const DNSSettings& settings,
                                                   const BuiltinOptions& options) {
    for (auto& f : BuiltinProviders(options)) {
      if (f.Code == c.Code) return f.New(settings);
    }
    return Error("no factory");
  }

  static DNSChallenge Challenge(std::string value) {
    return DNSChallenge{.Domain = "www.example.test", .Token = "t-" + value, .KeyAuth = "t-" + value + ".k",
                        .FQDN = std::string(kName) + ".", .Value = std::move(value), .DNS = nullptr};
  }

  base::FakeClock clock_{*base::ParseRFC3339("2026-03-01T10:00:00Z")};
};

TEST_F(PopularProvidersTest, CreateAndDeleteKeepOtherValuesAtTheName) {
  ASSERT_EQ(Cases().size(), 16u);
  const auto ctx = base::Context::Background();
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.Code);
    auto run = Start(c);
    ASSERT_TRUE(run.Fake);
    // A value someone else keeps at the same name.
    run.Fake->Data().Add({"", "example.test", std::string(kName), "TXT", "keep-me", 3600, ""});
    auto p = Make(c, c.Settings(*run.Fake), run.Options);
    ASSERT_TRUE(p) << p.error().Message();

    auto v1 = Challenge("Y2hhbGxlbmdlLW9uZQ");
    auto v2 = Challenge("Y2hhbGxlbmdlLXR3bw");
    auto present1 = (*p)->Present(ctx, v1);
    ASSERT_TRUE(present1) << present1.error().Message();
    EXPECT_EQ(run.Fake->Data().TXT(kName), (std::vector<std::string>{v1.Value, "keep-me"}));
    ASSERT_TRUE((*p)->Present(ctx, v2));
    EXPECT_EQ(run.Fake->Data().TXT(kName), (std::vector<std::string>{v1.Value, v2.Value, "keep-me"}));

    auto clean1 = (*p)->CleanUp(ctx, v1);
    ASSERT_TRUE(clean1) << clean1.error().Message();
    EXPECT_EQ(run.Fake->Data().TXT(kName), (std::vector<std::string>{v2.Value, "keep-me"}));
    ASSERT_TRUE((*p)->CleanUp(ctx, v2));
    EXPECT_EQ(run.Fake->Data().TXT(kName), std::vector<std::string>{"keep-me"});
    // Removing what is gone already changes nothing and is no failure.
    int changes = run.Fake->Data().Changes();
    auto again = (*p)->CleanUp(ctx, v2);
    EXPECT_TRUE(again) << again.error().Message();
    EXPECT_EQ(run.Fake->Data().Changes(), changes);
    EXPECT_EQ(run.Fake->Data().TXT(kName), std::vector<std::string>{"keep-me"});
  }
}

TEST_F(PopularProvidersTest, WholeSetRewriteKeepsTheDomainsOtherHosts) {
  const auto& c = *std::find_if(Cases().begin(), Cases().end(), [](const auto& x) { return x.Code == "namecheap"; });
  auto run = Start(c);
  auto p = Make(c, c.Settings(*run.Fake), run.Options);
  ASSERT_TRUE(p);
  ASSERT_TRUE((*p)->Present(base::Context::Background(), Challenge("dmFsdWU")));
  ASSERT_TRUE((*p)->CleanUp(base::Context::Background(), Challenge("dmFsdWU")));
  auto a = run.Fake->Data().At("example.test", "A");
  auto mx = run.Fake->Data().At("example.test", "MX");
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(mx.size(), 1u);
  EXPECT_EQ(a[0].Value, "192.0.2.10");
  EXPECT_EQ(mx[0].Value, "mail.example.test.");
  EXPECT_EQ(mx[0].Extra, "10");
  EXPECT_TRUE(run.Fake->Data().TXT(kName).empty());
}

TEST_F(PopularProvidersTest, RefusedCredentialsFailWithoutChangesOrSecrets) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.Code);
    auto run = Start(c);
    ASSERT_TRUE(run.Fake);
    DNSSettings settings = c.Settings(*run.Fake);
    if (c.Code == "gcloud") {
      // Signed by a key the service does not know.
      settings["GCE_SERVICE_ACCOUNT"] = GoogleAccount(*run.Fake, run.Fake->Material("other_private_key"));
    } else if (c.Code == "ionos") {
      settings[std::string(c.SecretVar)] = "pub." + std::string(kWrong);
    } else {
      settings[std::string(c.SecretVar)] = std::string(kWrong);
    }
    auto p = Make(c, settings, run.Options);
    ASSERT_TRUE(p) << p.error().Message();
    int before = run.Fake->Data().Changes();
    auto r = (*p)->Present(base::Context::Background(), Challenge("dmFsdWU"));
    ASSERT_FALSE(r);
    const std::string& msg = r.error().Message();
    EXPECT_NE(msg.find(c.Refusal), std::string::npos) << msg;
    EXPECT_EQ(msg.find(kWrong), std::string::npos) << msg;
    EXPECT_EQ(msg.find("PRIVATE KEY"), std::string::npos) << msg;
    EXPECT_EQ(run.Fake->Data().Changes(), before);
  }
}

TEST_F(PopularProvidersTest, RateLimitsServerErrorsAndGarbageFailClearly) {
  const struct {
    std::string_view name;
    int status;
    std::string_view content_type, body, retry_after, shows;
  } kFaults[] = {
      {"rate limit", 429, "application/json", R"({"message":"slow down"})", "30", "429"},
      {"server error", 503, "text/html", "<html><body>Service Unavailable</body></html>", "", "503"},
      {"garbage", 200, "application/json", "}{ not a document", "", "not a document"},
  };
  for (const auto& c : Cases()) {
    for (const auto& f : kFaults) {
      SCOPED_TRACE(std::string(c.Code) + ": " + std::string(f.name));
      auto run = Start(c);
      ASSERT_TRUE(run.Fake);
      auto p = Make(c, c.Settings(*run.Fake), run.Options);
      ASSERT_TRUE(p);
      run.Fake->SetFault(f.status, std::string(f.content_type), std::string(f.body), std::string(f.retry_after));
      auto r = (*p)->Present(base::Context::Background(), Challenge("dmFsdWU"));
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().Message().find(f.shows), std::string::npos) << r.error().Message();
      EXPECT_NE(r.error().Message().find(c.Code), std::string::npos) << r.error().Message();
      // One failed answer ends the attempt; nothing loops on it.
      EXPECT_LE(run.Fake->Requests(), 2);
    }
  }
}

TEST_F(PopularProvidersTest, Route53AssumesTheRoleFirst) {
  const auto& c = *std::find_if(Cases().begin(), Cases().end(), [](const auto& x) { return x.Code == "route53"; });
  auto run = Start(c);
  DNSSettings settings = c.Settings(*run.Fake);
  settings["AWS_ASSUME_ROLE_ARN"] = "arn:aws:iam::123456789012:role/dns";
  auto p = Make(c, settings, run.Options);
  ASSERT_TRUE(p);
  auto r = (*p)->Present(base::Context::Background(), Challenge("dmFsdWU"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(run.Fake->Data().TXT(kName), std::vector<std::string>{"dmFsdWU"});

  settings["AWS_ASSUME_ROLE_ARN"] = "arn:aws:iam::123456789012:role/other";
  auto refused = Make(c, settings, run.Options);
  auto r2 = (*refused)->Present(base::Context::Background(), Challenge("dmFsdWU"));
  ASSERT_FALSE(r2);
  EXPECT_NE(r2.error().Message().find("AccessDenied"), std::string::npos) << r2.error().Message();
}

}  // namespace
}  // namespace quorvane::acme::providers
