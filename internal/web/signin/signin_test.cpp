// Sign-in, sessions, password change and first-run setup through the route
// table, with a real database and a password check that tests can slow down.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "httpd/exchange_testing.h"
#include "logging/logging.h"
#include "store/audit_repo.h"
#include "web/core/password_slots.h"
#include "web/testing.h"
#include "web/core/throttle.h"
#include "web/signin/signin.h"
#include "web/signin/signin_testing.h"
#include "web/core/core.h"

namespace quorvane::web {

namespace {

using testing::TestServer;
using testing::TestServerOptions;
using namespace std::chrono_literals;

// An administrator "admin" with the password "right".
struct AdminSetup {
  std::string hash = "h:right";
  bool secure = false;
  bool legacy = false;
  bool must_change = false;
  bool pending = false;
  bool no_sessions = false;
  bool no_save = false;
  std::shared_ptr<logging::LineBuffer> log = std::make_shared<logging::LineBuffer>();
  std::function<Result<void>(std::string_view)> save = [](std::string_view) -> Result<void> { return Ok(); };
};

struct Fixture {
  explicit Fixture(AdminSetup a = {}, std::atomic<int>* calls = nullptr)
      : setup(std::move(a)),
        t(TestServerOptions{.Secure = setup.secure, .HTTPAddr = ":8443", .Adjust = [this](ServerOptions& o) {
            o.auth.LocalAdminHash = setup.hash;
            o.auth.LegacyDefaultPassword = setup.legacy;
            o.auth.MustChangePassword = setup.must_change || setup.legacy;
            o.auth.SetupPending = setup.pending;
            if (!setup.no_save) {
              o.auth.SaveAdminHash = setup.save;
              o.auth.SaveInitialAdmin = setup.save;
            }
            if (setup.no_sessions) o.sessions = nullptr;
            o.logger = logging::New("info", "text", setup.log);
          }}) {
    t.server().signIn().SetPasswordCheckForTest(testing::FakePasswordCheck(calls));
    t.server().signIn().SetClockForTest(clock);
  }

  httpd::TestResult Post(std::string target, std::string body, std::string remote = "192.0.2.10:40000",
                         std::string cookie = "", std::string host = "q.example") {
    // The sign-in form is posted as its page sends it, with the page's token.
    httpd::TestRequest req = target == "/login" ? testing::LoginRequest(std::move(body), cookie)
                                                : httpd::TestRequest{.Method = "POST", .Target = std::move(target),
                                                                     .Body = std::move(body)};
    req.RemoteAddr = std::move(remote);
    req.Header.Set("Host", host);
    req.Header.Set("Accept-Language", "en");
    req.Header.Set("Content-Type", "application/x-www-form-urlencoded");
    if (!cookie.empty() && req.Target != "/login") req.Header.Set("Cookie", cookie);
    return httpd::ServeForTest(t.Handler(), std::move(req));
  }
  httpd::TestResult Get(std::string target, std::string remote = "192.0.2.10:40000", std::string cookie = "",
                        std::string host = "q.example") {
    httpd::TestRequest req{.Target = std::move(target), .RemoteAddr = std::move(remote)};
    req.Header.Set("Host", host);
    req.Header.Set("Accept-Language", "en");
    if (!cookie.empty()) req.Header.Set("Cookie", cookie);
    return httpd::ServeForTest(t.Handler(), std::move(req));
  }
  httpd::TestResult Login(std::string user, std::string password, std::string remote = "192.0.2.10:40000",
                          std::string host = "q.example") {
    return Post("/login", "username=" + user + "&password=" + password, std::move(remote), "", std::move(host));
  }
  std::vector<store::AuditEntry> Audit(std::string_view action) {
    std::vector<store::AuditEntry> out;
    auto all = t.audit().List(base::Context::Background(), 100);
    EXPECT_TRUE(all.has_value());
    for (auto& e : all.value_or(std::vector<store::AuditEntry>{})) {
      if (e.Action == action) out.push_back(e);
    }
    return out;
  }
  std::size_t LogLines(std::string_view needle) {
    std::size_t n = 0;
    for (const auto& l : setup.log->Lines()) n += l.find(needle) != std::string::npos;
    return n;
  }
  std::string AllLog() {
    std::string all;
    for (const auto& l : setup.log->Lines()) all += l + "\n";
    return all;
  }

  AdminSetup setup;
  base::FakeClock clock{base::Time(std::chrono::seconds(1'800'000'000))};
  TestServer t;
};

// The value of the cookie named name that the answer sets, or nullopt.
std::optional<std::string> SetCookie(const httpd::TestResult& got, std::string_view name) {
  for (const auto& line : got.Header.Values("Set-Cookie")) {
    if (line.starts_with(std::string(name) + "=")) return std::string(line);
  }
  return std::nullopt;
}

std::string CookieValue(const std::string& line) {
  auto eq = line.find('=');
  return line.substr(eq + 1, line.find(';') - eq - 1);
}

TEST(LoginTest, SignsInWithAFreshCookieAsTheTablesSay) {
  const struct {
    const char* name;
    bool secure;
    std::string want;
  } kCases[] = {
      {.name = "plain HTTP", .secure = false, .want = "quorvane_session="},
      {.name = "HTTPS", .secure = true, .want = "__Host-quorvane_session="},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Fixture f(AdminSetup{.secure = c.secure});
    // A cookie the browser brings along is never adopted.
    auto got = f.Post("/login", "username=admin&password=right", "192.0.2.10:40000",
                      std::string(c.want) + "planted");
    ASSERT_EQ(got.Status, 303) << got.Body;
    EXPECT_EQ(got.Header.Get("Location"), "/");
    auto line = SetCookie(got, c.want.substr(0, c.want.size() - 1));
    ASSERT_TRUE(line.has_value());
    EXPECT_NE(line->find("; Path=/"), std::string::npos) << *line;
    EXPECT_NE(line->find("; Max-Age=43200"), std::string::npos) << *line;
    EXPECT_NE(line->find("; HttpOnly"), std::string::npos) << *line;
    EXPECT_NE(line->find("; SameSite=Lax"), std::string::npos) << *line;
    EXPECT_EQ(line->find("Secure") != std::string::npos && line->find("; Secure") != std::string::npos, c.secure);
    EXPECT_EQ(line->find("Domain"), std::string::npos);
    EXPECT_EQ(line->find("Expires"), std::string::npos);
    std::string token = CookieValue(*line);
    EXPECT_NE(token, "planted");
    EXPECT_EQ(token.size(), 64u);
    auto session = f.t.sessions().Get(base::Context::Background(), token).value();
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ(session->Role, "admin");
    auto logins = f.Audit("login");
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].Actor, "admin");
    EXPECT_EQ(logins[0].Detail, "role admin from 192.0.2.10:40000");
  }
}

TEST(LoginTest, RefusalsAnswerTheLoginPageWithTheirStatus) {
  const std::string long_name(257, 'a');
  const std::string long_password(1025, 'p');
  const struct {
    const char* name;
    AdminSetup admin;
    std::string body;
    int status;
    std::string message;
    int verified;
  } kCases[] = {
      {.name = "wrong password", .body = "username=admin&password=wrong", .status = 401,
       .message = "Invalid username, password or two-factor code.", .verified = 1},
      {.name = "wrong name is verified too", .body = "username=root&password=right", .status = 401,
       .message = "Invalid username, password or two-factor code.", .verified = 1},
      {.name = "name compares byte for byte", .body = "username=Admin&password=right", .status = 401,
       .message = "Invalid username, password or two-factor code.", .verified = 1},
      {.name = "no password set answers at once", .admin = {.hash = ""}, .body = "username=admin&password=right",
       .status = 401, .message = "Invalid username, password or two-factor code.", .verified = 0},
      {.name = "257-byte name", .body = "username=" + long_name + "&password=right", .status = 400,
       .message = "Invalid form submission.", .verified = 0},
      {.name = "1025-byte password", .body = "username=admin&password=" + long_password, .status = 400,
       .message = "Invalid form submission.", .verified = 0},
      {.name = "unreadable form", .body = "username=%zz&password=right", .status = 400,
       .message = "Invalid form submission.", .verified = 0},
      {.name = "body over 16 KiB", .body = "username=admin&password=" + std::string(17000, 'x'), .status = 413,
       .message = "Invalid form submission.", .verified = 0},
      {.name = "no session store", .admin = {.no_sessions = true}, .body = "username=admin&password=right",
       .status = 503, .message = "Local login is not configured.", .verified = 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> calls{0};
    Fixture f(c.admin, &calls);
    auto got = f.Post("/login", c.body);
    EXPECT_EQ(got.Status, c.status);
    EXPECT_EQ(got.Header.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(got.Body.find(c.message), std::string::npos);
    EXPECT_EQ(calls.load(), c.verified);
    EXPECT_FALSE(SetCookie(got, "quorvane_session").has_value());
    // Nothing typed comes back, and no password reaches the log.
    EXPECT_EQ(got.Body.find("right"), std::string::npos);
    EXPECT_EQ(f.AllLog().find("password=right"), std::string::npos);
  }
}

TEST(LoginTest, TheFormCarriesTheTokenOfItsCookie) {
  Fixture f;
  auto page = f.Get("/login");
  ASSERT_EQ(page.Status, 200);
  auto cookie = SetCookie(page, "quorvane_login");
  ASSERT_TRUE(cookie.has_value());
  for (std::string_view attribute : {"Path=/login", "HttpOnly", "SameSite=Strict"}) {
    EXPECT_NE(cookie->find(attribute), std::string::npos) << attribute << " in " << *cookie;
  }
  const std::string token = CookieValue(*cookie);
  EXPECT_EQ(token.size(), 64u);
  EXPECT_NE(page.Body.find("name=\"csrf_token\" value=\"" + token + "\""), std::string::npos) << page.Body;
  // A second tab keeps the token, so the first tab's form still signs in.
  auto again = f.Get("/login", "192.0.2.10:40000", "quorvane_login=" + token);
  EXPECT_FALSE(SetCookie(again, "quorvane_login").has_value());
  EXPECT_NE(again.Body.find(token), std::string::npos);

  httpd::TestRequest req{.Method = "POST", .Target = "/login", .Body = "username=admin&password=right&csrf_token=" + token};
  req.Header.Set("Host", "q.example");
  req.Header.Set("Content-Type", "application/x-www-form-urlencoded");
  req.Header.Set("Cookie", "quorvane_login=" + token);
  req.Header.Set("Origin", "http://q.example");
  auto signed_in = httpd::ServeForTest(f.t.Handler(), std::move(req));
  EXPECT_EQ(signed_in.Status, 303) << signed_in.Body;
  EXPECT_TRUE(SetCookie(signed_in, "quorvane_session").has_value());
}

TEST(LoginTest, RefusesAFormWithoutItsTokenOrFromAnotherSite) {
  const std::string token(64, 'b');
  const struct {
    const char* name;
    std::string cookie, field, origin;
    int status;
  } kCases[] = {
      {.name = "no token at all", .cookie = "", .field = "", .origin = "", .status = 403},
      {.name = "field without cookie", .cookie = "", .field = token, .origin = "", .status = 403},
      {.name = "cookie without field", .cookie = token, .field = "", .origin = "", .status = 403},
      {.name = "field and cookie differ", .cookie = token, .field = std::string(64, 'c'), .origin = "", .status = 403},
      {.name = "another site", .cookie = token, .field = token, .origin = "https://evil.example", .status = 403},
      {.name = "another port", .cookie = token, .field = token, .origin = "http://q.example:8080", .status = 403},
      {.name = "opaque origin", .cookie = token, .field = token, .origin = "null", .status = 403},
      {.name = "this site in capitals", .cookie = token, .field = token, .origin = "http://Q.example", .status = 303},
      {.name = "a program without origin", .cookie = token, .field = token, .origin = "", .status = 303},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> calls{0};
    Fixture f({}, &calls);
    httpd::TestRequest req{.Method = "POST", .Target = "/login", .Body = "username=admin&password=right"};
    if (!c.field.empty()) req.Body += "&csrf_token=" + c.field;
    req.Header.Set("Host", "q.example");
    req.Header.Set("Accept-Language", "en");
    req.Header.Set("Content-Type", "application/x-www-form-urlencoded");
    if (!c.cookie.empty()) req.Header.Set("Cookie", "quorvane_login=" + c.cookie);
    if (!c.origin.empty()) req.Header.Set("Origin", c.origin);
    auto got = httpd::ServeForTest(f.t.Handler(), std::move(req));
    EXPECT_EQ(got.Status, c.status) << got.Body;
    EXPECT_EQ(SetCookie(got, "quorvane_session").has_value(), c.status == 303);
    if (c.status == 303) continue;
    EXPECT_EQ(calls.load(), 0) << "the password is not even checked";
    EXPECT_NE(got.Body.find("Invalid form submission."), std::string::npos);
    EXPECT_NE(got.Body.find("name=\"csrf_token\" value=\""), std::string::npos) << "a new try needs no reload";
  }
}

TEST(LoginTest, FailuresAreLoggedAndAuditedUnderTheSafeName) {
  Fixture f;
  f.Post("/login", "username=ev%01il&password=wrong");
  auto failed = f.Audit("login_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].Target, "ev?il");
  EXPECT_EQ(failed[0].Actor, "system");
  EXPECT_EQ(failed[0].Detail, "from 192.0.2.10:40000");
  EXPECT_EQ(f.LogLines("failed login attempt"), 1u);
  EXPECT_EQ(f.AllLog().find("wrong"), std::string::npos);
}

TEST(LogNameTest, ReplacesWhatLogsShouldNotCarry) {
  const struct {
    const char* name;
    std::string typed, want;
  } kCases[] = {
      {.name = "plain", .typed = "anna", .want = "anna"},
      {.name = "umlauts stay", .typed = "j\u00fcrgen", .want = "j\u00fcrgen"},
      {.name = "control character", .typed = "a\nb", .want = "a?b"},
      {.name = "invalid UTF-8", .typed = "a\xff" "b", .want = "a?b"},
      {.name = "exactly 128 kept whole", .typed = std::string(128, 'n'), .want = std::string(128, 'n')},
      {.name = "200 cut at 128", .typed = std::string(200, 'n'), .want = std::string(128, 'n') + "..."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(logName(c.typed), c.want);
  }
}

TEST(LoginThrottleTest, TheTwelfthFromOneAddressIsHeldBackUnverified) {
  std::atomic<int> calls{0};
  Fixture f({}, &calls);
  // Different names, so only the address counter blocks.
  for (int i = 0; i < 11; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(f.Login("user" + std::to_string(i), "wrong").Status, 401);
  }
  EXPECT_EQ(calls.load(), 11);
  for (int i = 0; i < 3; i++) {
    auto got = f.Login("admin", "right");
    EXPECT_EQ(got.Status, 429);
    EXPECT_EQ(got.Header.Get("Retry-After"), "6");
    EXPECT_NE(got.Body.find("Too many login attempts."), std::string::npos);
  }
  EXPECT_EQ(calls.load(), 11);
  EXPECT_EQ(f.LogLines("sign-ins held back after failed attempts"), 1u);
  auto held = f.Audit("login_throttled");
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].Target, "192.0.2.10");
  EXPECT_EQ(held[0].Detail, "too many failed attempts from this address, next attempt in 5s, from 192.0.2.10:40000");
  // After the block the right password signs in again.
  f.clock.Advance(5s);
  EXPECT_EQ(f.Login("admin", "right").Status, 303);
}

TEST(LoginThrottleTest, OnlyRequestsFromElsewhereCountAgainstTheAccount) {
  const struct {
    const char* name;
    std::string host;
    int status;
  } kCases[] = {
      {.name = "from this computer", .host = "localhost", .status = 401},
      {.name = "through an external name", .host = "q.example", .status = 429},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    for (int i = 0; i < 6; i++) f.Login("admin", "wrong", "127.0.0.1:5000", c.host);
    auto got = f.Login("admin", "wrong", "127.0.0.1:5000", c.host);
    EXPECT_EQ(got.Status, c.status);
    if (c.status == 429) {
      EXPECT_EQ(got.Header.Get("Retry-After"), "31");
      EXPECT_EQ(f.Audit("login_throttled").at(0).Target, "admin");
    }
  }
}

TEST(LoginTest, FormerDefaultPasswordSignsInOnlyOnTheServer) {
  Fixture f(AdminSetup{.legacy = true});
  auto away = f.Login("admin", "right");
  EXPECT_EQ(away.Status, 401);
  auto failed = f.Audit("login_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].Detail.find("former default password"), std::string::npos);
  EXPECT_EQ(f.LogLines("http://127.0.0.1:8443/login"), 1u);
  // The page from elsewhere shows the local address.
  EXPECT_NE(f.Get("/login").Body.find("http://127.0.0.1:8443/login"), std::string::npos);

  auto here = f.Login("admin", "right", "127.0.0.1:5000", "127.0.0.1:8443");
  EXPECT_EQ(here.Status, 303);
  EXPECT_EQ(here.Header.Get("Location"), "/account/password");
}

TEST(LoginPageTest, SessionsAndSetupDecideTheAnswer) {
  Fixture f;
  auto live = f.t.Session("admin", "admin");
  auto expired = f.t.Session("admin", "admin", -1h);
  const struct {
    const char* name;
    std::string cookie;
    int status;
    std::string location;
  } kCases[] = {
      {.name = "no cookie", .status = 200},
      {.name = "live session", .cookie = "quorvane_session=" + live.Token, .status = 303, .location = "/"},
      {.name = "expired session", .cookie = "quorvane_session=" + expired.Token, .status = 200},
      {.name = "garbage cookie", .cookie = "quorvane_session=%%%;;==", .status = 200},
      {.name = "oversized cookie", .cookie = "quorvane_session=" + std::string(6000, 'z'), .status = 200},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = f.Get("/login", "192.0.2.10:40000", c.cookie);
    EXPECT_EQ(got.Status, c.status);
    EXPECT_EQ(got.Header.Get("Location"), c.location);
  }
}

TEST(LoginPageTest, PendingSetupSendsThisComputerToTheSetup) {
  Fixture f(AdminSetup{.hash = "", .pending = true});
  auto here = f.Get("/login", "127.0.0.1:5000", "", "localhost:8443");
  EXPECT_EQ(here.Status, 303);
  EXPECT_EQ(here.Header.Get("Location"), "/setup");
  auto away = f.Get("/login");
  EXPECT_EQ(away.Status, 200);
  EXPECT_NE(away.Body.find("http://127.0.0.1:8443/setup"), std::string::npos);
  EXPECT_EQ(away.Body.find("<form"), std::string::npos);
}

TEST(LogoutTest, EndsTheSessionAndClearsTheCookie) {
  Fixture f;
  auto s = f.t.Session("admin", "admin");
  auto got = f.Post("/logout", "csrf_token=" + s.CSRF, "192.0.2.10:40000", "quorvane_session=" + s.Token);
  EXPECT_EQ(got.Status, 303);
  EXPECT_EQ(got.Header.Get("Location"), "/login");
  auto line = SetCookie(got, "quorvane_session");
  ASSERT_TRUE(line.has_value());
  EXPECT_NE(line->find("Max-Age=0"), std::string::npos) << *line;
  EXPECT_FALSE(f.t.sessions().Get(base::Context::Background(), s.Token).value().has_value());
  // Without the token nothing is ended.
  auto other = f.t.Session("admin", "admin");
  EXPECT_EQ(f.Post("/logout", "", "192.0.2.10:40000", "quorvane_session=" + other.Token).Status, 403);
  EXPECT_TRUE(f.t.sessions().Get(base::Context::Background(), other.Token).value().has_value());
}

TEST(IsLocalRequestTest, LoopbackPeerHostAndNoProxy) {
  const struct {
    const char* name;
    std::string remote, host, header, value;
    bool want;
  } kCases[] = {
      {.name = "127.0.0.1 by address", .remote = "127.0.0.1:5000", .host = "127.0.0.1:8443", .want = true},
      {.name = "LOCALHOST with a dot", .remote = "127.0.0.1:5000", .host = "LOCALHOST.", .want = true},
      {.name = "[::1] with a port", .remote = "[::1]:5000", .host = "[::1]:8443", .want = true},
      {.name = "other loopback", .remote = "127.8.9.10:5000", .host = "localhost", .want = true},
      {.name = "mapped loopback", .remote = "[::ffff:127.0.0.1]:5000", .host = "localhost", .want = true},
      {.name = "external name", .remote = "127.0.0.1:5000", .host = "q.example", .want = false},
      {.name = "forwarded", .remote = "127.0.0.1:5000", .host = "localhost", .header = "X-Forwarded-For",
       .value = "127.0.0.1", .want = false},
      {.name = "forwarded header", .remote = "127.0.0.1:5000", .host = "localhost", .header = "Forwarded",
       .value = "for=1.2.3.4", .want = false},
      {.name = "real ip", .remote = "127.0.0.1:5000", .host = "localhost", .header = "X-Real-Ip", .value = "1",
       .want = false},
      {.name = "other peer", .remote = "192.0.2.1:5000", .host = "localhost", .want = false},
      {.name = "peer without port", .remote = "127.0.0.1", .host = "localhost", .want = false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    httpd::TestRequest req{.RemoteAddr = c.remote};
    req.Header.Set("Host", c.host);
    req.Header.Set("Accept-Language", "en");
    if (!c.header.empty()) req.Header.Set(c.header, c.value);
    bool got = false;
    httpd::ServeForTest([&](httpd::Request& r, httpd::Response&) { got = isLocalRequest(r); }, std::move(req));
    EXPECT_EQ(got, c.want);
  }
}

TEST(LocalURLTest, SchemeAndPortOfTheMainListener) {
  const struct {
    const char* name;
    std::string addr;
    bool secure;
    std::string want;
  } kCases[] = {
      {.name = "HTTPS port", .addr = ":8443", .secure = true, .want = "https://127.0.0.1:8443/setup"},
      {.name = "HTTP with host", .addr = "0.0.0.0:8080", .secure = false, .want = "http://127.0.0.1:8080/setup"},
      {.name = "no port", .addr = "example", .secure = true, .want = "https://127.0.0.1:443/setup"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TestServer t(TestServerOptions{.Secure = c.secure, .HTTPAddr = c.addr});
    EXPECT_EQ(t.server().signIn().localURL("/setup"), c.want);
  }
}

// Four checks held inside the verifier until released.
struct HeldChecks {
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  bool open = false;

  std::function<Result<bool>(std::string_view, const base::Secret&)> Verifier() {
    return [this](std::string_view hash, const base::Secret& password) -> Result<bool> {
      std::unique_lock lock(mu);
      inside++;
      cv.notify_all();
      cv.wait(lock, [&] { return open; });
      return hash.substr(2) == password.View();
    };
  }
  void WaitInside(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return inside >= n; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(PasswordSlotsTest, AFifthCheckWaitsWithoutAWorker) {
  enum class Then { Release, Timeout, Leave };
  for (Then then : {Then::Release, Then::Timeout, Then::Leave}) {
    SCOPED_TRACE(static_cast<int>(then));
    Fixture f;
    HeldChecks held;
    f.t.server().signIn().SetPasswordCheckForTest(held.Verifier());
    if (then == Then::Timeout) f.t.server().signIn().SetPasswordCheckWaitForTest(50ms);
    std::vector<std::thread> four;
    for (int i = 0; i < 4; i++) four.emplace_back([&, i] { f.Login("u" + std::to_string(i), "x"); });
    held.WaitInside(4);

    httpd::TestExchange fifth(testing::LoginRequest("username=admin&password=right"));
    // Returns at once: the answer is deferred, not waited for on this thread.
    fifth.Serve(f.t.Handler());
    EXPECT_FALSE(fifth.Done());
    EXPECT_EQ(f.t.server().signIn().PasswordChecksWaitingForTest(), 1u);
    switch (then) {
      case Then::Release:
        held.Open();
        ASSERT_TRUE(fifth.Wait(10s));
        EXPECT_EQ(fifth.Status(), 303);
        EXPECT_TRUE(fifth.Header().Get("Set-Cookie").starts_with("quorvane_session="));
        break;
      case Then::Timeout:
        ASSERT_TRUE(fifth.Wait(10s));
        EXPECT_EQ(fifth.Status(), 503);
        EXPECT_EQ(fifth.Header().Get("Retry-After"), "5");
        EXPECT_NE(fifth.Body().find("Too many login attempts."), std::string::npos);
        EXPECT_EQ(f.LogLines("too many password checks at once"), 1u);
        held.Open();
        break;
      case Then::Leave:
        fifth.Disconnect();
        EXPECT_EQ(f.t.server().signIn().PasswordChecksWaitingForTest(), 0u);
        held.Open();
        break;
    }
    for (auto& th : four) th.join();
    EXPECT_EQ(f.t.server().signIn().PasswordChecksWaitingForTest(), 0u);
  }
}

struct PasswordFixture : Fixture {
  explicit PasswordFixture(AdminSetup a = {}, std::atomic<int>* calls = nullptr) : Fixture(std::move(a), calls) {
    session = t.Session("admin", "admin");
  }
  httpd::TestResult Change(std::string current, std::string next, std::string confirm) {
    return Post("/account/password",
                "csrf_token=" + session.CSRF + "&current_password=" + current + "&new_password=" + next +
                    "&confirm_password=" + confirm,
                "192.0.2.10:40000", "quorvane_session=" + session.Token);
  }
  testing::TestSession session;
};

TEST(PasswordChangeTest, RefusalsKeepThePasswordAndShowTheirMessage) {
  const struct {
    const char* name;
    AdminSetup admin;
    std::string current, next, confirm;
    int status;
    std::string message;
  } kCases[] = {
      {.name = "wrong current", .current = "wrong", .next = "newpassword", .confirm = "newpassword", .status = 401,
       .message = "The current password is wrong."},
      {.name = "2000-byte current", .current = std::string(2000, 'c'), .next = "newpassword",
       .confirm = "newpassword", .status = 401, .message = "The current password is wrong."},
      {.name = "seven characters", .current = "right", .next = "1234567", .confirm = "1234567", .status = 400,
       .message = "The new password must have at least 8 characters."},
      {.name = "repetition differs", .current = "right", .next = "newpassword", .confirm = "newpasswort",
       .status = 400, .message = "The new passwords do not match."},
      {.name = "same as current", .current = "right", .next = "right", .confirm = "right", .status = 400,
       .message = "The new password must have at least 8 characters."},
      {.name = "from the environment", .admin = {.no_save = true}, .current = "right", .next = "newpassword",
       .confirm = "newpassword", .status = 409,
       .message = "The admin password is set through the environment and cannot be changed here."},
      {.name = "save fails", .admin = {.save = [](std::string_view) -> Result<void> { return Error("disk full"); }},
       .current = "right", .next = "newpassword", .confirm = "newpassword", .status = 500,
       .message = "The new password could not be saved."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    PasswordFixture f(c.admin);
    auto got = f.Change(c.current, c.next, c.confirm);
    EXPECT_EQ(got.Status, c.status);
    EXPECT_NE(got.Body.find(c.message), std::string::npos);
    EXPECT_EQ(f.t.server().signIn().AdminHashForTest(), "h:right");
    EXPECT_EQ(f.Login("admin", "right").Status, 303);
  }
  PasswordFixture same;
  EXPECT_NE(same.Change("right", "rightright", "rightright").Status, 400);
  PasswordFixture equal(AdminSetup{.hash = "h:samesame"});
  EXPECT_NE(equal.Change("samesame", "samesame", "samesame").Body.find("The new password must differ"),
            std::string::npos);
}

TEST(PasswordChangeTest, WrongCurrentPasswordsAreThrottledAndAudited) {
  std::atomic<int> calls{0};
  PasswordFixture f({}, &calls);
  for (int i = 0; i < 6; i++) EXPECT_EQ(f.Change("wrong", "newpassword", "newpassword").Status, 401);
  EXPECT_EQ(calls.load(), 6);
  auto held = f.Change("right", "newpassword", "newpassword");
  EXPECT_EQ(held.Status, 429);
  EXPECT_EQ(held.Header.Get("Retry-After"), "31");
  EXPECT_EQ(calls.load(), 6);
  auto failed = f.Audit("password_change_failed");
  ASSERT_EQ(failed.size(), 6u);
  EXPECT_EQ(failed[0].Actor, "admin");
  EXPECT_EQ(failed[0].Detail, "wrong current password from 192.0.2.10:40000");
}

TEST(PasswordChangeTest, ADirectoryUserIsRefusedUncounted) {
  PasswordFixture f;
  auto s = f.t.Session("dana", "viewer");
  for (int i = 0; i < 8; i++) {
    auto got = f.Post("/account/password", "csrf_token=" + s.CSRF + "&current_password=x&new_password=y",
                      "192.0.2.10:40000", "quorvane_session=" + s.Token);
    EXPECT_EQ(got.Status, 403);
    EXPECT_NE(got.Body.find("Only the local admin account has a password here"), std::string::npos);
  }
}

TEST(PasswordChangeTest, SuccessEndsOtherSessionsAndRenewsThisOne) {
  std::string saved;
  PasswordFixture f(AdminSetup{.legacy = true, .save = [&saved](std::string_view h) -> Result<void> {
                                 saved = std::string(h);
                                 return Ok();
                               }});
  auto other = f.t.Session("admin", "admin");
  auto viewer = f.t.Session("vera", "viewer");
  // Forced: every page but this one leads here.
  EXPECT_EQ(f.Get("/", "192.0.2.10:40000", "quorvane_session=" + f.session.Token).Header.Get("Location"),
            "/account/password");
  auto got = f.Change("right", "n\u00e4u\u00e9\u00f6\u00fc\u00df\u00e5", "n\u00e4u\u00e9\u00f6\u00fc\u00df\u00e5");
  ASSERT_EQ(got.Status, 303) << got.Body;
  EXPECT_EQ(got.Header.Get("Location"), "/");
  EXPECT_FALSE(saved.empty());
  EXPECT_EQ(f.t.server().signIn().AdminHashForTest(), saved);
  auto line = SetCookie(got, "quorvane_session");
  ASSERT_TRUE(line.has_value());
  std::string renewed = CookieValue(*line);
  auto ctx = base::Context::Background();
  EXPECT_TRUE(f.t.sessions().Get(ctx, renewed).value().has_value());
  EXPECT_FALSE(f.t.sessions().Get(ctx, f.session.Token).value().has_value());
  EXPECT_FALSE(f.t.sessions().Get(ctx, other.Token).value().has_value());
  EXPECT_TRUE(f.t.sessions().Get(ctx, viewer.Token).value().has_value());
  EXPECT_EQ(f.Audit("password_changed").size(), 1u);
  // The forced change and the former-default address are over.
  EXPECT_EQ(f.Get("/account/password", "192.0.2.10:40000", "quorvane_session=" + renewed).Status, 200);
  EXPECT_EQ(f.Get("/login").Body.find("127.0.0.1:8443/login"), std::string::npos);
  EXPECT_EQ(f.AllLog().find("n\u00e4u"), std::string::npos);
}

TEST(PasswordChangeTest, TheTokenMayComeInTheHeader) {
  PasswordFixture f;
  httpd::TestRequest req{.Method = "POST", .Target = "/account/password",
                         .Body = "current_password=right&new_password=newpassword&confirm_password=newpassword"};
  req.Header.Set("Host", "q.example");
  req.Header.Set("Accept-Language", "en");
  req.Header.Set("Content-Type", "application/x-www-form-urlencoded");
  req.Header.Set("Cookie", "quorvane_session=" + f.session.Token);
  req.Header.Set("X-CSRF-Token", f.session.CSRF);
  auto got = httpd::ServeForTest(f.t.Handler(), std::move(req));
  EXPECT_EQ(got.Status, 303) << got.Body;
  EXPECT_NE(f.t.server().signIn().AdminHashForTest(), "h:right");
}

struct SetupFixture : Fixture {
  explicit SetupFixture(AdminSetup a = {.hash = "", .pending = true}) : Fixture(std::move(a)) {}
  // A local page view: its token.
  std::string Token() {
    auto got = Get("/setup", "127.0.0.1:5000", "", "localhost:8443");
    EXPECT_EQ(got.Status, 200);
    auto line = SetCookie(got, "quorvane_setup");
    return line ? CookieValue(*line) : "";
  }
  httpd::TestResult Submit(std::string cookie_token, std::string form_token, std::string password,
                           std::string confirm, std::string remote = "127.0.0.1:5000") {
    return Post("/setup",
                "csrf_token=" + form_token + "&new_password=" + password + "&confirm_password=" + confirm,
                std::move(remote), cookie_token.empty() ? "" : "quorvane_setup=" + cookie_token, "localhost:8443");
  }
};

TEST(SetupTest, ThePageIssuesATokenOnlyOnThisComputer) {
  SetupFixture f;
  auto away = f.Get("/setup");
  EXPECT_EQ(away.Status, 403);
  EXPECT_FALSE(SetCookie(away, "quorvane_setup").has_value());
  EXPECT_NE(away.Body.find("http://127.0.0.1:8443/setup"), std::string::npos);
  auto here = f.Get("/setup", "127.0.0.1:5000", "", "localhost:8443");
  EXPECT_EQ(here.Status, 200);
  EXPECT_EQ(here.Header.Get("Cache-Control"), "no-store");
  auto line = SetCookie(here, "quorvane_setup");
  ASSERT_TRUE(line.has_value());
  for (std::string_view attr : {"; Path=/setup", "; Max-Age=3600", "; HttpOnly", "; SameSite=Strict"}) {
    EXPECT_NE(line->find(attr), std::string::npos) << attr;
  }
  EXPECT_NE(here.Body.find(CookieValue(*line)), std::string::npos);
}

TEST(SetupTest, RefusalsLeaveSetupPending) {
  const struct {
    const char* name;
    AdminSetup admin = {.hash = "", .pending = true};
    bool forged, elsewhere;
    std::string password, confirm;
    int status;
    std::string message;
  } kCases[] = {
      {.name = "other computer", .elsewhere = true, .password = "longenough", .confirm = "longenough", .status = 403,
       .message = "http://127.0.0.1:8443/setup"},
      {.name = "forged token", .forged = true, .password = "longenough", .confirm = "longenough", .status = 403,
       .message = "invalid CSRF token"},
      {.name = "seven characters", .password = "1234567", .confirm = "1234567", .status = 400,
       .message = "The new password must have at least 8 characters."},
      {.name = "repetition differs", .password = "longenough", .confirm = "longenougH", .status = 400,
       .message = "The new passwords do not match."},
      {.name = "nowhere to save", .admin = {.hash = "", .pending = true, .no_save = true}, .password = "longenough",
       .confirm = "longenough", .status = 409, .message = "set through the environment"},
      {.name = "save fails",
       .admin = {.hash = "", .pending = true, .save = [](std::string_view) -> Result<void> { return Error("ro"); }},
       .password = "longenough", .confirm = "longenough", .status = 500,
       .message = "The new password could not be saved."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SetupFixture f(c.admin);
    std::string token = f.Token();
    auto got = f.Submit(token, c.forged ? std::string(64, 'a') : token, c.password, c.confirm,
                        c.elsewhere ? "192.0.2.10:40000" : "127.0.0.1:5000");
    EXPECT_EQ(got.Status, c.status);
    EXPECT_NE(got.Body.find(c.message), std::string::npos) << got.Body.substr(0, 200);
    EXPECT_TRUE(f.t.server().signIn().setupPending());
    EXPECT_EQ(f.t.server().signIn().AdminHashForTest(), "");
    EXPECT_FALSE(SetCookie(got, "quorvane_setup").has_value());
    // A refused form stays usable: it keeps the token.
    if (c.status == 400) {
      EXPECT_NE(got.Body.find(token), std::string::npos);
    }
  }
}

TEST(SetupTest, TheLaterTabWinsAndCompletesTheSetup) {
  SetupFixture f;
  std::string first = f.Token();
  std::string second = f.Token();
  ASSERT_NE(first, second);
  // The browser holds the later cookie; the earlier tab's form no longer matches.
  EXPECT_EQ(f.Submit(second, first, "longenough", "longenough").Status, 403);
  EXPECT_EQ(f.Submit("", second, "longenough", "longenough").Status, 403);
  auto done = f.Submit(second, second, "longenough", "longenough");
  ASSERT_EQ(done.Status, 303) << done.Body;
  EXPECT_EQ(done.Header.Get("Location"), "/");
  EXPECT_TRUE(SetCookie(done, "quorvane_session").has_value());
  auto gone = SetCookie(done, "quorvane_setup");
  ASSERT_TRUE(gone.has_value());
  EXPECT_NE(gone->find("Max-Age=0"), std::string::npos);
  EXPECT_FALSE(f.t.server().signIn().setupPending());
  auto audit = f.Audit("password_first_setup");
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].Actor, "admin");
  // The same cookie again: setup is over.
  EXPECT_EQ(f.Submit(second, second, "otherpassword", "otherpassword").Header.Get("Location"), "/login");
  EXPECT_EQ(f.Get("/setup", "127.0.0.1:5000", "", "localhost:8443").Header.Get("Location"), "/login");
  // The administrator signs in from anywhere with the new password.
  EXPECT_EQ(f.Login("admin", "longenough").Status, 303);
  EXPECT_EQ(f.AllLog().find("longenough"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::web
