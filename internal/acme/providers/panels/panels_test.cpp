// Hosting panels and self-hosted DNS and IPAM servers, each against a
// loopback fake of its API: our value created beside others and removed
// alone, refused credentials, rate limits, server errors, error answers
// with status 200 and garbage; the checks of the server's address and the
// TLS choices of the servers reached over HTTPS.

#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "acme/acme.h"
#include "acme/providers/fakes_testing.h"
#include "acme/providers/table_testing.h"
#include "acme/providers/providers.h"
#include "base/file.h"
#include "base/process.h"
#include "base/timefmt.h"
#include "httpd/request.h"

namespace quorvane::acme::providers {
namespace {

using tabletest::kName;
using tabletest::kWrong;

struct PanelCase {
  std::string_view Code;
  // The variable of the server's address.
  std::string_view URLVar;
  // The variable whose value makes the credential wrong, and what the
  // error of the refusal shows.
  std::string_view SecretVar, Refusal;
  // The provider's error answer, here with status 200, and what of it the
  // error shows.
  std::string_view ErrorBody, ErrorShows;
  std::string_view ContentType = "application/json";
  // Settings beside the fake's credential (a mode of the API).
  std::vector<std::pair<std::string, std::string>> Extra = {};
  // The server keeps one value per name: another's value there is never
  // overwritten.
  bool OneValue = false;
};

const std::vector<PanelCase>& PanelCases() {
  static const std::vector<PanelCase> cases = {
      {"technitium", "TECHNITIUM_SERVER_BASE_URL", "TECHNITIUM_API_TOKEN", "invalid-token",
       R"({"status":"error","errorMessage":"Zone is disabled","stackTrace":"at DnsServer"})", "Zone is disabled"},
      {"infoblox", "INFOBLOX_HOST", "INFOBLOX_PASSWORD", "authentication refused",
       R"({"Error":"AdmConProtoError: Grid is read-only","code":"Client.Ibap.Proto","text":"Grid is read-only"})",
       "Grid is read-only"},
      {"plesk", "PLESK_SERVER_BASE_URL", "PLESK_PASSWORD", "Authentication failed",
       R"(<?xml version="1.0" encoding="UTF-8"?><packet version="1.6.9.1"><system><status>error</status><errcode>1006</errcode><errtext>Permission denied.</errtext></system></packet>)",
       "Permission denied. (1006)", "text/xml"},
      {"vinyldns", "VINYLDNS_HOST", "VINYLDNS_SECRET_KEY", "signature could not be validated",
       R"({"status":"Failed","systemMessage":"Zone is not connected"})", "Zone is not connected"},
      {"mailinabox", "MAILINABOX_BASE_URL", "MAILINABOX_PASSWORD", "Incorrect email address or password",
       R"({"status":"error","reason":"DNS is managed elsewhere"})", "DNS is managed elsewhere"},
      {"directadmin", "DIRECTADMIN_API_URL", "DIRECTADMIN_PASSWORD", "Invalid login",
       R"({"error":"Cannot Execute Your Request","result":"You do not own that domain"})", "You do not own that domain"},
      {"vegadns", "VEGADNS_URL", "SECRET_VEGADNS_SECRET", "Invalid client credentials",
       R"({"status":"error","message":"Database is read-only"})", "Database is read-only"},
      {"efficientip", "EFFICIENTIP_HOSTNAME", "EFFICIENTIP_PASSWORD", "invalid user or password",
       R"([{"errno":"2015","errmsg":"Licence expired","severity":"ERROR"}])", "Licence expired (2015)"},
      {"ispconfig", "ISPCONFIG_SERVER_URL", "ISPCONFIG_PASSWORD", "Username or password wrong",
       R"({"code":"remote_fault","message":"Zone is locked by another job","response":false})",
       "Zone is locked by another job"},
      {"cpanel", "CPANEL_BASE_URL", "CPANEL_TOKEN", "Access denied",
       R"({"status":0,"errors":["DNS zone editing is disabled for this account."],"data":null})",
       "DNS zone editing is disabled"},
      {"cpanel", "CPANEL_BASE_URL", "CPANEL_TOKEN", "Access denied",
       R"({"metadata":{"result":0,"reason":"DNS zone editing is disabled."},"data":null})", "DNS zone editing is disabled",
       "application/json", {{"CPANEL_MODE", "whm"}, {"CPANEL_USERNAME", "root"}}},
      {"bluecat", "BLUECAT_SERVER_URL", "BLUECAT_PASSWORD", "Invalid username or password",
       R"("The license of this Address Manager has expired")", "license of this Address Manager has expired"},
      {"gravity", "GRAVITY_SERVER_URL", "GRAVITY_PASSWORD", "refused the user name or password",
       R"({"code":500,"error":"etcd is unavailable"})", "etcd is unavailable"},
      // The manager takes no credential.
      {"bindman", "BINDMAN_MANAGER_ADDRESS", "", "", R"({"message":"BIND refused the update"})", "BIND refused the update",
       "application/json", {}, true},
      {"ispconfigddns", "ISPCONFIG_DDNS_SERVER_URL", "ISPCONFIG_DDNS_TOKEN", "Invalid or disabled token",
       R"({"status":"error","message":"Record limit of this token reached"})", "Record limit of this token reached"},
      {"keyhelp", "KEYHELP_BASE_URL", "KEYHELP_API_KEY", "unknown API key",
       R"({"code":503,"message":"DNS server configuration is being rebuilt"})", "DNS server configuration is being rebuilt"},
      {"bluecatv2", "BLUECATV2_SERVER_URL", "BLUECATV2_PASSWORD", "Invalid username or password",
       R"({"status":409,"reason":"Conflict","code":"LicenseExpired","message":"The license of this Address Manager has expired"})",
       "license of this Address Manager has expired (LicenseExpired)"},
      {"namesurfer", "NAMESURFER_BASE_URL", "NAMESURFER_API_SECRET", "unknown key or bad digest",
       R"({"result":null,"error":{"message":"Zone example.test is locked","code":500},"id":null})",
       "Zone example.test is locked"},
  };
  return cases;
}

class PanelProvidersTest : public ::testing::Test {
 protected:
  struct Running {
    std::unique_ptr<fake::Server> Fake;
    BuiltinOptions Options;
    DNSSettings Settings;
  };

  Running Start(std::string_view code) {
    Running r;
    r.Fake = fake::Server::Start(code, clock_);
    if (!r.Fake) {
      ADD_FAILURE() << "no fake for " << code;
      return r;
    }
    auto cred = fake::GoodCredential(code, *r.Fake, r.Fake->Root());
    r.Options.BaseURLForTest = cred.Bases;
    r.Options.Clock = &clock_;
    r.Options.Warn = [this](std::string_view provider, std::string_view warning) {
      std::lock_guard lock(mu_);
      warnings_.push_back(std::string(provider) + ": " + std::string(warning));
    };
    r.Settings = cred.Settings;
    return r;
  }

  Running Start(const PanelCase& c) {
    auto r = Start(c.Code);
    for (const auto& [name, value] : c.Extra) r.Settings[name] = value;
    return r;
  }

  static Result<std::unique_ptr<DNSProvider>> Make(std::string_view code, const DNSSettings& settings,
                                                   const BuiltinOptions& options) {
    for (auto& f : BuiltinProviders(options)) {
      if (f.Code == code) return f.New(settings);
    }
    return Error("no factory");
  }

  static DNSChallenge Challenge(std::string value) {
    return DNSChallenge{.Domain = "www.example.test", .Token = "t-" + value, .KeyAuth = "t-" + value + ".k",
                        .FQDN = std::string(kName) + ".", .Value = std::move(value), .DNS = nullptr};
  }

  static std::vector<std::string> Others(fake::Store& store) {
    std::vector<std::string> out;
    for (const auto& r : store.Records()) out.push_back(r.Name + " " + r.Type + " " + r.Value);
    std::sort(out.begin(), out.end());
    return out;
  }

  std::vector<std::string> Warnings() {
    std::lock_guard lock(mu_);
    return warnings_;
  }

  base::FakeClock clock_{*base::ParseRFC3339("2026-03-01T10:00:00Z")};
  std::mutex mu_;
  std::vector<std::string> warnings_;
};

TEST_F(PanelProvidersTest, OurValueComesAndGoesBesideOthers) {
  const auto ctx = base::Context::Background();
  for (const auto& c : PanelCases()) {
    // The same with record ids that hold "/", ".." and "?": they are
    // escaped into the documented paths and bodies.
    for (std::string_view ids : {"", "x/../y?z="}) {
      SCOPED_TRACE(std::string(c.Code) + " ids " + std::string(ids));
      auto run = Start(c);
      ASSERT_TRUE(run.Fake);
      run.Fake->Data().SetIDPrefix(std::string(ids));
      run.Fake->Data().Add({"", "example.test", std::string(kName), "TXT", "keep-me", 3600, ""});
      run.Fake->Data().Add({"", "example.test", "www.example.test", "A", "192.0.2.10", 3600, ""});
      const auto before = Others(run.Fake->Data());
      auto p = Make(c.Code, run.Settings, run.Options);
      ASSERT_TRUE(p) << p.error().Message();

      auto v = Challenge("Y2hhbGxlbmdlLW9uZQ");
      if (c.OneValue) {
        auto refused = (*p)->Present(ctx, v);
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().Message().find("keeps one value per name"), std::string::npos)
            << refused.error().Message();
        EXPECT_TRUE((*p)->CleanUp(ctx, v));
        EXPECT_EQ(Others(run.Fake->Data()), before);
        run.Fake->Data().Remove(kName, "TXT", "keep-me");
        auto alone = (*p)->Present(ctx, v);
        ASSERT_TRUE(alone) << alone.error().Message();
        EXPECT_EQ(run.Fake->Data().TXT(kName), std::vector<std::string>{v.Value});
        ASSERT_TRUE((*p)->CleanUp(ctx, v));
        EXPECT_TRUE(run.Fake->Data().TXT(kName).empty());
        EXPECT_TRUE((*p)->CleanUp(ctx, v));
        continue;
      }
      auto present = (*p)->Present(ctx, v);
      ASSERT_TRUE(present) << present.error().Message();
      EXPECT_EQ(run.Fake->Data().TXT(kName), (std::vector<std::string>{v.Value, "keep-me"}));

      auto clean = (*p)->CleanUp(ctx, v);
      ASSERT_TRUE(clean) << clean.error().Message();
      EXPECT_EQ(Others(run.Fake->Data()), before);
      int changes = run.Fake->Data().Changes();
      auto again = (*p)->CleanUp(ctx, v);
      EXPECT_TRUE(again) << again.error().Message();
      EXPECT_EQ(run.Fake->Data().Changes(), changes);
      EXPECT_EQ(Others(run.Fake->Data()), before);
      // A loopback address over http is no risk worth a warning.
      EXPECT_TRUE(Warnings().empty()) << ::testing::PrintToString(Warnings());
    }
  }
}

TEST_F(PanelProvidersTest, RefusedCredentialsFailWithoutChangesOrSecrets) {
  for (const auto& c : PanelCases()) {
    if (c.SecretVar.empty()) continue;
    SCOPED_TRACE(c.Code);
    auto run = Start(c);
    ASSERT_TRUE(run.Fake);
    run.Settings[std::string(c.SecretVar)] = std::string(kWrong);
    auto p = Make(c.Code, run.Settings, run.Options);
    ASSERT_TRUE(p) << p.error().Message();
    int before = run.Fake->Data().Changes();
    for (bool present : {true, false}) {
      auto r = present ? (*p)->Present(base::Context::Background(), Challenge("dmFsdWU"))
                       : (*p)->CleanUp(base::Context::Background(), Challenge("dmFsdWU"));
      ASSERT_FALSE(r);
      const std::string& msg = r.error().Message();
      EXPECT_NE(msg.find(c.Refusal), std::string::npos) << msg;
      EXPECT_EQ(msg.find(kWrong), std::string::npos) << msg;
    }
    EXPECT_EQ(run.Fake->Data().Changes(), before);
  }
}

TEST_F(PanelProvidersTest, RateLimitsServerErrorsErrorAnswersAndGarbageFailClearly) {
  for (const auto& c : PanelCases()) {
    const struct {
      std::string_view name;
      int status;
      std::string_view content_type, body, retry_after, shows;
    } kFaults[] = {
        {"rate limit", 429, "application/json", R"({"message":"slow down"})", "30", "retry after 30 s"},
        {"server error", 503, "text/html", "<html><body>Service Unavailable</body></html>", "", "503"},
        {"error answer with 200", 200, c.ContentType, c.ErrorBody, "", c.ErrorShows},
        {"garbage", 200, c.ContentType, "}{ not a document", "", "not a document"},
    };
    for (const auto& f : kFaults) {
      SCOPED_TRACE(std::string(c.Code) + ": " + std::string(f.name));
      auto run = Start(c);
      ASSERT_TRUE(run.Fake);
      auto p = Make(c.Code, run.Settings, run.Options);
      ASSERT_TRUE(p) << p.error().Message();
      run.Fake->SetFault(f.status, std::string(f.content_type), std::string(f.body), std::string(f.retry_after));
      for (bool present : {true, false}) {
        auto r = present ? (*p)->Present(base::Context::Background(), Challenge("dmFsdWU"))
                         : (*p)->CleanUp(base::Context::Background(), Challenge("dmFsdWU"));
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().Message().find(f.shows), std::string::npos) << r.error().Message();
        EXPECT_TRUE(r.error().Message().starts_with(std::string(c.Code) + ": ")) << r.error().Message();
      }
      EXPECT_LE(run.Fake->Requests(), 6);
    }
  }
}

TEST_F(PanelProvidersTest, BadServerAddressesFailConstructionNamingTheVariable) {
  const struct {
    std::string_view name, url, shows;
  } kAddresses[] = {
      {"ftp", "ftp://127.0.0.1/api", "http:// or https://"},
      {"no scheme", "127.0.0.1:5380", "http:// or https://"},
      {"no host", "https:///api", "http:// or https://"},
      {"no host but a port", "https://:8443/api", "names no host"},
      {"user and password", "https://admin:hunter2-pass@127.0.0.1:8443/", "user name or password"},
      {"query", "https://127.0.0.1:8443/api?key=hunter2-pass", "query"},
  };
  for (const auto& c : PanelCases()) {
    for (const auto& a : kAddresses) {
      SCOPED_TRACE(std::string(c.Code) + ": " + std::string(a.name));
      auto run = Start(c);
      ASSERT_TRUE(run.Fake);
      run.Settings[std::string(c.URLVar)] = std::string(a.url);
      auto p = Make(c.Code, run.Settings, run.Options);
      ASSERT_FALSE(p);
      const std::string& msg = p.error().Message();
      EXPECT_NE(msg.find(std::string(c.Code) + ": " + std::string(c.URLVar) + ": "), std::string::npos) << msg;
      EXPECT_NE(msg.find(a.shows), std::string::npos) << msg;
      EXPECT_EQ(msg.find("hunter2"), std::string::npos) << msg;

      // Saving the credential shows the same.
      DNSProviderRegistry registry;
      RegisterBuiltins(registry, run.Options);
      Options options;
      options.DNSProviders = &registry;
      options.Env = [](std::string_view) { return std::optional<std::string>(); };
      std::map<std::string, std::string> values(run.Settings.begin(), run.Settings.end());
      auto check = CheckDNSProvider(c.Code, values, options);
      ASSERT_FALSE(check);
      EXPECT_NE(check.error().Message().find(a.shows), std::string::npos) << check.error().Message();
      EXPECT_EQ(check.error().Message().find("hunter2"), std::string::npos) << check.error().Message();
    }
    // The path is kept as given, and no request is made.
    auto run = Start(c);
    ASSERT_TRUE(run.Fake);
    run.Settings[std::string(c.URLVar)] = run.Fake->Root() + "/panel/";
    EXPECT_TRUE(Make(c.Code, run.Settings, run.Options));
    EXPECT_EQ(run.Fake->Requests(), 0);
  }
}

TEST_F(PanelProvidersTest, PlainHTTPToAnotherHostIsAllowedAndWarnedAboutOnce) {
  for (const auto& c : PanelCases()) {
    SCOPED_TRACE(c.Code);
    auto run = Start(c);
    ASSERT_TRUE(run.Fake);
    // Each row its own address: the warning comes once per address.
    run.Settings[std::string(c.URLVar)] = "http://panel-" + std::to_string(&c - PanelCases().data()) + ".invalid:8080";
    const auto before = Warnings().size();
    for (int i = 0; i < 2; i++) EXPECT_TRUE(Make(c.Code, run.Settings, run.Options));
    auto w = Warnings();
    ASSERT_EQ(w.size(), before + 1) << ::testing::PrintToString(w);
    EXPECT_NE(w.back().find(std::string(c.Code) + ": " + std::string(c.URLVar) + " uses plain http"), std::string::npos)
        << w.back();
  }
}

// Answers shaped to mislead one provider's reader: each is a clear error,
// and nothing is written.
TEST_F(PanelProvidersTest, MisleadingAnswersAreClearErrors) {
  const std::string laughs = R"(<?xml version="1.0"?><!DOCTYPE packet [<!ENTITY a "ok"><!ENTITY b "&a;&a;&a;&a;">]>)"
                             R"(<packet><site><get><result><status>&b;</status><id>1</id></result></get></site></packet>)";
  const struct {
    std::string_view name, code;
    std::string content_type, body;
    std::string_view shows;
  } kAnswers[] = {
      {"entities and a document type", "plesk", "text/xml", laughs, "document type or entities"},
      {"a document type alone", "plesk", "text/xml",
       R"(<!DOCTYPE packet SYSTEM "file:///etc/passwd"><packet><site><get><result><status>ok</status><id>1</id></result></get></site></packet>)",
       "document type or entities"},
      {"a session id of 1 MiB", "ispconfig", "application/json",
       R"({"code":"ok","message":"","response":")" + std::string(1u << 20, 'a') + R"("})", "holds no session id"},
      {"a JSON-RPC answer for another call", "namesurfer", "application/json",
       R"({"result":[{"name":"example.test"}],"error":null,"id":987654321})", "the answer is for another call"},
  };
  for (const auto& a : kAnswers) {
    SCOPED_TRACE(a.name);
    auto run = Start(a.code);
    ASSERT_TRUE(run.Fake);
    auto p = Make(a.code, run.Settings, run.Options);
    ASSERT_TRUE(p) << p.error().Message();
    run.Fake->SetFault(200, a.content_type, a.body);
    const int before = run.Fake->Data().Changes();
    auto r = (*p)->Present(base::Context::Background(), Challenge("dmFsdWU"));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find(a.shows), std::string::npos) << r.error().Message();
    EXPECT_EQ(run.Fake->Data().Changes(), before);
  }
  // A listing that names the zone twice, after a good login.
  auto run = Start("bluecat");
  ASSERT_TRUE(run.Fake);
  auto p = Make("bluecat", run.Settings, run.Options);
  ASSERT_TRUE(p);
  run.Fake->SetFaultWhen([](httpd::Request& req) { return req.Query().Get("type") == "Zone" && req.Query().Get("start") == "0"; },
                         200, "application/json",
                         R"([{"id":1000,"name":"test","type":"Zone","properties":""},{"id":1001,"name":"test","type":"Zone","properties":""}])");
  auto r = (*p)->Present(base::Context::Background(), Challenge("dmFsdWU"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("lists the zone test twice"), std::string::npos) << r.error().Message();
  EXPECT_EQ(run.Fake->Data().Changes(), 0);
  // The same through the v2 collections: two zones answer one filter.
  auto v2 = Start("bluecatv2");
  ASSERT_TRUE(v2.Fake);
  auto p2 = Make("bluecatv2", v2.Settings, v2.Options);
  ASSERT_TRUE(p2);
  v2.Fake->SetFaultWhen([](httpd::Request& req) { return req.Path().ends_with("/zones"); }, 200, "application/hal+json",
                        R"({"count":2,"data":[{"id":3021,"type":"Zone","absoluteName":"example.test"},)"
                        R"({"id":3099,"type":"Zone","absoluteName":"example.test"}]})");
  auto r2 = (*p2)->Present(base::Context::Background(), Challenge("dmFsdWU"));
  ASSERT_FALSE(r2);
  EXPECT_NE(r2.error().Message().find("bluecatv2: find zone: the server lists the zone"), std::string::npos)
      << r2.error().Message();
  EXPECT_EQ(v2.Fake->Data().Changes(), 0);
}

TEST_F(PanelProvidersTest, BlueCatDeploysEachChangeUnlessSkipped) {
  for (const auto& [code, var] : {std::pair{"bluecat", "BLUECAT_SKIP_DEPLOY"}, std::pair{"bluecatv2", "BLUECATV2_SKIP_DEPLOY"}}) {
    for (const auto& [skip, deploys] : {std::pair{"", 2}, std::pair{"false", 2}, std::pair{"true", 0}}) {
      SCOPED_TRACE(std::string(var) + "=" + skip);
      auto run = Start(code);
      ASSERT_TRUE(run.Fake);
      run.Settings[var] = skip;
      auto p = Make(code, run.Settings, run.Options);
      ASSERT_TRUE(p);
      auto v = Challenge("ZGVwbG95");
      ASSERT_TRUE((*p)->Present(base::Context::Background(), v));
      ASSERT_TRUE((*p)->CleanUp(base::Context::Background(), v));
      // One deployment for the record's coming and one for its going.
      EXPECT_EQ(run.Fake->Material("deploy-" + std::to_string(deploys)), deploys ? "done" : "");
      EXPECT_EQ(run.Fake->Material("deploy-" + std::to_string(deploys + 1)), "");
    }
  }
}

TEST_F(PanelProvidersTest, FailedChangesAreErrorsWithTheServersMessage) {
  for (std::string_view code : {"vinyldns"}) {
    SCOPED_TRACE(code);
    auto run = Start(code);
    ASSERT_TRUE(run.Fake);
    run.Fake->SetMaterial("job", "fail");
    auto p = Make(code, run.Settings, run.Options);
    ASSERT_TRUE(p);
    auto r = (*p)->Present(base::Context::Background(), Challenge("dmFsdWU"));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find("the job failed: " + run.Fake->Material("job_message")), std::string::npos)
        << r.error().Message();
  }
}

// The servers reached over HTTPS: verification is on unless the operator
// turns it off, and then it is said.
TEST_F(PanelProvidersTest, TLSVerificationIsOnUnlessTurnedOffVisibly) {
  const struct {
    std::string_view code, var;
    bool var_verifies;  // the variable says "verify" rather than "skip"
    std::string_view ca_var;
  } kServers[] = {
      {"infoblox", "INFOBLOX_SSL_VERIFY", true, "INFOBLOX_CA_CERTIFICATE"},
      {"efficientip", "EFFICIENTIP_INSECURE_SKIP_VERIFY", false, ""},
      {"ispconfig", "ISPCONFIG_INSECURE_SKIP_VERIFY", false, ""},
      {"namesurfer", "NAMESURFER_INSECURE_SKIP_VERIFY", false, ""},
  };
  const struct {
    std::string_view name;
    std::string_view value;  // of var; empty: unset
    bool with_ca, works, warned;
  } kChoices[] = {
      {"defaults", "", false, false, false},
      {"test CA as the trust root", "", true, true, false},
      {"checks explicitly on", "checks on", false, false, false},
      {"checks off", "checks off", false, true, true},
  };
  for (const auto& srv : kServers) {
    for (const auto& choice : kChoices) {
      if (choice.with_ca && srv.ca_var.empty()) continue;
      SCOPED_TRACE(std::string(srv.code) + ": " + std::string(choice.name));
      auto run = Start(srv.code);
      ASSERT_TRUE(run.Fake);
      auto tls = fake::ServeTLS(*run.Fake);
      ASSERT_TRUE(tls) << tls.error().Message();
      auto cred = fake::GoodCredential(srv.code, *run.Fake, "https://" + (*tls)->Addr());
      if (choice.value == "checks on") cred.Settings[std::string(srv.var)] = srv.var_verifies ? "true" : "false";
      if (choice.value == "checks off") cred.Settings[std::string(srv.var)] = srv.var_verifies ? "false" : "true";
      if (choice.with_ca) cred.Settings[std::string(srv.ca_var)] = fake::TestCAFile();
      const auto warned_before = Warnings().size();
      auto p = Make(srv.code, cred.Settings, run.Options);
      ASSERT_TRUE(p) << p.error().Message();
      EXPECT_EQ(Warnings().size(), warned_before + (choice.warned ? 1 : 0)) << ::testing::PrintToString(Warnings());
      if (choice.warned) {
        EXPECT_NE(Warnings().back().find(std::string(srv.code) + ": TLS certificate checks of the server are off (" +
                                         std::string(srv.var) + ")"),
                  std::string::npos)
            << Warnings().back();
        // Every construction with checks off says so again.
        ASSERT_TRUE(Make(srv.code, cred.Settings, run.Options));
        EXPECT_EQ(Warnings().size(), warned_before + 2);
      }
      auto v = Challenge("dGxzLXZhbHVl");
      auto present = (*p)->Present(base::Context::Background(), v);
      EXPECT_EQ(static_cast<bool>(present), choice.works) << (present ? "" : present.error().Message());
      EXPECT_EQ(run.Fake->Data().TXT(kName), choice.works ? std::vector<std::string>{v.Value} : std::vector<std::string>{});
      if (present) {
        EXPECT_TRUE((*p)->CleanUp(base::Context::Background(), v));
      }
    }
    // A value that is no boolean is a construction error naming the variable.
    auto run = Start(srv.code);
    ASSERT_TRUE(run.Fake);
    run.Settings[std::string(srv.var)] = "sometimes";
    auto p = Make(srv.code, run.Settings, run.Options);
    ASSERT_FALSE(p);
    EXPECT_NE(p.error().Message().find(std::string(srv.var) + ": not true or false"), std::string::npos)
        << p.error().Message();
  }
}

// The digest NameSurfer checks, computed by openssl on its own: first the
// vendor's worked example, so the openssl call itself is right, then the
// digest our listZones call carried.
TEST_F(PanelProvidersTest, NameSurferDigestsFollowTheVendorsWorkedExample) {
  auto dir = base::TempDir::Make("namesurfer");
  ASSERT_TRUE(dir);
  auto hmac = [&](const std::string& key, const std::string& text) {
    const std::string file = (dir->Path() / "text").string();
    QV_CHECK(base::WriteFileAtomic(file, text, base::FileMode::OwnerOnly).has_value(), "the temporary folder is writable");
    auto r = base::RunCommand(base::Context::Background(), {.Args = {"openssl", "dgst", "-sha256", "-hmac", key, file}});
    QV_CHECK(r.has_value() && r->ExitCode == 0, "the openssl program runs");
    auto at = r->Output.rfind("= ");
    std::string hex = at == std::string::npos ? "" : r->Output.substr(at + 2);
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
    return hex;
  };
  EXPECT_EQ(hmac("0123456789ABCDEF", "examplekey&10.0.0.1&24&0123456789ABCDEF"),
            "e1e81722f41ee22fc52887e58e2a95bb899083f6b17ffa342d197d64279f3a92");

  auto run = Start("namesurfer");
  ASSERT_TRUE(run.Fake);
  run.Settings["NAMESURFER_API_KEY"] = "examplekey";
  run.Settings["NAMESURFER_API_SECRET"] = "0123456789ABCDEF";
  auto p = Make("namesurfer", run.Settings, run.Options);
  ASSERT_TRUE(p) << p.error().Message();
  // The fake knows another key, so the call is refused; its digest stays.
  ASSERT_FALSE((*p)->Present(base::Context::Background(), Challenge("ZGlnZXN0")));
  EXPECT_EQ(run.Fake->Material("digest listZones"), hmac("0123456789ABCDEF", "examplekey&external&0123456789ABCDEF"));
}

}  // namespace
}  // namespace quorvane::acme::providers
