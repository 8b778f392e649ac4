// The providers the certificate form offers first, each against a loopback
// fake of its API: records created and removed next to others at the same
// name, refused credentials, rate limits, server errors and garbage.

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "acme/providers/fakes_testing.h"
#include "acme/providers/table_testing.h"
#include "acme/providers/providers.h"
#include "base/timefmt.h"

namespace quorvane::acme::providers {
namespace {

using tabletest::kName;
using tabletest::kWrong;

struct PopularCase {
  std::string_view Code;
  // The variable whose value makes the credential wrong.
  std::string_view SecretVar;
  // What the error of a refused credential shows (the provider's own code or status).
  std::string_view Refusal;
};

const std::vector<PopularCase>& PopularCases() {
  static const std::vector<PopularCase> cases = {
      {"hetzner", "HETZNER_API_TOKEN", "unauthorized"},
      {"cloudflare", "CF_DNS_API_TOKEN", "9109"},
      {"route53", "AWS_SECRET_ACCESS_KEY", "SignatureDoesNotMatch"},
      {"azuredns", "AZURE_CLIENT_SECRET", "invalid_client"},
      {"gcloud", "GCE_SERVICE_ACCOUNT", "invalid_grant"},
      {"digitalocean", "DO_AUTH_TOKEN", "401"},
      {"desec", "DESEC_TOKEN", "Invalid token"},
      {"inwx", "INWX_PASSWORD", "2200"},
      {"netcup", "NETCUP_API_PASSWORD", "4013"},
      {"godaddy", "GODADDY_API_SECRET", "UNABLE_TO_AUTHENTICATE"},
      {"ionos", "IONOS_API_KEY", "UNAUTHORIZED"},
      {"ovh", "OVH_APPLICATION_SECRET", "INVALID_SIGNATURE"},
      {"namecheap", "NAMECHEAP_API_KEY", "1011102"},
      {"vultr", "VULTR_API_KEY", "Invalid API token"},
      {"linode", "LINODE_TOKEN", "Invalid Token"},
      {"scaleway", "SCW_SECRET_KEY", "denied_authentication"},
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
    r.Options.BaseURLForTest = fake::GoodCredential(c.Code, *r.Fake, r.Fake->Root()).Bases;
    r.Options.Clock = &clock_;
    return r;
  }

  static DNSSettings Settings(const PopularCase& c, fake::Server& f) {
    return fake::GoodCredential(c.Code, f, f.Root()).Settings;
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
  ASSERT_EQ(PopularCases().size(), 16u);
  const auto ctx = base::Context::Background();
  for (const auto& c : PopularCases()) {
    SCOPED_TRACE(c.Code);
    auto run = Start(c);
    ASSERT_TRUE(run.Fake);
    // A value someone else keeps at the same name.
    run.Fake->Data().Add({"", "example.test", std::string(kName), "TXT", "keep-me", 3600, ""});
    auto p = Make(c, Settings(c, *run.Fake), run.Options);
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
  const auto& c = *std::find_if(PopularCases().begin(), PopularCases().end(), [](const auto& x) { return x.Code == "namecheap"; });
  auto run = Start(c);
  auto p = Make(c, Settings(c, *run.Fake), run.Options);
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
  for (const auto& c : PopularCases()) {
    SCOPED_TRACE(c.Code);
    auto run = Start(c);
    ASSERT_TRUE(run.Fake);
    DNSSettings settings = Settings(c, *run.Fake);
    if (c.Code == "gcloud") {
      // Signed by a key the service does not know.
      settings["GCE_SERVICE_ACCOUNT"] = fake::GoogleAccountForTest(*run.Fake, run.Fake->Material("other_private_key"));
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
  for (const auto& c : PopularCases()) {
    for (const auto& f : kFaults) {
      SCOPED_TRACE(std::string(c.Code) + ": " + std::string(f.name));
      auto run = Start(c);
      ASSERT_TRUE(run.Fake);
      auto p = Make(c, Settings(c, *run.Fake), run.Options);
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
  const auto& c = *std::find_if(PopularCases().begin(), PopularCases().end(), [](const auto& x) { return x.Code == "route53"; });
  auto run = Start(c);
  DNSSettings settings = Settings(c, *run.Fake);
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
