// The registrar and hosting providers, each against a loopback fake of its
// API: our value created beside others and removed alone, refused logins
// (answered with a status, a fault or an error field), rate limits, server
// errors and garbage.

#include <gtest/gtest.h>

#include <algorithm>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "acme/providers/fakes_testing.h"
#include "acme/providers/table_testing.h"
#include "acme/providers/providers.h"
#include "acme/providers/common.h"
#include "acme/providers/dmapi.h"
#include "acme/providers/soap.h"
#include "acme/providers/wedos.h"
#include "acme/providers/xmlrpc.h"
#include "base/file.h"
#include "ossl/ossl.h"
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

struct RegistrarCase {
  std::string_view Code;
  // The variable whose value makes the login wrong, and what the error of
  // the refusal shows.
  std::string_view SecretVar, Refusal;
  // An answer with status 200 that reports a failure in the API's own
  // form, and what of it the error shows.
  std::string_view ContentType;
  std::string ErrorBody;
  std::string_view ErrorShows;
  // Whether the provider logs in to a session first.
  bool Sessions = false;
  // Whether a second Present of one value leaves one record (APIs that
  // keep a record per request make a second one, which CleanUp removes
  // with the first).
  bool OneRecordPerValue = true;
};

const std::vector<RegistrarCase>& RegistrarCases() {
  static const std::vector<RegistrarCase> cases = {
      {"allinkl", "ALL_INKL_PASSWORD", "log in: fault: kas_password_incorrect", "text/xml",
       soap::FaultAnswer({.Code = "SOAP-ENV:Server", .Text = "dns_settings_not_allowed"}),
       "fault: dns_settings_not_allowed", true},
      // The API documents no failure inside a 200; one without a token fails the login.
      {"corenetworks", "CORENETWORKS_PASSWORD", "(authentication refused): Invalid login or password", "application/json",
       R"({"message":"maintenance"})", "log in: the answer holds no token", true},
      {"domeneshop", "DOMENESHOP_API_SECRET", "Invalid API credentials (auth:invalidCredentials)",
       "application/json", R"({"code":"domain:locked","help":"Domain is locked"})", "Domain is locked", false, false},
      {"epik", "EPIK_SIGNATURE", "(authentication refused): Invalid signature", "application/json",
       R"({"errors":[{"code":403,"description":"Domain is locked"}]})", "Domain is locked"},
      {"glesys", "GLESYS_API_KEY", "Unauthorized: invalid API key (401)", "application/json",
       R"({"response":{"status":{"code":403,"text":"Domain is locked"}}})", "Domain is locked (403)"},
      {"hostingde", "HOSTINGDE_API_KEY", "invalid API key (10109)", "application/json",
       R"({"errors":[{"code":30500,"text":"Zone is blocked"}],"status":"error","warnings":[]})", "Zone is blocked (30500)"},
      {"httpnet", "HTTPNET_API_KEY", "invalid API key (10109)", "application/json",
       R"({"errors":[{"code":30500,"text":"Zone is blocked"}],"status":"error","warnings":[]})", "Zone is blocked (30500)"},
      {"joker", "JOKER_PASSWORD", "Authentication error: Invalid credentials", "text/plain",
       "Status-Code: 2400\nStatus-Text: Zone is locked\nResult: NACK\n\n", "Zone is locked (Status-Code 2400)", true},
      {"namedotcom", "NAMECOM_API_TOKEN", "(authentication refused): Unauthenticated", "application/json",
       R"({"message":"Permission Denied","details":"Account suspended"})", "Permission Denied", false, false},
      {"njalla", "NJALLA_TOKEN", "Permission denied (403)", "application/json",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":500,"message":"Zone is locked"}})", "Zone is locked (500)"},
      {"simply", "SIMPLY_API_KEY", "(authentication refused): Invalid credentials", "application/json",
       R"({"status":403,"message":"Product is locked"})", "Product is locked", false, false},
      {"versio", "VERSIO_PASSWORD", "(authentication refused): Authentication failed", "application/json",
       R"({"error":{"code":403,"message":"Domain is locked"}})", "Domain is locked"},
      {"loopia", "LOOPIA_API_PASSWORD", "AUTH_ERROR", "text/xml",
       xmlrpc::EncodeFault({.Code = 623, .Text = "Method not allowed for this account"}),
       "fault 623: Method not allowed"},
      {"yandex", "YANDEX_PDD_TOKEN", "no_auth", "application/json",
       R"({"domain":"example.test","success":"error","error":"blocked"})", "blocked"},
      {"beget", "BEGET_PASSWORD", "No such user or password is incorrect", "application/json",
       R"({"status":"success","answer":{"status":"error","errors":[{"error_code":"LIMIT_ERROR","error_text":"Request limit exceeded"}]}})",
       "Request limit exceeded (LIMIT_ERROR)"},
      {"autodns", "AUTODNS_API_PASSWORD", "Authentication error. (EF02022)", "application/json",
       R"({"stid":"s-3","status":{"code":"E0310","text":"Zone is locked","type":"ERROR"}})", "Zone is locked (E0310)"},
      // The API documents no failure inside a 200; one without a token fails the login.
      {"gigahostno", "GIGAHOSTNO_PASSWORD", "Wrong username or password", "application/json",
       R"({"meta":{"status":200,"status_message":"200 OK","message":"maintenance"}})", "log in: the answer holds no token",
       true},
      {"wedos", "WEDOS_WAPI_PASSWORD", "Authentication failure (code 2050)", "application/json",
       R"({"response":{"code":3305,"result":"Domain is locked for editing","timestamp":1291210501}})",
       "Domain is locked for editing (code 3305)"},
      {"metaname", "METANAME_API_KEY", "Invalid account reference or API key (-4)", "application/json",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-9,"message":"Domain name is locked"}})", "Domain name is locked (-9)"},
      {"gandi", "GANDI_API_KEY", "fault 510150: Error on object : OBJECT_ACCOUNT (CAUSE_NORIGHT) [Invalid API key]; this code needs a key of Gandi's v4 API, for a key of the current API choose gandiv5",
       "text/xml", xmlrpc::EncodeFault({.Code = 581042, .Text = "Zone is locked"}), "fault 581042: Zone is locked"},
      {"regru", "REGRU_PASSWORD", "Username/password Incorrect (PASSWORD_AUTH_FAILED)", "application/json",
       R"({"result":"error","error_code":"ACCESS_DENIED_FROM_IP","error_text":"Access to API from this IP denied"})",
       "Access to API from this IP denied (ACCESS_DENIED_FROM_IP)"},
      {"metaregistrar", "METAREGISTRAR_API_TOKEN", "(authentication refused): Invalid API token (not_authorized)",
       "application/json", R"({"response_id":"1_0a40","status":"error","error_code":"zone_locked","error_message":"Zone is locked"})",
       "Zone is locked (zone_locked)"},
  };
  return cases;
}

const RegistrarCase& CaseOf(std::string_view code) {
  for (const auto& c : RegistrarCases()) {
    if (c.Code == code) return c;
  }
  throw std::logic_error("no case " + std::string(code));
}

class RegistrarProvidersTest : public ::testing::Test {
 protected:

  Running Start(const RegistrarCase& c) { return tabletest::Start(c.Code, clock_, clock_); }

  static Result<std::unique_ptr<DNSProvider>> Make(const RegistrarCase& c, const DNSSettings& settings,
                                                   const BuiltinOptions& options) {
    return tabletest::Make(c.Code, settings, options);
  }



  void SetUp() override {
    // Pauses the APIs ask for between requests pass at once.
    clock_.AutoAdvance(1);
  }

  base::FakeClock clock_{*base::ParseRFC3339("2026-03-01T10:00:00Z")};
};

TEST_F(RegistrarProvidersTest, OurValueComesAndGoesBesideOthers) {
  const auto ctx = base::Context::Background();
  for (const auto& c : RegistrarCases()) {
    SCOPED_TRACE(c.Code);
    auto run = Start(c);
    ASSERT_TRUE(run.Fake);
    run.Fake->Data().Add({"", "example.test", std::string(kName), "TXT", "keep-me", 3600, ""});
    run.Fake->Data().Add({"", "example.test", "www.example.test", "A", "192.0.2.10", 3600, ""});
    const auto before = All(run.Fake->Data());
    auto p = Make(c, run.Settings, run.Options);
    ASSERT_TRUE(p) << p.error().Message();

    auto v = Challenge("Y2hhbGxlbmdlLW9uZQ");
    auto present = (*p)->Present(ctx, v);
    ASSERT_TRUE(present) << present.error().Message();
    EXPECT_EQ(run.Fake->Data().TXT(kName), (std::vector<std::string>{v.Value, "keep-me"}));
    // Presenting again adds no second copy.
    ASSERT_TRUE((*p)->Present(ctx, v));
    if (c.OneRecordPerValue) {
      EXPECT_EQ(run.Fake->Data().TXT(kName).size(), 2u);
    }

    auto clean = (*p)->CleanUp(ctx, v);
    ASSERT_TRUE(clean) << clean.error().Message();
    EXPECT_EQ(All(run.Fake->Data()), before);
    int changes = run.Fake->Data().Changes();
    auto again = (*p)->CleanUp(ctx, v);
    EXPECT_TRUE(again) << again.error().Message();
    EXPECT_EQ(run.Fake->Data().Changes(), changes);
    EXPECT_EQ(All(run.Fake->Data()), before);
  }
}

TEST_F(RegistrarProvidersTest, OurValueAloneAtANewNameLeavesNothingBehind) {
  const auto ctx = base::Context::Background();
  for (const auto& c : RegistrarCases()) {
    SCOPED_TRACE(c.Code);
    auto run = Start(c);
    ASSERT_TRUE(run.Fake);
    auto p = Make(c, run.Settings, run.Options);
    ASSERT_TRUE(p) << p.error().Message();
    auto v = Challenge("b25seS1vbmU");
    ASSERT_TRUE((*p)->Present(ctx, v));
    EXPECT_EQ(run.Fake->Data().TXT(kName), std::vector<std::string>{v.Value});
    auto clean = (*p)->CleanUp(ctx, v);
    ASSERT_TRUE(clean) << clean.error().Message();
    EXPECT_TRUE(run.Fake->Data().Records().empty());
  }
}

TEST_F(RegistrarProvidersTest, RefusedLoginsFailWithoutChangesOrSecrets) {
  for (const auto& c : RegistrarCases()) {
    SCOPED_TRACE(c.Code);
    auto run = Start(c);
    ASSERT_TRUE(run.Fake);
    run.Settings[std::string(c.SecretVar)] = std::string(kWrong);
    auto p = Make(c, run.Settings, run.Options);
    ASSERT_TRUE(p) << p.error().Message();
    int before = run.Fake->Data().Changes();
    for (bool present : {true, false}) {
      auto r = present ? (*p)->Present(base::Context::Background(), Challenge("dmFsdWU"))
                       : (*p)->CleanUp(base::Context::Background(), Challenge("dmFsdWU"));
      ASSERT_FALSE(r);
      const std::string& msg = r.error().Message();
      EXPECT_TRUE(msg.starts_with(std::string(c.Code) + ": ")) << msg;
      EXPECT_NE(msg.find(c.Refusal), std::string::npos) << msg;
      EXPECT_EQ(msg.find(kWrong), std::string::npos) << msg;
    }
    EXPECT_EQ(run.Fake->Data().Changes(), before);
  }
}

TEST_F(RegistrarProvidersTest, RateLimitsServerErrorsFaultsAndGarbageFailClearly) {
  for (const auto& c : RegistrarCases()) {
    const struct {
      std::string_view name;
      int status;
      std::string_view content_type, body, retry_after, shows;
    } kFaults[] = {
        {"rate limit", 429, "application/json", R"({"message":"slow down"})", "30", "retry after 30 s"},
        {"server error", 503, "text/html", "<html><body>Service Unavailable</body></html>", "", "503"},
        {"the API's own failure with 200", 200, c.ContentType, c.ErrorBody, "", c.ErrorShows},
        {"garbage", 200, c.ContentType, "}{ not a document", "", "not a document"},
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
      EXPECT_LE(run.Fake->Requests(), 4);
    }
  }
}

TEST_F(RegistrarProvidersTest, AnExpiredSessionLeadsToOneNewLogin) {
  const auto ctx = base::Context::Background();
  for (const auto& c : RegistrarCases()) {
    if (!c.Sessions) continue;
    SCOPED_TRACE(c.Code);
    auto run = Start(c);
    ASSERT_TRUE(run.Fake);
    auto p = Make(c, run.Settings, run.Options);
    ASSERT_TRUE(p) << p.error().Message();
    auto v = Challenge("ZXhwaXJ5");
    ASSERT_TRUE((*p)->Present(ctx, v));
    EXPECT_EQ(fake::Logins(*run.Fake), 1);
    fake::ExpireSessions(*run.Fake);
    auto clean = (*p)->CleanUp(ctx, v);
    ASSERT_TRUE(clean) << clean.error().Message();
    EXPECT_EQ(fake::Logins(*run.Fake), 2);
    EXPECT_TRUE(run.Fake->Data().TXT(kName).empty());
  }
}

// 300 records of every kind, written in the provider's own spacing, with
// option lines and quoted targets: after our value came and went, the text
// is what it was, byte for byte.
TEST_F(RegistrarProvidersTest, JokerZoneTextComesBackWholeApartFromOurValue) {
  const auto ctx = base::Context::Background();
  const RegistrarCase& joker = CaseOf("joker");
  auto run = Start(joker);
  ASSERT_TRUE(run.Fake);
  std::string text = "$dyndns=no:\n@ MX 10 mail.example.test. 86400 0 0\n";
  for (int i = 0; i < 100; i++) {
    const std::string n = std::to_string(i);
    text += "host" + n + "\tA 0 192.0.2." + std::to_string(i % 250) + " 3600\n";
    text += "@ CAA 0 \"0 issue \\\"ca" + n + ".example\\\"\" 3600 0 0\n";
    // Several strings of one TXT record in one quoted target.
    text += "txt" + n + " TXT 0 \"\\\"v=spf1 include:_spf" + n + ".example.test ~all\\\" \\\"second\\\"\" 300 0 0\r\n";
  }
  text += "_acme-challenge.www TXT 0 keep-me 300";  // no line end at the end
  fake::SetJokerZoneText(*run.Fake, "example.test", text);
  ASSERT_EQ(run.Fake->Data().Records("example.test").size(), 302u);
  auto p = Make(joker, run.Settings, run.Options);
  ASSERT_TRUE(p) << p.error().Message();
  auto v = Challenge("d2hvbGUtem9uZQ");
  auto present = (*p)->Present(ctx, v);
  ASSERT_TRUE(present) << present.error().Message();
  EXPECT_EQ(run.Fake->Data().TXT(kName), (std::vector<std::string>{v.Value, "keep-me"}));
  EXPECT_EQ(run.Fake->Data().Records("example.test").size(), 303u);
  ASSERT_TRUE((*p)->CleanUp(ctx, v));
  // Our line went; the line end added before it stays.
  EXPECT_EQ(fake::JokerZoneText(*run.Fake, "example.test"), text + "\n");
}

// A record list written whole: 300 records of several kinds, TXT with
// several strings among them, come back as they were apart from our value.
TEST_F(RegistrarProvidersTest, WholeListWritesKeepEveryOtherRecord) {
  const auto ctx = base::Context::Background();
  for (std::string_view code : {"versio"}) {
    SCOPED_TRACE(code);
    const auto& c = CaseOf(code);
    auto run = Start(c);
    ASSERT_TRUE(run.Fake);
    auto& store = run.Fake->Data();
    for (int i = 0; i < 100; i++) {
      const std::string n = std::to_string(i);
      store.Add({"", "example.test", "example.test", "MX", "10 mx" + n + ".example.test.", 3600, ""});
      store.Add({"", "example.test", "example.test", "CAA", "0 issue \"ca" + n + ".example\"", 3600, ""});
      store.Add({"", "example.test", "t" + n + ".example.test", "TXT", "\"v=spf1 ~all\" \"part " + n + "\"", 300, ""});
    }
    store.Add({"", "example.test", std::string(kName), "TXT", "keep-me", 300, ""});
    auto with_ttls = [&] {
      std::vector<std::string> out;
      for (const auto& r : store.Records()) out.push_back(r.Name + " " + r.Type + " " + r.Value + " " + std::to_string(r.TTL));
      std::sort(out.begin(), out.end());
      return out;
    };
    const auto before = with_ttls();
    auto p = Make(c, run.Settings, run.Options);
    ASSERT_TRUE(p) << p.error().Message();
    auto v = Challenge("d2hvbGUtbGlzdA");
    auto present = (*p)->Present(ctx, v);
    ASSERT_TRUE(present) << present.error().Message();
    EXPECT_EQ(store.TXT(kName), (std::vector<std::string>{v.Value, "keep-me"}));
    EXPECT_EQ(store.Records().size(), before.size() + 1);
    ASSERT_TRUE((*p)->CleanUp(ctx, v));
    EXPECT_EQ(with_ttls(), before);
  }
}

TEST_F(RegistrarProvidersTest, JokerWritesNoZoneFromAFailedRead) {
  const RegistrarCase& joker = CaseOf("joker");
  auto run = Start(joker);
  ASSERT_TRUE(run.Fake);
  run.Fake->Data().Add({"", "example.test", "www.example.test", "A", "192.0.2.10", 3600, ""});
  run.Fake->SetFaultWhen([](httpd::Request& req) { return req.Path().ends_with("/dns-zone-get"); }, 200,
                         "text/plain", "Status-Code: 0\nResult: ACK\nthis line has no colon\n\n");
  auto p = Make(joker, run.Settings, run.Options);
  ASSERT_TRUE(p);
  const int before = run.Fake->Data().Changes();
  auto r = (*p)->Present(base::Context::Background(), Challenge("dmFsdWU"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("joker: read zone: "), std::string::npos) << r.error().Message();
  EXPECT_EQ(run.Fake->Data().Changes(), before);
}

TEST_F(RegistrarProvidersTest, JSONRPCAnswersForAnotherCallFail) {
  for (std::string_view code : {"njalla"}) {
    SCOPED_TRACE(code);
    const auto& c = CaseOf(code);
    auto run = Start(c);
    ASSERT_TRUE(run.Fake);
    auto p = Make(c, run.Settings, run.Options);
    ASSERT_TRUE(p);
    for (std::string_view body : {R"({"jsonrpc":"2.0","id":"someone-else","result":{"domains":[]}})",
                                  R"({"jsonrpc":"2.0","result":{"domains":[]}})"}) {
      run.Fake->SetFault(200, "application/json", std::string(body));
      auto r = (*p)->Present(base::Context::Background(), Challenge("dmFsdWU"));
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().Message().find("the answer is for another call"), std::string::npos) << r.error().Message();
    }
  }
}

// Where the API takes a secret only in the query string, a failed
// exchange names the URL by scheme and host and shows no secret.
TEST_F(RegistrarProvidersTest, SecretsInQueryStringsStayOutOfErrors) {
  for (std::string_view code : {"epik"}) {
    SCOPED_TRACE(code);
    auto cut = fake::HostileServer::Start(fake::Hostile::CutShort);
    ASSERT_TRUE(cut);
    auto run = Start(CaseOf(code));
    ASSERT_TRUE(run.Fake);
    auto cred = fake::GoodCredential(code, *run.Fake, cut->Root());
    run.Options.BaseURLForTest = cred.Bases;
    auto p = Make(CaseOf(code), cred.Settings, run.Options);
    ASSERT_TRUE(p);
    auto r = (*p)->Present(base::Context::Background(), Challenge("dmFsdWU"));
    ASSERT_FALSE(r);
    const std::string& msg = r.error().Message();
    EXPECT_NE(msg.find(cut->Root()), std::string::npos) << msg;
    EXPECT_EQ(msg.find("SIGNATURE"), std::string::npos) << msg;
    for (const auto& [name, value] : cred.Settings) EXPECT_EQ(msg.find(value), std::string::npos) << msg;
  }
}

// The catalogue gives Loopia a 60 s wait polled every 2400 s, the two
// defaults swapped; the wait is 2400 s, polled every 60 s.
TEST_F(RegistrarProvidersTest, LoopiaWaitsLongerThanItPolls) {
  auto run = Start(CaseOf("loopia"));
  ASSERT_TRUE(run.Fake);
  auto p = Make(CaseOf("loopia"), run.Settings, run.Options);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ((*p)->Timing().Timeout, std::chrono::seconds(2400));
  EXPECT_EQ((*p)->Timing().Interval, std::chrono::seconds(60));
}

TEST(DMAPITest, AnswersAreHeaderLinesThenTheBody) {
  auto a = dmapi::Parse("Auth-SID: abc\r\nStatus-Code: 0\nResult: ACK\n\ncom\nnet\n\nkept: as body\n");
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->Get("auth-sid"), "abc");
  EXPECT_EQ(a->Get("Status-Code"), "0");
  EXPECT_EQ(a->Body, "com\nnet\n\nkept: as body\n");

  const struct {
    std::string_view name;
    std::string text;
    std::string_view shows;
  } kBad[] = {
      {"no Status-Code", "Result: ACK\n\nbody", "no Status-Code"},
      {"a header line without a name", "Status-Code: 0\nnot a header\n\n", "without a field name"},
      {"Latin-1 text", "Status-Code: 0\nStatus-Text: Gr\xfc\xdf" "e\n\n", "not UTF-8"},
      {"an empty answer", "", "no Status-Code"},
  };
  for (const auto& c : kBad) {
    SCOPED_TRACE(c.name);
    auto r = dmapi::Parse(c.text);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find(c.shows), std::string::npos) << r.error().Message();
  }
}

TEST(DMAPITest, ZoneTextChangesOnlyTheTXTLinesAtTheLabel) {
  const std::string zone =
      "$dyndns=no:\n"
      "www A 0 192.0.2.1 86400\n"
      "_acme-challenge TXT 0 \"other value\" 300 0 0\n"
      "_ACME-CHALLENGE  TXT 0 old 300\n"
      "_acme-challenge.www TXT 0 old 300\n";
  EXPECT_EQ(dmapi::TXTAt(zone, "_acme-challenge"), (std::vector<std::string>{"other value", "old"}));
  const struct {
    std::string_view name;
    std::vector<std::string> values;
    std::string want;
  } kCases[] = {
      {"one value added", {"other value", "old", "new"}, zone + "_acme-challenge TXT 0 new 120\n"},
      {"one value removed, the other line kept as written", {"other value"},
       "$dyndns=no:\nwww A 0 192.0.2.1 86400\n_acme-challenge TXT 0 \"other value\" 300 0 0\n"
       "_acme-challenge.www TXT 0 old 300\n"},
      {"a value with blanks and quotes", {"other value", "old", "a \"b\""},
       zone + "_acme-challenge TXT 0 \"a \\\"b\\\"\" 120\n"},
      {"nothing to change", {"other value", "old"}, zone},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dmapi::WithTXTAt(zone, "_acme-challenge", c.values, 120), c.want);
  }
}

// Prague keeps CET in winter and CEST from the last Sunday of March to the
// last Sunday of October, both switches at 01:00 UTC.
TEST(WedosTest, TheHourIsPraguesAcrossBothSwitches) {
  const struct {
    std::string_view name, at;
    int hour;
  } kCases[] = {
      {"winter", "2026-01-15T10:30:00Z", 11},
      {"summer", "2026-07-15T10:30:00Z", 12},
      {"the last second of winter time", "2026-03-29T00:59:59Z", 1},
      {"the first second of summer time", "2026-03-29T01:00:00Z", 3},
      {"the Sunday before the spring switch", "2026-03-22T01:30:00Z", 2},
      {"the last second of summer time", "2026-10-25T00:59:59Z", 2},
      {"the first second of winter time", "2026-10-25T01:00:00Z", 2},
      {"a summer evening past local midnight", "2026-06-30T22:15:00Z", 0},
      {"new year's eve past local midnight", "2026-12-31T23:30:00Z", 0},
      {"another year's switch (last Sunday 2027-03-28)", "2027-03-28T01:00:00Z", 3},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto t = base::ParseRFC3339(c.at);
    ASSERT_TRUE(t);
    EXPECT_EQ(PragueHour(*t), c.hour);
  }
  // The documentation's example: user tester, WAPI password 123456, 11:30 in Prague.
  EXPECT_EQ(WedosAuth("tester", "123456", *base::ParseRFC3339("2026-01-15T10:30:00Z")),
            "ac28237e80e68efa3bfd07f42dca3d41c5986e01");
}

// Each request is signed with the hour of the clock the provider was given,
// not the host's, and not one hour kept from the first request: Present
// before the spring switch, CleanUp after it.
TEST(WedosTest, RequestsAreSignedWithTheGivenClocksHour) {
  base::FakeClock clock{*base::ParseRFC3339("2026-03-29T00:59:00Z")};
  auto run = tabletest::Start("wedos", clock, clock);
  ASSERT_TRUE(run.Fake);
  auto p = tabletest::Make("wedos", run.Settings, run.Options);
  ASSERT_TRUE(p) << p.error().Message();
  auto v = tabletest::Challenge("c3dpdGNo");
  auto present = (*p)->Present(base::Context::Background(), v);
  ASSERT_TRUE(present) << present.error().Message();
  EXPECT_EQ(run.Fake->Data().TXT(tabletest::kName), std::vector<std::string>{v.Value});
  clock.Advance(std::chrono::minutes(2));
  ASSERT_EQ(PragueHour(clock.Now()), 3);
  auto clean = (*p)->CleanUp(base::Context::Background(), v);
  ASSERT_TRUE(clean) << clean.error().Message();
  EXPECT_TRUE(run.Fake->Data().Records().empty());
}

// A client certificate comes with its own key, named as a file or given as
// PEM text; a key of another certificate, or half of the pair, is refused
// when the provider is built.
TEST(RegRuTest, AClientCertificateNeedsItsOwnKey) {
  const auto files = fake::TestClientCertificate();
  auto pem = [](const std::string& path) {
    auto text = base::ReadFile(path, 64u << 10);
    return text ? *text : std::string();
  };
  // The client key under a passphrase, which the provider has no way to ask for.
  auto encrypted = [&] {
    const std::string plain = pem(files.Key);
    ossl::BIOPtr in(BIO_new_mem_buf(plain.data(), static_cast<int>(plain.size())));
    ossl::PKeyPtr key(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
    ossl::BIOPtr out(BIO_new(BIO_s_mem()));
    char pass[] = "passphrase";
    if (!key || !out ||
        PEM_write_bio_PKCS8PrivateKey(out.get(), key.get(), EVP_aes_256_cbc(), pass, sizeof pass - 1, nullptr, nullptr) != 1) {
      return std::string();
    }
    char* data = nullptr;
    long n = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
  }();
  ASSERT_NE(encrypted.find("ENCRYPTED"), std::string::npos);
  const struct {
    std::string_view name;
    std::optional<std::string> cert, key;
    std::string_view refusal;  // empty: built
  } kCases[] = {
      {"files of one pair", files.Cert, files.Key, ""},
      {"PEM text of one pair", pem(files.Cert), pem(files.Key), ""},
      {"another client's key", files.Cert, files.ForeignKey, "does not belong to the certificate"},
      {"a key where the certificate goes", files.Key, files.Key, "no readable PEM certificate"},
      {"a key under a passphrase", files.Cert, encrypted, "no readable unencrypted PEM private key"},
      {"a certificate without key", files.Cert, std::nullopt, "needs its key in REGRU_TLS_KEY"},
      {"a key without certificate", std::nullopt, files.Key, "needs its certificate in REGRU_TLS_CERT"},
      {"a missing file", "/nonexistent/client.pem", files.Key, "REGRU_TLS_CERT"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    DNSSettings settings = {{"REGRU_USERNAME", "regru-user"}, {"REGRU_PASSWORD", "good-regru"}};
    if (c.cert) settings["REGRU_TLS_CERT"] = *c.cert;
    if (c.key) settings["REGRU_TLS_KEY"] = *c.key;
    auto p = tabletest::Make("regru", settings, {});
    if (c.refusal.empty()) {
      EXPECT_TRUE(p) << p.error().Message();
      continue;
    }
    ASSERT_FALSE(p);
    EXPECT_NE(p.error().Message().find(c.refusal), std::string::npos) << p.error().Message();
    EXPECT_EQ(p.error().Message().find("PRIVATE KEY"), std::string::npos) << p.error().Message();
  }
}

// Over TLS, an API given a client certificate presents it; one without
// presents none (the server lets both in and notes what came).
TEST(RegRuTest, TheClientCertificateReachesTheServer) {
  base::FakeClock clock{*base::ParseRFC3339("2026-03-01T10:00:00Z")};
  const auto files = fake::TestClientCertificate();
  auto cert = base::ReadFile(files.Cert);
  auto key = base::ReadFile(files.Key);
  auto ca = base::ReadFile(fake::TestCAFile());
  ASSERT_TRUE(cert && key && ca);
  for (bool with_certificate : {false, true}) {
    SCOPED_TRACE(with_certificate ? "with a certificate" : "without");
    auto f = fake::Server::Start("regru", clock);
    ASSERT_TRUE(f);
    auto tls = fake::ServeTLSAskingForClientCertificates(*f);
    ASSERT_TRUE(tls) << tls.error().Message();
    API api("regru", std::chrono::seconds(10));
    api.SetTLS(*ca, false);
    if (with_certificate) api.SetClientCertificate(*cert, *key);
    httpc::Request req{.Method = "POST", .URL = "https://" + f->Material("tls_addr") + "/api/regru2/service/get_list"};
    req.Header.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    req.Body = FormBody({{"input_format", "json"},
                         {"input_data", R"({"username":"regru-user","password":"good-regru","servtype":"domain"})"}});
    auto res = api.JSON(base::Context::Background(), "find zone", std::move(req));
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(StringAt(*res, "result"), "success");
    EXPECT_EQ(f->Material("client_cert"), with_certificate ? "seen" : "");
  }
}

}  // namespace
}  // namespace quorvane::acme::providers

// More registrar and hosting APIs: a name's records written whole, and
// two-factor logins.
namespace quorvane::acme::providers {
namespace {

// APIs that write every record of a name at once: the name's records of
// other types, and TXT values of several strings, come back as they were.
TEST_F(RegistrarProvidersTest, WholeNameWritesKeepTheNamesOtherRecords) {
  const auto ctx = base::Context::Background();
  for (std::string_view code : {"beget"}) {
    SCOPED_TRACE(code);
    const auto& c = CaseOf(code);
    auto run = Start(c);
    ASSERT_TRUE(run.Fake);
    auto& store = run.Fake->Data();
    const std::string name(kName);
    store.Add({"", "example.test", name, "A", "192.0.2.10", 600, "0"});
    store.Add({"", "example.test", name, "MX", "mx1.example.test", 600, "10"});
    store.Add({"", "example.test", name, "CAA", "0 issue \"ca.example\"", 600, "0"});
    store.Add({"", "example.test", name, "TXT", "\"v=spf1 ~all\" \"second part\"", 600, "10"});
    store.Add({"", "example.test", "www.example.test", "A", "192.0.2.11", 600, "0"});
    auto with_extra = [&] {
      std::vector<std::string> out;
      for (const auto& r : store.Records()) out.push_back(r.Name + " " + r.Type + " " + r.Value + " " + r.Extra);
      std::sort(out.begin(), out.end());
      return out;
    };
    const auto before = with_extra();
    auto p = Make(c, run.Settings, run.Options);
    ASSERT_TRUE(p) << p.error().Message();
    auto v = Challenge("d2hvbGUtbmFtZQ");
    auto present = (*p)->Present(ctx, v);
    ASSERT_TRUE(present) << present.error().Message();
    EXPECT_EQ(store.TXT(kName), (std::vector<std::string>{"\"v=spf1 ~all\" \"second part\"", v.Value}));
    auto clean = (*p)->CleanUp(ctx, v);
    ASSERT_TRUE(clean) << clean.error().Message();
    EXPECT_EQ(with_extra(), before);
  }
}

// A two-factor code made in the last second of its 30-second window still
// logs in when the provider's clock has moved on to the next window; one
// two windows old does not.
TEST_F(RegistrarProvidersTest, GigahostTwoFactorCodesAtTheWindowEdge) {
  const std::string secret = "JBSWY3DPEHPK3PXP";
  const struct {
    std::string_view name;
    std::string_view provider_time, fake_time;
    bool accepted;
  } kCases[] = {
      {"same window", "2026-03-01T10:00:10Z", "2026-03-01T10:00:20Z", true},
      {"made at :29, checked at :30", "2026-03-01T10:00:29Z", "2026-03-01T10:00:30Z", true},
      {"two windows old", "2026-03-01T10:00:29Z", "2026-03-01T10:01:00Z", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    base::FakeClock provider_clock{*base::ParseRFC3339(c.provider_time)};
    base::FakeClock fake_clock{*base::ParseRFC3339(c.fake_time)};
    auto run = tabletest::Start("gigahostno", fake_clock, provider_clock);
    ASSERT_TRUE(run.Fake);
    run.Fake->SetMaterial("totp_secret", secret);
    run.Settings["GIGAHOSTNO_SECRET"] = secret;
    auto p = tabletest::Make("gigahostno", run.Settings, run.Options);
    ASSERT_TRUE(p) << p.error().Message();
    auto r = (*p)->Present(base::Context::Background(), Challenge("dG90cA"));
    EXPECT_EQ(static_cast<bool>(r), c.accepted) << (r ? "" : r.error().Message());
    if (!c.accepted) {
      EXPECT_NE(r.error().Message().find("Invalid two-factor code"), std::string::npos);
    }
  }
  DNSSettings bad = {{"GIGAHOSTNO_USERNAME", "u"}, {"GIGAHOSTNO_PASSWORD", "p"}, {"GIGAHOSTNO_SECRET", "not base32!"}};
  auto made = tabletest::Make("gigahostno", bad, BuiltinOptions{});
  ASSERT_FALSE(made);
  EXPECT_NE(made.error().Message().find("GIGAHOSTNO_SECRET"), std::string::npos);
}

// A write of a name's whole record set from a read that did not come back
// whole would drop the records it missed: nothing is written.
TEST_F(RegistrarProvidersTest, WholeNameWritesNeedACompleteRead) {
  for (std::string_view code : {"beget"}) {
    SCOPED_TRACE(code);
    const auto& c = CaseOf(code);
    auto run = Start(c);
    ASSERT_TRUE(run.Fake);
    run.Fake->Data().Add({"", "example.test", std::string(kName), "A", "192.0.2.10", 600, "0"});
    run.Fake->SetFaultWhen([](httpd::Request& req) { return req.Path().ends_with("/getData"); }, 200, "application/json",
                           R"({"status":"success","answer":{"status":"success","result":{"fqdn":"x","set_type":1,)"
                           R"("records":{"A":[{"value":["192.0.2.10"],"priority":0}],"TXT":[]}}}})");
    auto p = Make(c, run.Settings, run.Options);
    ASSERT_TRUE(p);
    const int before = run.Fake->Data().Changes();
    auto r = (*p)->Present(base::Context::Background(), Challenge("dmFsdWU"));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find("read records"), std::string::npos) << r.error().Message();
    EXPECT_EQ(run.Fake->Data().Changes(), before);
  }
}

}  // namespace
}  // namespace quorvane::acme::providers
