// The REST providers that take a bearer token or a token header, each
// against a loopback fake of its API: our value created beside others and
// removed alone, listings followed across pages, refused credentials,
// rate limits, server errors, error bodies with status 200 and garbage;
// record sets that keep their other values; jobs that fail.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "acme/providers/fakes_testing.h"
#include "acme/providers/table_testing.h"
#include "acme/providers/providers.h"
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

// How the provider changes TXT values.
enum class Style {
  Records,    // one record per value, deleted by id
  RecordSet,  // the set at a name written whole
  Jobs,       // changes return jobs polled to their end
};

struct RESTCase {
  std::string_view Code;
  // The variable whose value makes the credential wrong.
  std::string_view SecretVar;
  // What the error of a refused credential shows.
  std::string_view Refusal;
  // The provider's error body, here answered with status 200, and what of
  // it the error shows.
  std::string_view ErrorBody, ErrorShows;
  Style Kind = Style::Records;
  // For record sets read page by page: what the query of a later page holds.
  std::string_view LaterPage = "";
};

const std::vector<RESTCase>& RESTCases() {
  static const std::vector<RESTCase> cases = {
      {"anexia", "ANEXIA_TOKEN", "Invalid token", R"({"code":403,"message":"Zone is locked"})", "Zone is locked"},
      {"azion", "AZION_PERSONAL_TOKEN", "Invalid token", R"({"errors":[{"status":"402","title":"Payment","detail":"Account is blocked"}]})",
       "Account is blocked"},
      {"binarylane", "BINARYLANE_API_TOKEN", "Invalid API token",
       R"({"type":"about:blank","title":"Forbidden","status":403,"detail":"Account on hold"})", "Account on hold"},
      {"checkdomain", "CHECKDOMAIN_TOKEN", "Invalid access token", R"({"code":403,"message":"Domain is locked"})",
       "Domain is locked"},
      {"civo", "CIVO_TOKEN", "authentication_invalid_key", R"({"code":"account_suspended","reason":"Account suspended"})",
       "Account suspended"},
      {"czechia", "CZECHIA_TOKEN", "Invalid token", R"({"status":403,"message":"Domain is blocked"})", "Domain is blocked"},
      {"dnsimple", "DNSIMPLE_OAUTH_TOKEN", "Authentication failed", R"({"message":"Account suspended"})",
       "Account suspended"},
      {"f5xc", "F5XC_API_TOKEN", "Unauthenticated", R"({"code":7,"message":"Tenant is disabled"})", "Tenant is disabled",
       Style::RecordSet},
      {"gandiv5", "GANDIV5_PERSONAL_ACCESS_TOKEN", "Unauthorized",
       R"({"code":403,"message":"Access was denied to this resource.","object":"HTTPForbidden","cause":"Forbidden"})",
       "Access was denied", Style::RecordSet},
      {"hostinger", "HOSTINGER_API_TOKEN", "Unauthenticated", R"({"message":"Too many domains","correlation_id":"c-3"})",
       "Too many domains", Style::RecordSet},
      {"hosttech", "HOSTTECH_API_KEY", "Unauthenticated", R"({"message":"This action is unauthorized."})",
       "This action is unauthorized"},
      {"infomaniak", "INFOMANIAK_ACCESS_TOKEN", "Authorization required",
       R"({"result":"error","error":{"code":"product_locked","description":"The product is locked"}})", "The product is locked"},
      {"ionoscloud", "IONOSCLOUD_API_TOKEN", "paas-auth-1",
       R"({"httpStatus":403,"messages":[{"errorCode":"paas-auth-2","message":"contract does not allow DNS"}]})",
       "contract does not allow DNS"},
      {"liara", "LIARA_API_KEY", "Invalid token", R"({"statusCode":402,"error":"Payment Required","message":"Balance too low"})",
       "Balance too low"},
      {"netlify", "NETLIFY_TOKEN", "Access Denied", R"({"code":403,"message":"Site locked"})", "Site locked"},
      {"netnod", "NETNOD_TOKEN", "Invalid token", R"({"error":"Zone is frozen"})", "Zone is frozen", Style::RecordSet},
      {"nodion", "NODION_API_TOKEN", "Invalid API token", R"({"message":"Zone suspended","code":"suspended"})",
       "Zone suspended"},
      {"onecloudru", "ONECLOUDRU_TOKEN", "Authorization has been denied", R"({"Message":"Account is blocked"})",
       "Account is blocked"},
      {"onlinenet", "ONLINENET_API_TOKEN", "invalid_token",
       R"({"error":"quota_exceeded","error_description":"Too many zone versions"})", "Too many zone versions", Style::RecordSet},
      {"rcodezero", "RCODEZERO_API_TOKEN", "Unauthenticated", R"({"status":"failed","message":"Zone is locked"})",
       "Zone is locked", Style::RecordSet, "page=2"},
      {"safedns", "SAFEDNS_AUTH_TOKEN", "Unauthorised",
       R"({"errors":[{"title":"Forbidden","detail":"Zone is managed elsewhere","status":403}]})", "Zone is managed elsewhere"},
      {"timewebcloud", "TIMEWEBCLOUD_AUTH_TOKEN", "unauthorized",
       R"({"status_code":403,"error_code":"forbidden","message":"Domain is blocked"})", "Domain is blocked"},
      {"variomedia", "VARIOMEDIA_API_TOKEN", "Invalid API token",
       R"({"errors":[{"status":"403","title":"Forbidden","detail":"Token not enabled for this contact"}]})",
       "Token not enabled", Style::Jobs},
      {"vercel", "VERCEL_API_TOKEN", "Not authorized", R"({"error":{"code":"payment_required","message":"Plan limit reached"}})",
       "Plan limit reached"},
      {"yandex360", "YANDEX360_OAUTH_TOKEN", "Not enough rights", R"({"code":9,"message":"Organization is blocked","details":[]})",
       "Organization is blocked"},
      {"mittwald", "MITTWALD_TOKEN", "the access token is not valid (PermissionDenied)",
       R"({"type":"ProjectLocked","message":"Project is locked"})", "Project is locked", Style::RecordSet},
  };
  return cases;
}

class RESTProvidersTest : public ::testing::Test {
 protected:

  Running Start(const RESTCase& c) { return tabletest::Start(c.Code, clock_, clock_); }

  static Result<std::unique_ptr<DNSProvider>> Make(const RESTCase& c, const DNSSettings& settings,
                                                   const BuiltinOptions& options) {
    return tabletest::Make(c.Code, settings, options);
  }


  // Others' records: a TXT at our name and an A record elsewhere.
  static void SeedOthers(fake::Store& store) {
    store.Add({"", "example.test", std::string(kName), "TXT", "keep-me", 3600, ""});
    store.Add({"", "example.test", "www.example.test", "A", "192.0.2.10", 3600, ""});
  }

  static std::vector<std::string> Others(fake::Store& store) {
    std::vector<std::string> out;
    for (const auto& r : store.Records()) out.push_back(r.Name + " " + r.Type + " " + r.Value);
    std::sort(out.begin(), out.end());
    return out;
  }

  base::FakeClock clock_{*base::ParseRFC3339("2026-03-01T10:00:00Z")};
};

TEST_F(RESTProvidersTest, OurValueComesAndGoesBesideOthers) {
  const auto ctx = base::Context::Background();
  for (const auto& c : RESTCases()) {
    // The same with record ids that hold "/", ".." and "?": they are
    // escaped into the documented paths.
    for (std::string_view ids : {"", "x/../y?z="}) {
      SCOPED_TRACE(std::string(c.Code) + " ids " + std::string(ids));
      auto run = Start(c);
      ASSERT_TRUE(run.Fake);
      run.Fake->Data().SetIDPrefix(std::string(ids));
      SeedOthers(run.Fake->Data());
      const auto before = Others(run.Fake->Data());
      auto p = Make(c, run.Settings, run.Options);
      ASSERT_TRUE(p) << p.error().Message();

      auto v = Challenge("Y2hhbGxlbmdlLW9uZQ");
      auto present = (*p)->Present(ctx, v);
      ASSERT_TRUE(present) << present.error().Message();
      EXPECT_EQ(run.Fake->Data().TXT(kName), (std::vector<std::string>{v.Value, "keep-me"}));

      auto clean = (*p)->CleanUp(ctx, v);
      ASSERT_TRUE(clean) << clean.error().Message();
      EXPECT_EQ(Others(run.Fake->Data()), before);
      // Removing what is gone already changes nothing and is no failure.
      int changes = run.Fake->Data().Changes();
      auto again = (*p)->CleanUp(ctx, v);
      EXPECT_TRUE(again) << again.error().Message();
      EXPECT_EQ(run.Fake->Data().Changes(), changes);
      EXPECT_EQ(Others(run.Fake->Data()), before);
    }
  }
}

TEST_F(RESTProvidersTest, RefusedCredentialsFailWithoutChangesOrSecrets) {
  for (const auto& c : RESTCases()) {
    SCOPED_TRACE(c.Code);
    auto run = Start(c);
    ASSERT_TRUE(run.Fake);
    run.Settings[std::string(c.SecretVar)] = std::string(kWrong);
    auto p = Make(c, run.Settings, run.Options);
    ASSERT_TRUE(p) << p.error().Message();
    int before = run.Fake->Data().Changes();
    auto r = (*p)->Present(base::Context::Background(), Challenge("dmFsdWU"));
    ASSERT_FALSE(r);
    const std::string& msg = r.error().Message();
    EXPECT_NE(msg.find(c.Refusal), std::string::npos) << msg;
    EXPECT_EQ(msg.find(kWrong), std::string::npos) << msg;
    EXPECT_EQ(run.Fake->Data().Changes(), before);
  }
}

TEST_F(RESTProvidersTest, RateLimitsServerErrorsErrorBodiesAndGarbageFailClearly) {
  for (const auto& c : RESTCases()) {
    const struct {
      std::string_view name;
      int status;
      std::string_view content_type, body, retry_after, shows;
    } kFaults[] = {
        {"rate limit", 429, "application/json", R"({"message":"slow down"})", "30", "retry after 30 s"},
        {"server error", 503, "text/html", "<html><body>Service Unavailable</body></html>", "", "503"},
        {"error body with 200", 200, "application/json", c.ErrorBody, "", c.ErrorShows},
        {"garbage", 200, "application/json", "}{ not a document", "", "not a document"},
    };
    for (const auto& f : kFaults) {
      SCOPED_TRACE(std::string(c.Code) + ": " + std::string(f.name));
      auto run = Start(c);
      ASSERT_TRUE(run.Fake);
      auto p = Make(c, run.Settings, run.Options);
      ASSERT_TRUE(p);
      run.Fake->SetFault(f.status, std::string(f.content_type), std::string(f.body), std::string(f.retry_after));
      for (bool present : {true, false}) {
        auto r = present ? (*p)->Present(base::Context::Background(), Challenge("dmFsdWU"))
                         : (*p)->CleanUp(base::Context::Background(), Challenge("dmFsdWU"));
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().Message().find(f.shows), std::string::npos) << r.error().Message();
        EXPECT_TRUE(r.error().Message().starts_with(std::string(c.Code) + ": ")) << r.error().Message();
      }
      // One failed answer ends each attempt; nothing loops on it.
      EXPECT_LE(run.Fake->Requests(), 4);
    }
  }
}

TEST_F(RESTProvidersTest, RecordSetsKeepTheirOtherValues) {
  const auto ctx = base::Context::Background();
  const std::vector<std::string> five = {"other-1", "other-2", "other-3", "other-4", "other-5"};
  for (const auto& c : RESTCases()) {
    if (c.Kind != Style::RecordSet) continue;
    SCOPED_TRACE(c.Code);
    auto run = Start(c);
    ASSERT_TRUE(run.Fake);
    for (const auto& v : five) run.Fake->Data().Add({"", "example.test", std::string(kName), "TXT", v, 300, ""});
    auto p = Make(c, run.Settings, run.Options);
    ASSERT_TRUE(p);
    auto ours = Challenge("b3Vycw");
    auto present = (*p)->Present(ctx, ours);
    ASSERT_TRUE(present) << present.error().Message();
    auto six = five;
    six.push_back(ours.Value);
    std::sort(six.begin(), six.end());
    EXPECT_EQ(run.Fake->Data().TXT(kName), six);
    auto clean = (*p)->CleanUp(ctx, ours);
    ASSERT_TRUE(clean) << clean.error().Message();
    EXPECT_EQ(run.Fake->Data().TXT(kName), five);
  }
}

TEST_F(RESTProvidersTest, RecordSetsFromPartialListingsAreNeverWritten) {
  for (const auto& c : RESTCases()) {
    if (c.LaterPage.empty()) continue;
    SCOPED_TRACE(c.Code);
    auto run = Start(c);
    ASSERT_TRUE(run.Fake);
    // Our name's set sits on a later page, after the A record's.
    run.Fake->Data().Add({"", "example.test", "www.example.test", "A", "192.0.2.10", 3600, ""});
    run.Fake->Data().Add({"", "example.test", std::string(kName), "TXT", "keep-me", 3600, ""});
    run.Fake->SetFaultWhen([&](httpd::Request& req) { return req.RawQuery().find(c.LaterPage) != std::string::npos; },
                           500, "application/json", R"({"status":"failed","message":"internal error"})");
    auto p = Make(c, run.Settings, run.Options);
    ASSERT_TRUE(p);
    const int before = run.Fake->Data().Changes();
    for (bool present : {true, false}) {
      auto r = present ? (*p)->Present(base::Context::Background(), Challenge("dmFsdWU"))
                       : (*p)->CleanUp(base::Context::Background(), Challenge("keep-me"));
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().Message().find("read record set"), std::string::npos) << r.error().Message();
    }
    EXPECT_EQ(run.Fake->Data().Changes(), before);
    EXPECT_EQ(run.Fake->Data().TXT(kName), std::vector<std::string>{"keep-me"});
  }
}

TEST_F(RESTProvidersTest, FailedJobsAreErrorsWithTheProvidersMessage) {
  for (const auto& c : RESTCases()) {
    if (c.Kind != Style::Jobs) continue;
    SCOPED_TRACE(c.Code);
    auto run = Start(c);
    ASSERT_TRUE(run.Fake);
    run.Fake->SetMaterial("job", "fail");
    auto p = Make(c, run.Settings, run.Options);
    ASSERT_TRUE(p);
    auto r = (*p)->Present(base::Context::Background(), Challenge("dmFsdWU"));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find("the job failed: " + run.Fake->Material("job_message")), std::string::npos)
        << r.error().Message();
  }
}

// mittwald keeps each name's records in a zone of its own: a name without
// one gets it made below the domain's zone, and our value is its only entry.
TEST_F(RESTProvidersTest, MittwaldMakesTheZoneOfANewName) {
  const auto& cases = RESTCases();
  auto c = std::find_if(cases.begin(), cases.end(), [](const RESTCase& r) { return r.Code == "mittwald"; });
  ASSERT_NE(c, cases.end());
  auto run = Start(*c);
  ASSERT_TRUE(run.Fake);
  auto p = Make(*c, run.Settings, run.Options);
  ASSERT_TRUE(p) << p.error().Message();
  auto v = Challenge("bmV3LXpvbmU");
  auto present = (*p)->Present(base::Context::Background(), v);
  ASSERT_TRUE(present) << present.error().Message();
  EXPECT_EQ(run.Fake->Data().TXT(kName), std::vector<std::string>{v.Value});
  ASSERT_TRUE((*p)->CleanUp(base::Context::Background(), v));
  EXPECT_TRUE(run.Fake->Data().TXT(kName).empty());
}

}  // namespace
}  // namespace quorvane::acme::providers
