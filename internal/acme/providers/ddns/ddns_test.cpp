// The dynamic-DNS update URLs and query-string APIs, each against a
// loopback fake: our value set (beside another where the service keeps
// several), removed alone, refused credentials, rate limits, server
// errors, stand-in web pages and garbage; and the name:value lists that
// several of them take as credential.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "acme/providers/dyndns.h"
#include "acme/providers/fakes_testing.h"
#include "acme/providers/providers.h"
#include "acme/providers/table_testing.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "dns/dns.h"

namespace quorvane::acme::providers {
namespace {

using tabletest::kName;
using tabletest::kWrong;

struct DDNSCase {
  std::string_view Code;
  // The variable whose value makes the credential wrong, and that value.
  std::string_view SecretVar;
  std::string_view WrongValue;
  // What the error of a refused credential shows (the service's own word or text).
  std::string_view Refusal;
  // The service keeps one value per name; its default time between authorisations.
  bool OneValue = false;
  int Sequence = 0;
  // What the name holds after clean-up besides another's value.
  std::vector<std::string> Left = {};
  // A whole plain-text success answer; empty for JSON and XML APIs.
  std::string_view Success = "";
};

const std::vector<DDNSCase>& DDNSCases() {
  static const std::vector<DDNSCase> cases = {
      {.Code = "axelname", .SecretVar = "AXELNAME_TOKEN", .WrongValue = kWrong, .Refusal = "Invalid token"},
      {.Code = "bookmyname", .SecretVar = "BOOKMYNAME_PASSWORD", .WrongValue = kWrong, .Refusal = "badauth",
       .Success = "good: update done"},
      {.Code = "cloudns", .SecretVar = "CLOUDNS_AUTH_PASSWORD", .WrongValue = kWrong, .Refusal = "Invalid authentication"},
      {.Code = "ddnss", .SecretVar = "DDNSS_KEY", .WrongValue = kWrong, .Refusal = "badauth", .OneValue = true,
       .Sequence = 60, .Success = "Updated 1 hostname."},
      {.Code = "dnsexit", .SecretVar = "DNSEXIT_API_KEY", .WrongValue = kWrong, .Refusal = "API Key Authentication Error"},
      {.Code = "dnshomede", .SecretVar = "DNSHOMEDE_CREDENTIALS", .WrongValue = "www.example.test:wrong-secret-value",
       .Refusal = "badauth", .OneValue = true, .Sequence = 120, .Success = "successfully added"},
      {.Code = "dode", .SecretVar = "DODE_TOKEN", .WrongValue = kWrong, .Refusal = "Invalid token", .OneValue = true,
       .Sequence = 60},
      {.Code = "dreamhost", .SecretVar = "DREAMHOST_API_KEY", .WrongValue = kWrong, .Refusal = "invalid_api_key"},
      {.Code = "duckdns", .SecretVar = "DUCKDNS_TOKEN", .WrongValue = kWrong, .Refusal = "KO", .OneValue = true,
       .Sequence = 60, .Success = "OK"},
      {.Code = "dyndnsfree", .SecretVar = "DYNDNSFREE_PASSWORD", .WrongValue = kWrong,
       .Refusal = "authentication failed", .OneValue = true, .Sequence = 60, .Success = "success"},
      {.Code = "dynu", .SecretVar = "DYNU_API_KEY", .WrongValue = kWrong, .Refusal = "Invalid credentials"},
      {.Code = "freemyip", .SecretVar = "FREEMYIP_TOKEN", .WrongValue = kWrong, .Refusal = "token invalid",
       .OneValue = true, .Sequence = 60, .Success = "OK"},
      {.Code = "hurricane", .SecretVar = "HURRICANE_TOKENS",
       .WrongValue = "_acme-challenge.www.example.test:wrong-secret-value", .Refusal = "badauth", .OneValue = true,
       .Sequence = 60, .Left = {"-"}, .Success = "good"},
      {.Code = "internetbs", .SecretVar = "INTERNET_BS_PASSWORD", .WrongValue = kWrong,
       .Refusal = "Invalid API key and/or Password"},
      {.Code = "ipv64", .SecretVar = "IPV64_API_KEY", .WrongValue = kWrong, .Refusal = "Unauthorized"},
      {.Code = "myaddr", .SecretVar = "MYADDR_PRIVATE_KEYS_MAPPING", .WrongValue = "www.example.test:wrong-secret-value",
       .Refusal = "invalid key", .OneValue = true, .Sequence = 2, .Success = "OK"},
      {.Code = "mydnsjp", .SecretVar = "MYDNSJP_PASSWORD", .WrongValue = kWrong, .Refusal = "login failed",
       .Success = "OK"},
      {.Code = "namesilo", .SecretVar = "NAMESILO_API_KEY", .WrongValue = kWrong, .Refusal = "Invalid API Key"},
      {.Code = "rimuhosting", .SecretVar = "RIMUHOSTING_API_KEY", .WrongValue = kWrong, .Refusal = "Invalid api key"},
      {.Code = "selfhostde", .SecretVar = "SELFHOSTDE_PASSWORD", .WrongValue = kWrong, .Refusal = "badauth",
       .OneValue = true, .Left = {"-"}, .Success = "OK"},
      {.Code = "sonic", .SecretVar = "SONIC_API_KEY", .WrongValue = kWrong, .Refusal = "Invalid API key",
       .OneValue = true, .Sequence = 60},
      {.Code = "syse", .SecretVar = "SYSE_CREDENTIALS", .WrongValue = "example.test:wrong-secret-value",
       .Refusal = "Invalid zone or password"},
      {.Code = "todaynic", .SecretVar = "TODAYNIC_API_KEY", .WrongValue = kWrong, .Refusal = "Authentication failed"},
      {.Code = "zoneedit", .SecretVar = "ZONEEDIT_AUTH_TOKEN", .WrongValue = kWrong, .Refusal = "Authentication failed"},
      {.Code = "zonomi", .SecretVar = "ZONOMI_API_KEY", .WrongValue = kWrong, .Refusal = "Invalid api key"},
  };
  return cases;
}

const DDNSCase& CaseOf(std::string_view code) {
  return *std::find_if(DDNSCases().begin(), DDNSCases().end(), [&](const auto& x) { return x.Code == code; });
}

class DDNSProvidersTest : public ::testing::Test {
 protected:
  using Running = tabletest::Running;

  Running Start(const DDNSCase& c) { return tabletest::Start(c.Code, clock_, clock_); }

  static Result<std::unique_ptr<DNSProvider>> Make(std::string_view code, const DNSSettings& settings,
                                                   const BuiltinOptions& options) {
    return tabletest::Make(code, settings, options);
  }

  // The fake and the provider for c with its good credential.
  Running StartWithProvider(const DDNSCase& c, std::unique_ptr<DNSProvider>& provider) {
    Running run = Start(c);
    if (!run.Fake) return run;
    auto made = Make(c.Code, run.Settings, run.Options);
    if (!made) {
      ADD_FAILURE() << made.error().Message();
      return run;
    }
    provider = std::move(*made);
    return run;
  }

  static Result<void> PresentOrCleanUp(DNSProvider& p, bool present, const DNSChallenge& ch) {
    return present ? p.Present(base::Context::Background(), ch) : p.CleanUp(base::Context::Background(), ch);
  }

  static DNSChallenge Challenge(std::string value, std::string_view fqdn = kName) {
    return DNSChallenge{.Domain = "www.example.test", .Token = "t", .KeyAuth = "t.k",
                        .FQDN = std::string(fqdn) + ".", .Value = std::move(value), .DNS = nullptr};
  }

  static std::vector<std::string> With(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    std::sort(a.begin(), a.end());
    return a;
  }

  base::FakeClock clock_{*base::ParseRFC3339("2026-03-01T10:00:00Z")};
};

TEST_F(DDNSProvidersTest, SetsAndRemovesOnlyOurValue) {
  const auto ctx = base::Context::Background();
  for (const auto& c : DDNSCases()) {
    SCOPED_TRACE(c.Code);
    std::unique_ptr<DNSProvider> p;
    auto run = StartWithProvider(c, p);
    ASSERT_TRUE(p);
    std::vector<std::string> kept;
    if (!c.OneValue) {
      run.Fake->Data().Add({"", "example.test", std::string(kName), "TXT", "keep-me", 3600, ""});
      kept = {"keep-me"};
    }

    auto v = Challenge("Y2hhbGxlbmdlLW9uZQ");
    auto present = p->Present(ctx, v);
    ASSERT_TRUE(present) << present.error().Message();
    EXPECT_EQ(run.Fake->Data().TXT(kName), With(kept, {v.Value}));

    auto clean = p->CleanUp(ctx, v);
    ASSERT_TRUE(clean) << clean.error().Message();
    EXPECT_EQ(run.Fake->Data().TXT(kName), With(kept, c.Left));
    // Removing what is gone already is no failure and takes nothing else.
    auto again = p->CleanUp(ctx, v);
    EXPECT_TRUE(again) << again.error().Message();
    EXPECT_EQ(run.Fake->Data().TXT(kName), With(kept, c.Left));
  }
}

TEST_F(DDNSProvidersTest, ValuesReachTheServiceExactlyAsGiven) {
  const auto ctx = base::Context::Background();
  for (const auto& c : DDNSCases()) {
    SCOPED_TRACE(c.Code);
    std::unique_ptr<DNSProvider> p;
    auto run = StartWithProvider(c, p);
    ASSERT_TRUE(p);
    auto v = Challenge("a&b=c#d+e f%20g\xC3\xBC");
    auto present = p->Present(ctx, v);
    ASSERT_TRUE(present) << present.error().Message();
    EXPECT_EQ(run.Fake->Data().TXT(kName), std::vector<std::string>{v.Value});
    ASSERT_TRUE(p->CleanUp(ctx, v));
    EXPECT_EQ(run.Fake->Data().TXT(kName), c.Left);
  }
}

TEST_F(DDNSProvidersTest, OneValueServicesSolveOneAuthorisationAtATime) {
  for (const auto& c : DDNSCases()) {
    SCOPED_TRACE(c.Code);
    std::unique_ptr<DNSProvider> p;
    auto run = StartWithProvider(c, p);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Timing().Sequence, std::chrono::seconds(c.Sequence));
    // Where the catalogue has the variable, it sets the time instead.
    std::string variable = base::ToUpperASCII(c.Code) + "_SEQUENCE_INTERVAL";
    auto p_info = dns::Get(c.Code);
    ASSERT_TRUE(p_info);
    if (std::none_of(p_info->Fields.begin(), p_info->Fields.end(), [&](const auto& f) { return f.EnvVar == variable; })) {
      continue;
    }
    run.Settings[variable] = "7";
    auto overridden = Make(c.Code, run.Settings, run.Options);
    ASSERT_TRUE(overridden) << overridden.error().Message();
    EXPECT_EQ((*overridden)->Timing().Sequence, std::chrono::seconds(7));
  }
}

TEST_F(DDNSProvidersTest, RefusedCredentialsFailWithoutChangesOrSecrets) {
  for (const auto& c : DDNSCases()) {
    SCOPED_TRACE(c.Code);
    auto run = Start(c);
    ASSERT_TRUE(run.Fake);
    run.Settings[std::string(c.SecretVar)] = std::string(c.WrongValue);
    auto p = Make(c.Code, run.Settings, run.Options);
    ASSERT_TRUE(p) << p.error().Message();
    int before = run.Fake->Data().Changes();
    for (bool present : {true, false}) {
      auto r = PresentOrCleanUp(**p, present, Challenge("dmFsdWU"));
      ASSERT_FALSE(r);
      const std::string& msg = r.error().Message();
      EXPECT_NE(msg.find(c.Refusal), std::string::npos) << msg;
      EXPECT_NE(msg.find(std::string(c.Code) + ": "), std::string::npos) << msg;
      EXPECT_EQ(msg.find(kWrong), std::string::npos) << msg;
      for (const auto& [name, value] : run.Settings) {
        if (SecretVariable(name)) {
          EXPECT_EQ(msg.find(value), std::string::npos) << name << ": " << msg;
        }
      }
    }
    EXPECT_EQ(run.Fake->Data().Changes(), before);
  }
}

// A loopback port bound but never listening: a connection to it is
// refused, and no other test's server can take the port up meanwhile, as
// it could a port a stopped fake gave back.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), n) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~RefusingPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int Port() const { return port_; }
  std::string Root() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Most of these services take the credential in the address: an error of
// the transport names it by scheme and host alone.
TEST_F(DDNSProvidersTest, UnreachableServiceErrorsShowNoSecret) {
  RefusingPort closed;
  ASSERT_NE(closed.Port(), 0);
  for (const auto& c : DDNSCases()) {
    SCOPED_TRACE(c.Code);
    auto run = Start(c);
    ASSERT_TRUE(run.Fake);
    auto cred = fake::GoodCredential(c.Code, *run.Fake, closed.Root());
    run.Fake.reset();
    run.Options.BaseURLForTest = cred.Bases;
    auto made = Make(c.Code, cred.Settings, run.Options);
    ASSERT_TRUE(made) << made.error().Message();
    std::unique_ptr<DNSProvider> p = std::move(*made);
    for (bool present : {true, false}) {
      auto r = PresentOrCleanUp(*p, present, Challenge("dmFsdWU"));
      ASSERT_FALSE(r);
      const std::string& msg = r.error().Message();
      EXPECT_NE(msg.find(std::string(c.Code) + ": "), std::string::npos) << msg;
      EXPECT_NE(msg.find("127.0.0.1"), std::string::npos) << msg;
      EXPECT_EQ(msg.find("good-"), std::string::npos) << msg;
    }
  }
}

TEST_F(DDNSProvidersTest, BadAnswersFailClearly) {
  const struct {
    std::string_view name;
    int status;
    std::string_view content_type, body, retry_after, shows;
  } kFaults[] = {
      {"rate limit", 429, "text/plain", "slow down", "30", "429"},
      {"server error", 503, "text/html", "<html><body>Service Unavailable</body></html>", "", "503"},
      {"redirect to a sign-in page", 302, "text/html", "<html><body>Sign in</body></html>", "", "302"},
      {"sign-in page with 200", 200, "text/html; charset=utf-8", "<!DOCTYPE html><html><body>Sign in</body></html>",
       "", "web page"},
      {"garbage", 200, "application/octet-stream", "}{ not a document", "", "not a document"},
      {"garbage labelled as a web page", 200, "text/html", "}{ not a document", "", "not a document"},
  };
  for (const auto& c : DDNSCases()) {
    std::vector<std::pair<std::string, std::string>> plain;
    if (!c.Success.empty()) {
      std::string many;
      while (many.size() < (1u << 20)) many += std::string(c.Success) + "\n";
      plain = {{"a MiB of success words", many}, {"success word and garbage", std::string(c.Success) + " }{garbage"}};
    }
    for (const auto& f : kFaults) {
      SCOPED_TRACE(std::string(c.Code) + ": " + std::string(f.name));
      std::unique_ptr<DNSProvider> p;
      auto run = StartWithProvider(c, p);
      ASSERT_TRUE(p);
      run.Fake->SetFault(f.status, std::string(f.content_type), std::string(f.body), std::string(f.retry_after));
      auto r = p->Present(base::Context::Background(), Challenge("dmFsdWU"));
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().Message().find(f.shows), std::string::npos) << r.error().Message();
      EXPECT_NE(r.error().Message().find(std::string(c.Code) + ": "), std::string::npos) << r.error().Message();
      EXPECT_LE(run.Fake->Requests(), 2);
    }
    for (const auto& [name, body] : plain) {
      SCOPED_TRACE(std::string(c.Code) + ": " + name);
      std::unique_ptr<DNSProvider> p;
      auto run = StartWithProvider(c, p);
      ASSERT_TRUE(p);
      run.Fake->SetFault(200, "text/plain", body);
      auto r = p->Present(base::Context::Background(), Challenge("dmFsdWU"));
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().Message().find("unexpected answer"), std::string::npos) << r.error().Message();
      EXPECT_LT(r.error().Message().size(), 600u);
    }
  }
}

TEST_F(DDNSProvidersTest, OneWordAnswersLabelledAsWebPagesStillCount) {
  for (const auto& c : DDNSCases()) {
    if (c.Success.empty()) continue;
    SCOPED_TRACE(c.Code);
    std::unique_ptr<DNSProvider> p;
    auto run = StartWithProvider(c, p);
    ASSERT_TRUE(p);
    run.Fake->SetFault(200, "text/html; charset=utf-8", std::string(c.Success) + "\r\n");
    auto r = p->Present(base::Context::Background(), Challenge("dmFsdWU"));
    EXPECT_TRUE(r) << r.error().Message();
  }
}

TEST_F(DDNSProvidersTest, ClouDNSRoundsTheTTLUpToAnAllowedOne) {
  const struct {
    std::string_view name, ttl;
    int want;
  } kTTLs[] = {
      {"allowed", "300", 300}, {"just above one", "301", 900}, {"below the least", "1", 60},
      {"above the greatest", "99999999", 2419200},
  };
  const auto& c = CaseOf("cloudns");
  for (const auto& t : kTTLs) {
    SCOPED_TRACE(t.name);
    auto run = Start(c);
    run.Settings["CLOUDNS_TTL"] = std::string(t.ttl);
    auto p = Make(c.Code, run.Settings, run.Options);
    ASSERT_TRUE(p);
    auto r = (*p)->Present(base::Context::Background(), Challenge("dmFsdWU"));
    ASSERT_TRUE(r) << r.error().Message();
    auto recs = run.Fake->Data().At(kName, "TXT");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].TTL, t.want);
  }
}

TEST_F(DDNSProvidersTest, ClouDNSSubUserSignsIn) {
  const auto& c = CaseOf("cloudns");
  auto run = Start(c);
  run.Settings.erase("CLOUDNS_AUTH_ID");
  run.Settings["CLOUDNS_SUB_AUTH_ID"] = "cloudns-sub";
  auto p = Make(c.Code, run.Settings, run.Options);
  ASSERT_TRUE(p) << p.error().Message();
  auto r = (*p)->Present(base::Context::Background(), Challenge("dmFsdWU"));
  ASSERT_TRUE(r) << r.error().Message();
  run.Settings.erase("CLOUDNS_SUB_AUTH_ID");
  auto missing = Make(c.Code, run.Settings, run.Options);
  ASSERT_FALSE(missing);
}

TEST_F(DDNSProvidersTest, DNSHomeDeWaitsLongerThanItPolls) {
  const auto& c = CaseOf("dnshomede");
  std::unique_ptr<DNSProvider> p;
  auto run = StartWithProvider(c, p);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Timing().Timeout, std::chrono::seconds(1200));
  EXPECT_EQ(p->Timing().Interval, std::chrono::seconds(2));
}

TEST_F(DDNSProvidersTest, HurricaneNeedsAKeyForTheRecord) {
  const auto& c = CaseOf("hurricane");
  std::unique_ptr<DNSProvider> p;
  auto run = StartWithProvider(c, p);
  ASSERT_TRUE(p);
  int before = run.Fake->Requests();
  auto r = p->Present(base::Context::Background(), Challenge("dmFsdWU", "_acme-challenge.other.test"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("HURRICANE_TOKENS has no key for _acme-challenge.other.test"), std::string::npos)
      << r.error().Message();
  EXPECT_EQ(run.Fake->Requests(), before);
}

TEST_F(DDNSProvidersTest, SelfHostHoldsADomainAndItsWildcardInTwoRecords) {
  const auto& c = CaseOf("selfhostde");
  std::unique_ptr<DNSProvider> p;
  auto run = StartWithProvider(c, p);
  ASSERT_TRUE(p);
  const auto ctx = base::Context::Background();
  const std::string apex = "_acme-challenge.example.test";
  auto first = Challenge("Zmlyc3Q", apex);
  auto second = Challenge("c2Vjb25k", apex);
  ASSERT_TRUE(p->Present(ctx, first));
  ASSERT_TRUE(p->Present(ctx, second));
  EXPECT_EQ(run.Fake->Data().TXT(apex), (std::vector<std::string>{"Zmlyc3Q", "c2Vjb25k"}));
  // Both record IDs are taken: a third value fails before anything is sent.
  int before = run.Fake->Requests();
  auto third = p->Present(ctx, Challenge("dGhpcmQ", apex));
  ASSERT_FALSE(third);
  EXPECT_NE(third.error().Message().find("every record ID of example.test holds another challenge"), std::string::npos)
      << third.error().Message();
  EXPECT_EQ(run.Fake->Requests(), before);
  ASSERT_TRUE(p->CleanUp(ctx, first));
  EXPECT_EQ(run.Fake->Data().TXT(apex), (std::vector<std::string>{"-", "c2Vjb25k"}));
  ASSERT_TRUE(p->CleanUp(ctx, second));
  EXPECT_EQ(run.Fake->Data().TXT(apex), (std::vector<std::string>{"-", "-"}));
}

TEST_F(DDNSProvidersTest, BadListsFailConstructionNamingTheEntryNotItsSecret) {
  const struct {
    std::string_view code, variable;
  } kLists[] = {
      {"dnshomede", "DNSHOMEDE_CREDENTIALS"}, {"hurricane", "HURRICANE_TOKENS"},
      {"myaddr", "MYADDR_PRIVATE_KEYS_MAPPING"}, {"selfhostde", "SELFHOSTDE_RECORDS_MAPPING"},
      {"syse", "SYSE_CREDENTIALS"},
  };
  for (const auto& l : kLists) {
    SCOPED_TRACE(l.code);
    const auto& c = CaseOf(l.code);
    auto run = Start(c);
    run.Settings[std::string(l.variable)] = "example.test:first-secret-1,second-secret-2";
    auto p = Make(l.code, run.Settings, run.Options);
    ASSERT_FALSE(p);
    const std::string& msg = p.error().Message();
    EXPECT_NE(msg.find(std::string(l.variable) + ": entry 2: no colon"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("secret-"), std::string::npos) << msg;
    EXPECT_EQ(run.Fake->Requests(), 0);
  }
}

TEST(NamedListTest, ParsesChecksAndChooses) {
  std::string many;
  for (int i = 0; i < 10000; i++) many += (i ? "," : "") + std::string("host") + std::to_string(i) + ".example.test:v" + std::to_string(i);
  const struct {
    std::string_view name;
    std::string text;
    EntryValues shape;
    std::string error;  // empty: parses
    std::size_t count = 0;
  } kLists[] = {
      {"good", "example.test:pw1,example.org:pw2", EntryValues::One, "", 2},
      {"spaces", " example.test : pw1 ,\texample.org:pw2 ", EntryValues::One, "", 2},
      {"upper case and trailing dot", "Example.TEST.:pw1", EntryValues::One, "", 1},
      {"a password with colons", "example.test:a:b:c", EntryValues::One, "", 1},
      {"two record IDs", "example.test:12:34,example.org:56", EntryValues::OneOrTwo, "", 2},
      {"three record IDs", "example.test:12:34:56", EntryValues::OneOrTwo, "VAR: entry 1: more than two values"},
      {"duplicate", "example.test:pw1,EXAMPLE.test.:pw-secret", EntryValues::One,
       "VAR: entry 2: the name example.test is given twice (first in entry 1)"},
      {"empty value", "example.test:pw1,example.org: ", EntryValues::One, "VAR: entry 2: the value is empty"},
      {"empty ID", "example.test:12:", EntryValues::OneOrTwo, "VAR: entry 1: the value is empty"},
      {"empty name", ":pw-secret", EntryValues::One, "VAR: entry 1: the name is empty"},
      {"missing colon", "example.test:pw1,pw-secret", EntryValues::One, "VAR: entry 2: no colon between name and value"},
      {"trailing comma", "example.test:pw1,", EntryValues::One, "VAR: entry 2: no colon between name and value"},
      {"ten thousand entries", many, EntryValues::One, "", 10000},
  };
  for (const auto& c : kLists) {
    SCOPED_TRACE(c.name);
    auto r = ParseNamedList("VAR", c.text, c.shape);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.error);
      EXPECT_EQ(r.error().Message().find("pw-secret"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->size(), c.count);
  }
  auto spaced = ParseNamedList("VAR", " Example.TEST. : pw1 ", EntryValues::One);
  ASSERT_TRUE(spaced);
  EXPECT_EQ((*spaced)[0].Name, "example.test");
  EXPECT_EQ((*spaced)[0].Values, std::vector<std::string>{"pw1"});
  auto ids = ParseNamedList("VAR", "example.test:12:34", EntryValues::OneOrTwo);
  ASSERT_TRUE(ids);
  EXPECT_EQ((*ids)[0].Values, (std::vector<std::string>{"12", "34"}));

  auto nested = ParseNamedList("VAR", "example.test:outer,www.example.test:inner,xample.test:wrong", EntryValues::One);
  ASSERT_TRUE(nested);
  const struct {
    std::string_view fqdn, want;  // empty: no entry
  } kChoices[] = {
      {"_acme-challenge.www.example.test.", "inner"},
      {"_acme-challenge.example.test", "outer"},
      {"_acme-challenge.mail.example.test", "outer"},
      {"WWW.Example.Test", "inner"},
      {"_acme-challenge.example.org", ""},
      {"test", ""},
  };
  for (const auto& c : kChoices) {
    SCOPED_TRACE(c.fqdn);
    const NamedEntry* e = EntryFor(*nested, c.fqdn);
    if (c.want.empty()) {
      EXPECT_EQ(e, nullptr);
    } else {
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->Values[0], c.want);
    }
  }
}

}  // namespace
}  // namespace quorvane::acme::providers
