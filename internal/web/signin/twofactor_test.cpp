// The second factor: the replay guard, the set-up, enable and switch-off
// handlers, the sign-in step and the command-line reset, through the route
// table over a real database on a fake clock.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "auth/totp.h"
#include "base/base64.h"
#include "base/clock.h"
#include "base/timefmt.h"
#include "html/testing.h"
#include "httpd/exchange_testing.h"
#include "logging/logging.h"
#include "store/audit_repo.h"
#include "store/store_testing.h"
#include "web/core/core.h"
#include "web/signin/signin.h"
#include "web/signin/signin_testing.h"
#include "web/signin/twofactor_reset.h"
#include "web/testing.h"

namespace quorvane::web {

namespace {

using testing::TestServer;
using testing::TestServerOptions;

// RFC 6238's SHA-1 key "12345678901234567890" in base32.
constexpr std::string_view kRFCSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
constexpr std::string_view kOtherSecret = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";
constexpr std::int64_t kStart = 1'800'000'000;  // a multiple of 30

// An administrator "admin" with the password "right", a cipher, a fake
// clock at kStart and a log to read back.
struct TwoFactorFixture {
  TwoFactorFixture()
      : t(TestServerOptions{.Adjust = [this](ServerOptions& o) {
          o.auth.LocalAdminHash = "h:right";
          o.cipher = &cipher;
          o.logger = logging::New("info", "text", log);
        }}) {
    t.server().signIn().SetPasswordCheckForTest(testing::FakePasswordCheck(nullptr));
    t.server().signIn().SetClockForTest(clock);
    admin = t.Session("admin", "admin");
  }

  httpd::TestResult Post(std::string target, std::string body, const testing::TestSession& s,
                         std::string hx_target = "") {
    httpd::TestRequest req{.Method = "POST", .Target = std::move(target),
                           .Body = std::move(body) + "&csrf_token=" + s.CSRF, .RemoteAddr = "192.0.2.10:40000"};
    req.Header.Set("Host", "q.example");
    req.Header.Set("Accept-Language", "en");
    req.Header.Set("Content-Type", "application/x-www-form-urlencoded");
    req.Header.Set("Cookie", t.CookieName() + "=" + s.Token);
    if (!hx_target.empty()) req.Header.Set("HX-Target", hx_target);
    return httpd::ServeForTest(t.Handler(), std::move(req));
  }
  httpd::TestResult Get(std::string target, const testing::TestSession& s, std::string hx_target = "") {
    httpd::TestRequest req{.Target = std::move(target), .RemoteAddr = "192.0.2.10:40000"};
    req.Header.Set("Host", "q.example");
    req.Header.Set("Accept-Language", "en");
    req.Header.Set("Cookie", t.CookieName() + "=" + s.Token);
    if (!hx_target.empty()) req.Header.Set("HX-Target", hx_target);
    return httpd::ServeForTest(t.Handler(), std::move(req));
  }
  httpd::TestResult Login(std::string user, std::string password, std::string totp) {
    return httpd::ServeForTest(t.Handler(),
                               testing::LoginRequest("username=" + user + "&password=" + password + "&totp=" + totp));
  }
  std::string Setting(std::string_view key) {
    auto v = t.settings().Get(base::Context::Background(), key);
    return v && v->has_value() ? **v : "<none>";
  }
  void Set(std::string_view key, std::string_view value) {
    ASSERT_TRUE(t.settings().Set(base::Context::Background(), key, value).has_value());
  }
  std::vector<store::AuditEntry> Audit(std::string_view action) {
    std::vector<store::AuditEntry> out;
    for (auto& e : t.audit().List(base::Context::Background(), 100).value_or(std::vector<store::AuditEntry>{})) {
      if (e.Action == action) out.push_back(e);
    }
    return out;
  }
  std::size_t LogLines(std::string_view needle) {
    std::size_t n = 0;
    for (const auto& l : log->Lines()) n += l.find(needle) != std::string::npos;
    return n;
  }
  // The code of secret for the step at offset steps from now.
  std::string Code(std::string_view secret, std::int64_t offset = 0) {
    return auth::totpCode(secret, base::ToUnix(clock.Now()) / 30 + offset).value();
  }
  // The second factor on with secret, as an enable leaves it.
  void TurnOn(std::string_view secret) {
    ASSERT_TRUE(t.server().signIn().storeSecretSetting(base::Context::Background(), store::kSettingTOTPSecretEnc, base::Secret(secret)).has_value());
    Set(store::kSettingTOTPEnabled, "1");
  }
  // Starts a set-up through the handler and gives the secret it shows.
  std::string StartSetup(std::string code = "") {
    auto got = Post("/settings/2fa/setup", "current_password=right&code=" + code, admin, "set-body");
    EXPECT_EQ(got.Status, 200) << got.Body;
    pugi::xml_document doc;
    EXPECT_TRUE(html::ParsePageForTest(got.Body, doc));
    return html::XPathString(doc, "//code");
  }

  crypto::Cipher cipher = store::testing::TestCipher();
  std::shared_ptr<logging::LineBuffer> log = std::make_shared<logging::LineBuffer>();
  base::FakeClock clock{base::FromUnix(kStart)};
  TestServer t;
  testing::TestSession admin;
};

TEST(CheckTOTPTest, WindowReplayAndClockRules) {
  using Step = std::int64_t;
  const struct {
    const char* name;
    std::string last_step;  // "" for no row; "F" stands for the secret's fingerprint
    std::vector<std::pair<Step, bool>> tries;  // offset of the code's step, accepted
  } kCases[] = {
      {.name = "previous, current and next step", .last_step = "", .tries = {{-1, true}}},
      {.name = "current", .last_step = "", .tries = {{0, true}}},
      {.name = "next", .last_step = "", .tries = {{1, true}}},
      {.name = "two steps off", .last_step = "", .tries = {{-2, false}, {2, false}}},
      {.name = "the same code twice", .last_step = "", .tries = {{0, true}, {0, false}}},
      {.name = "next then current", .last_step = "", .tries = {{1, true}, {0, false}, {-1, false}}},
      {.name = "previous then current then next", .last_step = "", .tries = {{-1, true}, {0, true}, {1, true}}},
      {.name = "recorded c+5 is disregarded", .last_step = "F:+5", .tries = {{-1, true}, {0, true}}},
      {.name = "recorded c+1 holds", .last_step = "F:+1", .tries = {{1, false}, {0, false}}},
      {.name = "another secret's step", .last_step = "0123456789abcdef:+1", .tries = {{0, true}}},
      {.name = "malformed number counts as 0", .last_step = "F:x1", .tries = {{0, true}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TwoFactorFixture f;
    Step now = kStart / 30;
    if (!c.last_step.empty()) {
      std::string row = c.last_step;
      if (row.starts_with("F:")) row = auth::secretFingerprint(kRFCSecret) + row.substr(1);
      if (auto plus = row.find(":+"); plus != std::string::npos) {
        row = row.substr(0, plus + 1) + std::to_string(now + std::stoll(row.substr(plus + 2)));
      }
      f.Set(store::kSettingTOTPLastStep, row);
    }
    for (const auto& [offset, want] : c.tries) {
      SCOPED_TRACE(offset);
      EXPECT_EQ(f.t.server().signIn().checkTOTP(base::Context::Background(), kRFCSecret, f.Code(kRFCSecret, offset)), want);
    }
  }
}

TEST(CheckTOTPTest, TypedFormsOfTheCode) {
  TwoFactorFixture f;
  std::string code = f.Code(kRFCSecret);
  // Without the settings table every read fails: what gets past the length
  // check shows up as a logged read error.
  const struct {
    const char* name;
    std::string typed;
    bool accepted;
    bool reads;
  } kCases[] = {
      {"blanks between", code.substr(0, 3) + " " + code.substr(3), true, true},
      {"white space around", " \t" + code + "\n ", true, true},
      {"tab between", code.substr(0, 3) + "\t" + code.substr(3), false, false},
      {"five digits", code.substr(0, 5), false, false},
      {"seven digits", code + "1", false, false},
      {"empty", "", false, false},
      {"six letters", "abcdef", false, true},
      {"six bytes of UTF-8", "\xc3\xa4\xc3\xb6\xc3\xbc", false, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TwoFactorFixture good;
    EXPECT_EQ(good.t.server().signIn().checkTOTP(base::Context::Background(), kRFCSecret, c.typed), c.accepted);
    TwoFactorFixture broken;
    ASSERT_TRUE(broken.t.db().Exec(base::Context::Background(), "DROP TABLE app_settings").has_value());
    EXPECT_FALSE(broken.t.server().signIn().checkTOTP(base::Context::Background(), kRFCSecret, c.typed));
    EXPECT_EQ(broken.LogLines("read last totp step"), c.reads ? 1u : 0u);
  }
  // Damaged base32 is no match, not a crash.
  EXPECT_FALSE(f.t.server().signIn().checkTOTP(base::Context::Background(), "!!!", "123456"));
}

TEST(TwoFactorTest, PendingSetUpLivesFifteenMinutes) {
  const struct {
    const char* name;
    std::int64_t age;
    std::string at;  // overrides the start when set
    bool found;
  } kCases[] = {
      {"just begun", 0, "", true},
      {"900 s", 900, "", true},
      {"901 s", 901, "", false},
      {"one second in the future", -1, "", false},
      {"not a number", 0, "12x", false},
      {"empty", 0, "-", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TwoFactorFixture f;
    ASSERT_TRUE(f.t.server().signIn().storeSecretSetting(base::Context::Background(), store::kSettingTOTPPendingEnc, base::Secret(kOtherSecret)).has_value());
    std::string at = c.at.empty() ? std::to_string(kStart - c.age) : c.at == "-" ? "" : c.at;
    f.Set(store::kSettingTOTPPendingAt, at);
    EXPECT_EQ(f.t.server().signIn().pendingTwoFactorSecret(base::Context::Background()).has_value(), c.found);
  }
}

TEST(TwoFactorTest, SetUpEnableSignInAndSwitchOff) {
  TwoFactorFixture f;
  auto other = f.t.Session("admin", "admin");
  auto got = f.Post("/settings/2fa/setup", "current_password=right", f.admin, "set-body");
  ASSERT_EQ(got.Status, 200) << got.Body;
  EXPECT_EQ(got.Header.Get("Cache-Control"), "no-store");
  pugi::xml_document doc;
  ASSERT_TRUE(html::ParsePageForTest(got.Body, doc));
  std::string secret = html::XPathString(doc, "//code");
  ASSERT_EQ(secret.size(), 32u);
  EXPECT_TRUE(html::XPathString(doc, "//img/@src").starts_with("data:image/png;base64,"));
  EXPECT_EQ(html::XPathCount(doc, "//form[@action='/settings/2fa/enable']//input[@id='code'][@name='code']"), 1u);
  EXPECT_EQ(html::XPathCount(doc, "//form[@action='/settings/2fa/setup']"), 0u);
  // Stored sealed, never as the secret's text.
  std::string sealed = f.Setting(store::kSettingTOTPPendingEnc);
  EXPECT_EQ(sealed.find(secret), std::string::npos);
  EXPECT_TRUE(base::DecodeBase64(sealed).has_value());
  EXPECT_EQ(f.Setting(store::kSettingTOTPPendingAt), std::to_string(kStart));
  EXPECT_EQ(f.Audit("two_factor_setup_started").size(), 1u);
  EXPECT_EQ(f.LogLines(secret), 0u);

  // Reloading shows the pending state, not the secret again.
  got = f.Get("/settings?s=account", f.admin, "set-body");
  EXPECT_EQ(got.Body.find(secret), std::string::npos);
  EXPECT_NE(got.Body.find("pending_code"), std::string::npos);

  std::string code = f.Code(secret);
  got = f.Post("/settings/2fa/enable", "code=" + code, f.admin);
  ASSERT_EQ(got.Status, 303) << got.Body;
  EXPECT_EQ(got.Header.Get("Location"), "/settings?2fa=enabled");
  EXPECT_EQ(f.Setting(store::kSettingTOTPEnabled), "1");
  EXPECT_EQ(f.Setting(store::kSettingTOTPPendingEnc), "");
  auto enabled = f.Audit("two_factor_enabled");
  ASSERT_EQ(enabled.size(), 1u);
  EXPECT_EQ(enabled[0].Detail, "");
  // The other browser is signed out; this one goes on with a new cookie.
  EXPECT_FALSE(f.t.sessions().Get(base::Context::Background(), other.Token)->has_value());
  EXPECT_FALSE(f.t.sessions().Get(base::Context::Background(), f.admin.Token)->has_value());
  EXPECT_NE(got.Header.Get("Set-Cookie").find(f.t.CookieName() + "="), std::string_view::npos);

  EXPECT_EQ(f.Login("admin", "right", "").Status, 401);
  EXPECT_EQ(f.Login("admin", "right", code).Status, 401) << "the enable's code opens no sign-in";
  EXPECT_EQ(f.Audit("login_2fa_failed").size(), 2u);
  EXPECT_EQ(f.Login("admin", "right", f.Code(secret, 1)).Status, 303);
  EXPECT_EQ(f.Login("admin", "wrong", f.Code(secret, 1)).Status, 401);

  // Switching off needs the password and a fresh code.
  auto admin = f.t.Session("admin", "admin");
  f.admin = admin;
  got = f.Post("/settings/2fa/disable", "current_password=right&code=" + f.Code(secret, 1), f.admin);
  EXPECT_EQ(got.Header.Get("Location"), "/settings?2fa=denied") << "that step was used by the sign-in";
  f.clock.Advance(std::chrono::seconds(30));
  got = f.Post("/settings/2fa/disable", "current_password=right&code=" + f.Code(secret, 1), f.admin);
  EXPECT_EQ(got.Header.Get("Location"), "/settings?2fa=disabled");
  EXPECT_EQ(f.Setting(store::kSettingTOTPEnabled), "0");
  EXPECT_EQ(f.Setting(store::kSettingTOTPSecretEnc), "");
  EXPECT_EQ(f.Audit("two_factor_disabled").size(), 1u);
  EXPECT_EQ(f.Login("admin", "right", "").Status, 303);
}

TEST(TwoFactorTest, ConfirmationRefusals) {
  const struct {
    const char* name;
    bool on;
    std::string body;
    std::string want;
  } kCases[] = {
      {"wrong password", false, "current_password=wrong", "/settings?2fa=denied"},
      {"no password", false, "", "/settings?2fa=denied"},
      {"on without code", true, "current_password=right", "/settings?2fa=denied"},
      {"on with a wrong code", true, "current_password=right&code=000000", "/settings?2fa=denied"},
      {"password of 1025 bytes", false, "current_password=" + std::string(1025, 'r'), "/settings?2fa=denied"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TwoFactorFixture f;
    if (c.on) f.TurnOn(kRFCSecret);
    auto got = f.Post("/settings/2fa/setup", c.body, f.admin);
    EXPECT_EQ(got.Status, 303);
    EXPECT_EQ(got.Header.Get("Location"), c.want);
    auto failed = f.Audit("two_factor_change_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].Detail, "from 192.0.2.10:40000");
    EXPECT_EQ(f.LogLines("change of the second factor refused"), 1u);
    EXPECT_EQ(f.Setting(store::kSettingTOTPPendingEnc), "<none>");
  }
}

TEST(TwoFactorTest, ConfirmationsShareTheThrottleButLongPasswordsAreNotCounted) {
  const struct {
    const char* name;
    std::string password;
    std::string sixth;
  } kCases[] = {
      {"wrong passwords", "wrong", "/settings?2fa=wait"},
      {"over-long passwords", std::string(1025, 'r'), ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TwoFactorFixture f;
    for (int i = 0; i < 6; i++) {
      EXPECT_EQ(f.Post("/settings/2fa/setup", "current_password=" + c.password, f.admin).Header.Get("Location"),
                "/settings?2fa=denied");
    }
    auto got = f.Post("/settings/2fa/setup", "current_password=right", f.admin);
    EXPECT_EQ(got.Header.Get("Location"), c.sixth);
    EXPECT_EQ(got.Status, c.sixth.empty() ? 200 : 303);
  }
}

TEST(TwoFactorTest, WrongCodesOnEnableDropTheSetUpAtTheFifth) {
  TwoFactorFixture f;
  std::string secret = f.StartSetup();
  for (int i = 1; i <= 4; i++) {
    EXPECT_EQ(f.Post("/settings/2fa/enable", "code=000000", f.admin).Header.Get("Location"), "/settings?2fa=invalid");
  }
  EXPECT_EQ(f.Post("/settings/2fa/enable", "code=000000", f.admin).Header.Get("Location"), "/settings?2fa=expired");
  EXPECT_EQ(f.Setting(store::kSettingTOTPPendingEnc), "");
  auto dropped = f.Audit("two_factor_change_failed");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].Detail, "too many wrong codes, setup dropped, from 192.0.2.10:40000");
  // Even a right code now finds nothing pending.
  EXPECT_EQ(f.Post("/settings/2fa/enable", "code=" + f.Code(secret), f.admin).Header.Get("Location"),
            "/settings?2fa=expired");
  // A new set-up counts from 0 again.
  std::string again = f.StartSetup();
  for (int i = 1; i <= 4; i++) {
    EXPECT_EQ(f.Post("/settings/2fa/enable", "code=000000", f.admin).Header.Get("Location"), "/settings?2fa=invalid");
  }
  EXPECT_EQ(f.Post("/settings/2fa/enable", "code=" + f.Code(again), f.admin).Header.Get("Location"),
            "/settings?2fa=enabled");
}

TEST(TwoFactorTest, ReplacingTheAuthenticator) {
  TwoFactorFixture f;
  f.TurnOn(kRFCSecret);
  std::string fresh = f.StartSetup(f.Code(kRFCSecret));
  ASSERT_EQ(fresh.size(), 32u);
  // Until the new one is enabled, the old one signs in.
  EXPECT_EQ(f.Login("admin", "right", f.Code(kRFCSecret, 1)).Status, 303);
  EXPECT_EQ(f.Post("/settings/2fa/enable", "code=" + f.Code(fresh), f.admin).Header.Get("Location"),
            "/settings?2fa=enabled");
  auto enabled = f.Audit("two_factor_enabled");
  ASSERT_EQ(enabled.size(), 1u);
  EXPECT_EQ(enabled[0].Detail, "authenticator replaced");
  f.clock.Advance(std::chrono::seconds(60));
  EXPECT_EQ(f.Login("admin", "right", f.Code(kRFCSecret)).Status, 401);
  EXPECT_EQ(f.Login("admin", "right", f.Code(fresh)).Status, 303);
}

TEST(TwoFactorTest, SwitchOffWhileOffDropsAPendingSetUpWithoutConfirmation) {
  TwoFactorFixture f;
  f.StartSetup();
  auto got = f.Post("/settings/2fa/disable", "", f.admin);
  EXPECT_EQ(got.Status, 303);
  EXPECT_EQ(got.Header.Get("Location"), "/settings?s=account");
  EXPECT_EQ(f.Setting(store::kSettingTOTPPendingEnc), "");
  EXPECT_EQ(f.Setting(store::kSettingTOTPPendingAt), "");
  EXPECT_TRUE(f.Audit("two_factor_disabled").empty());
  EXPECT_TRUE(f.Audit("two_factor_change_failed").empty());
}

TEST(TwoFactorTest, SignInRefusesWhenTheStateOrSecretCannotBeRead) {
  const struct {
    const char* name;
    std::function<void(TwoFactorFixture&)> arrange;
    int want;
  } kCases[] = {
      {"no row: off", [](TwoFactorFixture&) {}, 303},
      {"another value: off", [](TwoFactorFixture& f) { f.Set(store::kSettingTOTPEnabled, "yes"); }, 303},
      {"on without a secret", [](TwoFactorFixture& f) { f.Set(store::kSettingTOTPEnabled, "1"); }, 401},
      {"on with a damaged secret",
       [](TwoFactorFixture& f) {
         f.Set(store::kSettingTOTPEnabled, "1");
         f.Set(store::kSettingTOTPSecretEnc, base::EncodeBase64("not sealed by this cipher at all"));
       },
       401},
      {"on with a secret that is no base64",
       [](TwoFactorFixture& f) {
         f.Set(store::kSettingTOTPEnabled, "1");
         f.Set(store::kSettingTOTPSecretEnc, "%%%");
       },
       401},
      {"state unreadable",
       [](TwoFactorFixture& f) {
         ASSERT_TRUE(f.t.db().Exec(base::Context::Background(), "DROP TABLE app_settings").has_value());
       },
       401},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TwoFactorFixture f;
    c.arrange(f);
    // Whatever code comes with it.
    EXPECT_EQ(f.Login("admin", "right", f.Code(kRFCSecret)).Status, c.want);
  }
}

TEST(TwoFactorTest, CodesOfAnyShapeAtSignIn) {
  TwoFactorFixture f;
  f.TurnOn(kRFCSecret);
  // Five: the account throttle lets five failures pass.
  for (std::string code : {std::string("1"), std::string(6, 'a'), std::string(5000, '9'), std::string("12%2034%2056"),
                           std::string("%00%E2%80%A8%00%00")}) {
    SCOPED_TRACE(code.substr(0, 20));
    EXPECT_EQ(f.Login("admin", "right", code).Status, 401);
  }
  std::string spaced = f.Code(kRFCSecret);
  EXPECT_EQ(f.Login("admin", "right", "+" + spaced.substr(0, 3) + "+" + spaced.substr(3) + "+").Status, 303);
}

TEST(TwoFactorTest, CommandLineReset) {
  const struct {
    const char* name;
    bool on;
    bool with_audit;
    bool want_on;
    std::size_t audits;
  } kCases[] = {
      {"off", false, true, false, 0},
      {"on", true, true, true, 1},
      {"on without audit", true, false, true, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TwoFactorFixture f;
    if (c.on) f.TurnOn(kRFCSecret);
    ASSERT_TRUE(f.t.server().signIn().storeSecretSetting(base::Context::Background(), store::kSettingTOTPPendingEnc, base::Secret(kOtherSecret)).has_value());
    f.Set(store::kSettingTOTPPendingAt, std::to_string(kStart));
    f.Set(store::kSettingTOTPLastStep, "x:1");
    auto got = ResetTwoFactor(base::Context::Background(), f.t.settings(), c.with_audit ? &f.t.audit() : nullptr, "admin");
    EXPECT_FALSE(got.Err.has_value());
    EXPECT_EQ(got.WasOn, c.want_on);
    EXPECT_EQ(f.Setting(store::kSettingTOTPEnabled), "0");
    EXPECT_EQ(f.Setting(store::kSettingTOTPSecretEnc), "");
    EXPECT_EQ(f.Setting(store::kSettingTOTPPendingEnc), "");
    EXPECT_EQ(f.Setting(store::kSettingTOTPPendingAt), "");
    EXPECT_EQ(f.Setting(store::kSettingTOTPLastStep), "x:1");
    auto entries = f.Audit("two_factor_disabled");
    ASSERT_EQ(entries.size(), c.audits);
    if (c.audits == 1) {
      EXPECT_EQ(entries[0].Actor, "system");
      EXPECT_EQ(entries[0].Target, "admin");
      EXPECT_EQ(entries[0].Detail, "reset on the server (quorvane-server reset-2fa)");
    }
    EXPECT_EQ(f.Login("admin", "right", "").Status, 303);
  }
  TwoFactorFixture broken;
  ASSERT_TRUE(broken.t.db().Exec(base::Context::Background(), "DROP TABLE app_settings").has_value());
  auto got = ResetTwoFactor(base::Context::Background(), broken.t.settings(), nullptr, "admin");
  EXPECT_TRUE(got.Err.has_value());
  EXPECT_FALSE(got.WasOn);
}

TEST(TwoFactorTest, WithoutStoreOrCipher) {
  const struct {
    const char* name;
    bool no_settings;
    std::string target;
    int status;
    std::string location;
  } kCases[] = {
      {"set-up without cipher", false, "/settings/2fa/setup", 503, ""},
      {"set-up without settings", true, "/settings/2fa/setup", 503, ""},
      {"switch-off without settings", true, "/settings/2fa/disable", 503, ""},
      {"enable without settings", true, "/settings/2fa/enable", 303, "/settings?2fa=expired"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TestServer t(TestServerOptions{.Adjust = [&](ServerOptions& o) {
      o.cipher = nullptr;
      if (c.no_settings) o.settings = nullptr;
    }});
    auto s = t.Session("admin", "admin");
    httpd::TestRequest req{.Method = "POST", .Target = c.target, .Body = "current_password=x&csrf_token=" + s.CSRF};
    req.Header.Set("Host", "q.example");
    req.Header.Set("Accept-Language", "en");
    req.Header.Set("Content-Type", "application/x-www-form-urlencoded");
    req.Header.Set("Cookie", t.CookieName() + "=" + s.Token);
    auto got = httpd::ServeForTest(t.Handler(), std::move(req));
    EXPECT_EQ(got.Status, c.status);
    EXPECT_EQ(got.Header.Get("Location"), c.location);
    if (c.status == 503) {
      EXPECT_EQ(got.Body, "internal error\n");
    }
  }
}

TEST(SettingsFrameTest, AccountSectionAndMessages) {
  const struct {
    const char* name;
    std::string target;
    bool on;
    std::string error, flash;
  } kCases[] = {
      {"denied", "/settings?2fa=denied", false, "Wrong password or two-factor code. Nothing was changed.", ""},
      {"wait", "/settings?2fa=wait", false, "Too many failed attempts. Please wait a moment and try again.", ""},
      {"expired", "/settings?2fa=expired", false, "The setup has expired or was dropped. Please start again.", ""},
      {"invalid", "/settings?2fa=invalid", true, "Invalid two-factor code. Please try again.", ""},
      {"enabled", "/settings?2fa=enabled", true, "", "Two-factor authentication enabled."},
      {"disabled", "/settings?2fa=disabled", false, "", "Two-factor authentication disabled."},
      {"plain account", "/settings?s=account", false, "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TwoFactorFixture f;
    if (c.on) f.TurnOn(kRFCSecret);
    auto got = f.Get(c.target, f.admin, "set-body");
    ASSERT_EQ(got.Status, 200) << got.Body;
    auto vary = got.Header.Values("Vary");
    EXPECT_TRUE(std::any_of(vary.begin(), vary.end(), [](const auto& v) { return v.find("HX-Target") != v.npos; }));
    pugi::xml_document doc;
    ASSERT_TRUE(html::ParsePageForTest(got.Body, doc));
    EXPECT_EQ(html::XPathCount(doc, "//html"), 0u) << "the dialog's body alone";
    EXPECT_EQ(html::XPathString(doc, "//a[@aria-current='page']/@href"), "/settings?s=account");
    EXPECT_EQ(html::XPathString(doc, "//div[@role='alert']"), c.error);
    EXPECT_EQ(html::XPathCount(doc, "//div[contains(@class,'bg-accent/10')]"), c.flash.empty() ? 0u : 1u);
    if (!c.flash.empty()) {
      EXPECT_EQ(html::XPathString(doc, "//div[contains(@class,'bg-accent/10')]"), c.flash);
    }
    // On: password and code with two buttons; off: the password and one.
    EXPECT_EQ(html::XPathCount(doc, "//form[@action='/settings/2fa/setup']//input[@name='code']"), c.on ? 1u : 0u);
    EXPECT_EQ(html::XPathCount(doc, "//button[@formaction='/settings/2fa/disable']"), c.on ? 1u : 0u);
    EXPECT_EQ(html::XPathCount(doc, "//form[@action='/settings/2fa/setup']//input[@name='current_password']"), 1u);
    EXPECT_EQ(html::XPathCount(doc, "//form/input[@name='csrf_token'][@value=$v]", {{"v", f.admin.CSRF}}), 1u);
    EXPECT_EQ(html::XPathCount(doc, "//div[@class='set-foot']/button[@data-settings-close]"), 1u);
  }
}

TEST(SettingsFrameTest, StandAlonePageAndSectionChoice) {
  const struct {
    const char* target;
    std::string active;
  } kCases[] = {
      {"/settings", "/settings?s=update"},
      {"/settings?s=nothing", "/settings?s=update"},
      {"/settings?s=web", "/settings?s=update"},  // no configuration file: the editor's sections are hidden
      {"/settings?2fa=x", "/settings?s=account"},
      {"/settings?s=ldap", "/settings?s=ldap"},
      {"/settings/ldap", "/settings?s=ldap"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target);
    TwoFactorFixture f;
    auto got = f.Get(c.target, f.admin);
    ASSERT_EQ(got.Status, 200) << got.Body;
    pugi::xml_document doc;
    ASSERT_TRUE(html::ParsePageForTest(got.Body, doc));
    EXPECT_EQ(html::XPathCount(doc, "//dialog[@id='settings-dialog'][@data-standalone]//div[@id='set-body']"), 1u);
    EXPECT_EQ(html::XPathString(doc, "//nav[@class='set-nav']/a[@aria-current='page']/@href"), c.active);
    EXPECT_EQ(html::XPathCount(doc, "//nav[@class='set-nav']/a"), 6u);
  }
}

}  // namespace
}  // namespace quorvane::web
