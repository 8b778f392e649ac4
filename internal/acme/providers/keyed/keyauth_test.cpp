// The REST providers that take keys in named headers, basic auth or keys
// in the body, each against a loopback fake of its API: our value beside
// others and removed alone, refused credentials (each secret wrong beside
// the right others), rate limits, server errors, error bodies with status
// 200 and garbage; answers lists and whole zones that come back as they
// were, and bad reads that write nothing.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "acme/providers/fakes_testing.h"
#include "acme/providers/table_testing.h"
#include "acme/providers/providers.h"
#include "base/timefmt.h"
#include "httpd/request.h"

namespace quorvane::acme::providers {
namespace {

using tabletest::kName;
using tabletest::kWrong;

enum class Style {
  Records,      // one record per value, deleted by id
  AnswersList,  // one record per name, its answers list rewritten
  WholeZone,    // every record of the zone written back at once
};

struct KeyCase {
  std::string_view Code;
  // The secret variables; each made wrong in turn, the others right.
  std::vector<std::string_view> Secrets;
  std::string_view Refusal;
  // The provider's error body, here answered with status 200, and what of
  // it the error shows.
  std::string_view ErrorBody, ErrorShows;
  Style Kind = Style::Records;
  // Whether the zone comes from a listing (that may name a zone twice).
  bool Listed = false;
  // For whole zones: the path of the zone read, and an answer there
  // whose record value is no text.
  std::string_view ReadPath = "", BadRead = "";
};

const std::vector<KeyCase>& KeyCases() {
  static const std::vector<KeyCase> cases = {
      {"edgecenter", {"EDGECENTER_PERMANENT_API_TOKEN"}, "invalid API key", R"({"error":"zone is locked"})",
       "zone is locked", Style::AnswersList},
      {"gcore", {"GCORE_PERMANENT_API_TOKEN"}, "invalid API key", R"({"error":"zone is locked"})", "zone is locked",
       Style::AnswersList},
      {"leaseweb", {"LEASEWEB_API_KEY"}, "You are not authorized",
       R"({"errorCode":"403","errorMessage":"Domain is locked","correlationId":"c-9"})", "Domain is locked",
       Style::AnswersList},
      {"alwaysdata", {"ALWAYSDATA_API_KEY"}, "Invalid API key", R"({"detail":"Account is suspended"})",
       "Account is suspended", Style::Records, true},
      {"liquidweb", {"LWAPI_PASSWORD"}, "Authorization failed",
       R"({"error_class":"LW::Exception::Permission","full_message":"Zone is not yours"})", "Zone is not yours",
       Style::Records, true},
      {"spaceship", {"SPACESHIP_API_KEY", "SPACESHIP_API_SECRET"}, "Invalid API key or secret",
       R"({"detail":"Domain is locked"})", "Domain is locked"},
      {"hostingnl", {"HOSTINGNL_API_KEY"}, "Invalid API token", R"({"success":false,"error":"Domain is locked"})",
       "Domain is locked", Style::Records, true},
      {"octenium", {"OCTENIUM_API_KEY"}, "Invalid API key", R"({"message":"Domain is locked"})", "Domain is locked",
       Style::Records, true},
      {"rainyun", {"RAINYUN_API_KEY"}, "invalid api key", R"({"code":403,"message":"domain is locked"})",
       "domain is locked", Style::Records, true},
      {"uniteddomains", {"UNITEDDOMAINS_API_KEY"}, "Invalid API key", R"({"message":"Zone is locked"})",
       "Zone is locked", Style::Records, true},
      {"derak", {"DERAK_API_KEY"}, "Invalid API key", R"({"success":false,"message":"Zone is locked"})",
       "Zone is locked", Style::Records, true},
      {"webnamesca", {"WEBNAMESCA_API_USER", "WEBNAMESCA_API_KEY"}, "Invalid API user or key",
       R"({"message":"Domain is locked"})", "Domain is locked", Style::Records, true},
      {"shellrent", {"SHELLRENT_TOKEN"}, "Autenticazione fallita", R"({"error":7,"message":"Dominio bloccato"})",
       "Dominio bloccato", Style::Records, true},
      {"arvancloud", {"ARVANCLOUD_API_KEY"}, "Unauthenticated", R"({"message":"Domain is not active"})",
       "Domain is not active"},
      {"easydns", {"EASYDNS_TOKEN", "EASYDNS_KEY"}, "Authentication failed",
       R"({"error":{"code":403,"message":"Zone is locked"}})", "Zone is locked"},
      {"ibmcloud", {"SOFTLAYER_API_KEY"}, "Invalid API token",
       R"({"error":"Access denied to this domain.","code":"SoftLayer_Exception_PermissionDenied"})", "Access denied"},
      {"limacity", {"LIMACITY_API_KEY"}, "Authentication failed", R"({"status":"error","errors":"Domain is locked"})",
       "Domain is locked", Style::Records, true},
      {"luadns", {"LUADNS_API_TOKEN"}, "Invalid username or API key",
       R"({"status":"Forbidden","message":"Zone is locked"})", "Zone is locked", Style::Records, true},
      {"neodigit", {"NEODIGIT_TOKEN"}, "Invalid token", R"({"message":"Domain is locked"})", "Domain is locked"},
      {"regfish", {"REGFISH_API_KEY"}, "Unauthorized", R"({"success":false,"message":"Zone is locked","code":423})",
       "Zone is locked"},
      {"virtualname", {"VIRTUALNAME_TOKEN"}, "Invalid token", R"({"message":"Domain is locked"})", "Domain is locked"},
      {"zoneee", {"ZONEEE_API_USER", "ZONEEE_API_KEY"}, "Unauthorized", R"({"message":"Zone is locked"})",
       "Zone is locked"},
      {"bunny", {"BUNNY_API_KEY"}, "The API key is invalid",
       R"({"ErrorKey":"dnszone.locked","Field":"Id","Message":"The zone is locked"})", "The zone is locked",
       Style::Records, true},
      {"mijnhost", {"MIJNHOST_API_KEY"}, "Invalid API key", R"({"status":403,"status_description":"Domain is locked"})",
       "Domain is locked", Style::WholeZone, true, "/domains/example.test/dns",
       R"({"status":200,"data":{"records":[{"type":"A","name":"www.example.test.","value":17,"ttl":300}]}})"},
      {"ns1", {"NS1_API_KEY"}, "Unauthorized", R"({"message":"Account suspended"})", "Account suspended",
       Style::AnswersList},
      {"porkbun", {"PORKBUN_API_KEY", "PORKBUN_SECRET_API_KEY"}, "Invalid API key",
       R"({"status":"ERROR","message":"Domain is not opted in to API access."})", "not opted in", Style::Records, true},
      {"sakuracloud", {"SAKURACLOUD_ACCESS_TOKEN", "SAKURACLOUD_ACCESS_TOKEN_SECRET"}, "Invalid access token",
       R"({"is_fatal":true,"serial":"s-9","status":"409 Conflict","error_code":"still_creating","error_msg":"The resource is busy"})",
       "The resource is busy", Style::WholeZone, true, "/commonserviceitem/21",
       R"({"CommonServiceItem":{"Settings":{"DNS":{"ResourceRecordSets":[{"Name":"www","Type":"A","RData":["x"],"TTL":300}]}}},"is_ok":true})"},
      {"servercow", {"SERVERCOW_USERNAME", "SERVERCOW_PASSWORD"}, "Invalid credentials",
       R"({"error":"Domain is locked"})", "Domain is locked", Style::AnswersList},
  };
  return cases;
}

class KeyAuthProvidersTest : public ::testing::Test {
 protected:
  struct Running {
    std::unique_ptr<fake::Server> Fake;
    BuiltinOptions Options;
    DNSSettings Settings;
  };

  Running Start(const KeyCase& c) {
    Running r;
    r.Fake = fake::Server::Start(c.Code, clock_);
    if (!r.Fake) {
      ADD_FAILURE() << "no fake for " << c.Code;
      return r;
    }
    auto cred = fake::GoodCredential(c.Code, *r.Fake, r.Fake->Root());
    r.Options.BaseURLForTest = cred.Bases;
    r.Options.Clock = &clock_;
    r.Settings = cred.Settings;
    return r;
  }

  static std::unique_ptr<DNSProvider> Make(const KeyCase& c, const Running& run) {
    for (auto& f : BuiltinProviders(run.Options)) {
      if (f.Code != c.Code) continue;
      auto p = f.New(run.Settings);
      EXPECT_TRUE(p) << p.error().Message();
      return p ? std::move(*p) : nullptr;
    }
    ADD_FAILURE() << "no factory for " << c.Code;
    return nullptr;
  }

  static DNSChallenge Challenge(std::string value) {
    return DNSChallenge{.Domain = "www.example.test", .Token = "t-" + value, .KeyAuth = "t-" + value + ".k",
                        .FQDN = std::string(kName) + ".", .Value = std::move(value), .DNS = nullptr};
  }

  // Every record with its id, sorted.
  static std::vector<std::string> Snapshot(const fake::Store& store) {
    std::vector<std::string> out;
    for (const auto& r : store.Records()) {
      out.push_back(r.ID + " " + r.Name + " " + r.Type + " " + std::to_string(r.TTL) + " " + r.Value + " " + r.Extra);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  base::FakeClock clock_{*base::ParseRFC3339("2026-03-01T10:00:00Z")};
};

TEST_F(KeyAuthProvidersTest, OurValueComesAndGoesBesideOthers) {
  const auto ctx = base::Context::Background();
  for (const auto& c : KeyCases()) {
    // The same with record ids that hold "/", ".." and "?": they are
    // escaped into the documented paths.
    for (std::string_view ids : {"", "x/../y?z="}) {
      SCOPED_TRACE(std::string(c.Code) + " ids " + std::string(ids));
      auto run = Start(c);
      ASSERT_TRUE(run.Fake);
      auto& store = run.Fake->Data();
      store.SetIDPrefix(std::string(ids));
      store.Add({"", "example.test", std::string(kName), "TXT", "keep-me", 3600, ""});
      store.Add({"", "example.test", "www.example.test", "A", "192.0.2.10", 3600, ""});
      const auto before = Snapshot(store);
      auto p = Make(c, run);
      ASSERT_TRUE(p);

      auto v = Challenge("Y2hhbGxlbmdlLW9uZQ");
      auto present = p->Present(ctx, v);
      ASSERT_TRUE(present) << present.error().Message();
      EXPECT_EQ(store.TXT(kName), (std::vector<std::string>{v.Value, "keep-me"}));

      auto clean = p->CleanUp(ctx, v);
      ASSERT_TRUE(clean) << clean.error().Message();
      EXPECT_EQ(Snapshot(store), before);
      // Removing what is gone already changes nothing and is no failure.
      int changes = store.Changes();
      auto again = p->CleanUp(ctx, v);
      EXPECT_TRUE(again) << again.error().Message();
      EXPECT_EQ(store.Changes(), changes);
    }
  }
}

TEST_F(KeyAuthProvidersTest, EachWrongSecretFailsWithoutChangesOrSecrets) {
  for (const auto& c : KeyCases()) {
    for (auto var : c.Secrets) {
      SCOPED_TRACE(std::string(c.Code) + " " + std::string(var));
      auto run = Start(c);
      ASSERT_TRUE(run.Fake);
      run.Settings[std::string(var)] = std::string(kWrong);
      auto p = Make(c, run);
      ASSERT_TRUE(p);
      int before = run.Fake->Data().Changes();
      for (bool present : {true, false}) {
        auto r = present ? p->Present(base::Context::Background(), Challenge("dmFsdWU"))
                         : p->CleanUp(base::Context::Background(), Challenge("dmFsdWU"));
        ASSERT_FALSE(r);
        const std::string& msg = r.error().Message();
        EXPECT_NE(msg.find(c.Refusal), std::string::npos) << msg;
        EXPECT_EQ(msg.find(kWrong), std::string::npos) << msg;
        // The right one beside it stays out of the text too.
        for (auto other : c.Secrets) EXPECT_EQ(msg.find(run.Settings[std::string(other)]), std::string::npos) << msg;
      }
      EXPECT_EQ(run.Fake->Data().Changes(), before);
    }
  }
}

TEST_F(KeyAuthProvidersTest, RateLimitsServerErrorsErrorBodiesAndGarbageFailClearly) {
  for (const auto& c : KeyCases()) {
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
      auto p = Make(c, run);
      ASSERT_TRUE(p);
      run.Fake->SetFault(f.status, std::string(f.content_type), std::string(f.body), std::string(f.retry_after));
      for (bool present : {true, false}) {
        auto r = present ? p->Present(base::Context::Background(), Challenge("dmFsdWU"))
                         : p->CleanUp(base::Context::Background(), Challenge("dmFsdWU"));
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().Message().find(f.shows), std::string::npos) << r.error().Message();
        EXPECT_TRUE(r.error().Message().starts_with(std::string(c.Code) + ": ")) << r.error().Message();
      }
      // One failed answer ends each attempt; nothing loops on it.
      EXPECT_LE(run.Fake->Requests(), 4);
    }
  }
}

// A zone of 300 records, MX, CAA and a multi-string TXT among them (at
// our name where the API keeps answers per name), is the same after our
// add, apart from our value, and the same after our delete.
TEST_F(KeyAuthProvidersTest, RewritesGiveTheZoneBackAsItWas) {
  const auto ctx = base::Context::Background();
  for (const auto& c : KeyCases()) {
    if (c.Kind == Style::Records) continue;
    SCOPED_TRACE(c.Code);
    auto run = Start(c);
    ASSERT_TRUE(run.Fake);
    auto& store = run.Fake->Data();
    store.Add({"", "example.test", "example.test", "MX", "10 mail.example.test.", 3600, ""});
    store.Add({"", "example.test", "example.test", "CAA", "0 issue \"letsencrypt.org\"", 3600, ""});
    // The answers-list fakes keep a multi-string answer's strings apart.
    if (c.Code == "ns1" || c.Code == "gcore" || c.Code == "edgecenter") {
      store.Add({"", "example.test", std::string(kName), "TXT", "", 300, R"(["part one","part two"])"});
    } else {
      store.Add({"", "example.test", std::string(kName), "TXT", "\"part one\" \"part two\"", 300, ""});
    }
    store.Add({"", "example.test", std::string(kName), "TXT", "other-value", 300, ""});
    for (int i = 0; store.Records("example.test").size() < 300; i++) {
      store.Add({"", "example.test", "host" + std::to_string(i) + ".example.test", i % 2 ? "A" : "TXT",
                 i % 2 ? "192.0.2." + std::to_string(i % 250) : "v=" + std::to_string(i), 600 + i, ""});
    }
    const auto before = Snapshot(store);
    auto p = Make(c, run);
    ASSERT_TRUE(p);
    auto ours = Challenge("b3Vycw");
    auto present = p->Present(ctx, ours);
    ASSERT_TRUE(present) << present.error().Message();
    auto after_add = Snapshot(store);
    std::erase_if(after_add, [&](const std::string& r) { return r.find(" " + ours.Value + " ") != std::string::npos; });
    EXPECT_EQ(after_add, before);
    EXPECT_EQ(store.At(kName, "TXT").size(), 3u);
    auto clean = p->CleanUp(ctx, ours);
    ASSERT_TRUE(clean) << clean.error().Message();
    EXPECT_EQ(Snapshot(store), before);
  }
}

TEST_F(KeyAuthProvidersTest, BadReadsAndLossyWritesAreErrors) {
  for (const auto& c : KeyCases()) {
    SCOPED_TRACE(c.Code);
    // A listing that names our zone twice: which one is ours is unknown.
    if (c.Listed) {
      auto run = Start(c);
      ASSERT_TRUE(run.Fake);
      run.Fake->Data().AddZone("29", "example.test");
      auto p = Make(c, run);
      ASSERT_TRUE(p);
      auto r = p->Present(base::Context::Background(), Challenge("dmFsdWU"));
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().Message().find("names the zone example.test twice"), std::string::npos) << r.error().Message();
      EXPECT_EQ(run.Fake->Data().Changes(), 0);
    }
    // A write the service answers well but that loses another value at
    // our name: the confirming read says so.
    if (c.Kind == Style::AnswersList) {
      auto run = Start(c);
      ASSERT_TRUE(run.Fake);
      run.Fake->Data().Add({"", "example.test", std::string(kName), "TXT", "keep-me", 3600, ""});
      run.Fake->SetMaterial("drop", "yes");
      auto p = Make(c, run);
      ASSERT_TRUE(p);
      auto r = p->Present(base::Context::Background(), Challenge("dmFsdWU"));
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().Message().find("confirm record set: 1 other values are missing"), std::string::npos)
          << r.error().Message();
    }
    if (c.Kind != Style::WholeZone) continue;
    // A record whose value is no text: nothing is written after the read.
    {
      auto run = Start(c);
      ASSERT_TRUE(run.Fake);
      run.Fake->Data().Add({"", "example.test", "www.example.test", "A", "192.0.2.10", 3600, ""});
      const std::string path(c.ReadPath);
      run.Fake->SetFaultWhen([path](httpd::Request& req) { return req.Method() == "GET" && req.RawPath() == path; },
                             200, "application/json", std::string(c.BadRead));
      auto p = Make(c, run);
      ASSERT_TRUE(p);
      for (bool present : {true, false}) {
        auto r = present ? p->Present(base::Context::Background(), Challenge("dmFsdWU"))
                         : p->CleanUp(base::Context::Background(), Challenge("dmFsdWU"));
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().Message().find("read zone: a record's"), std::string::npos) << r.error().Message();
      }
      EXPECT_EQ(run.Fake->Data().Changes(), 1);
    }
    // A write the service answers well but that loses another record: the
    // confirming read says so.
    {
      auto run = Start(c);
      ASSERT_TRUE(run.Fake);
      run.Fake->Data().Add({"", "example.test", "www.example.test", "A", "192.0.2.10", 3600, ""});
      run.Fake->SetMaterial("drop", "yes");
      auto p = Make(c, run);
      ASSERT_TRUE(p);
      auto r = p->Present(base::Context::Background(), Challenge("dmFsdWU"));
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().Message().find("confirm zone: 1 other records are missing"), std::string::npos)
          << r.error().Message();
    }
  }
}

// DERAK_WEBSITE_ID names the zone's id the calls use, whatever the
// listing says.
TEST_F(KeyAuthProvidersTest, AForcedWebsiteIDIsTheZoneAddressed) {
  const KeyCase& derak = *std::find_if(KeyCases().begin(), KeyCases().end(), [](const KeyCase& c) { return c.Code == "derak"; });
  for (const auto& [id, works] : {std::pair{"21", true}, std::pair{"99", false}}) {
    SCOPED_TRACE(id);
    auto run = Start(derak);
    ASSERT_TRUE(run.Fake);
    run.Settings["DERAK_WEBSITE_ID"] = id;
    auto p = Make(derak, run);
    ASSERT_TRUE(p);
    auto r = p->Present(base::Context::Background(), Challenge("dmFsdWU"));
    EXPECT_EQ(bool(r), works) << (r ? "" : r.error().Message());
    EXPECT_EQ(run.Fake->Data().TXT(kName).size(), works ? 1u : 0u);
  }
}

}  // namespace
}  // namespace quorvane::acme::providers
