// The web server on a loopback listener, driven by curl and libcurl:
// routes and their access rules for each role, the session check, CSRF,
// body caps, the bearer token, languages, return paths, static files and
// the event stream.

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/strings.h"
#include "httpc/client.h"
#include "httpd/server.h"
#include "httpd/exchange_testing.h"
#include "httpd/pki_testing.h"
#include "curl_client.h"
#include "peers/peer.h"
#include "store/agent_repo.h"
#include "notify/dispatcher.h"
#include "web/testing.h"
#include "web/core/core.h"

namespace quorvane::web {
namespace {

using namespace std::chrono_literals;
using testing::TestServer;
using testing::TestServerOptions;
using testing::TestSession;

constexpr std::string_view kToken = "s3cret-api-token";

class WebServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!peers::HaveProgram("curl")) GTEST_SKIP() << "curl is needed";
  }

  void Start(TestServerOptions options = {}, std::optional<httpd::TLSOptions> tls = std::nullopt) {
    listener_.reset();
    t_ = std::make_unique<TestServer>(std::move(options));
    auto l = httpd::Server::Listen(
        {.Addr = "127.0.0.1:0", .Handler = t_->Handler(), .TLS = std::move(tls), .Runtime = &runtime_});
    ASSERT_TRUE(l) << l.error().Message();
    listener_ = std::move(*l);
    scheme_ = tls ? "https" : "http";
  }
  void TearDown() override {
    listener_.reset();
    t_.reset();
  }

  std::string Host() const { return fmt::format("127.0.0.1:{}", listener_->Port()); }
  std::string URL(std::string_view path) const { return fmt::format("{}://{}{}", scheme_, Host(), path); }
  std::string Cookie(const TestSession& s) const { return t_->CookieName() + "=" + s.Token; }

  // One request through libcurl, redirects not followed.
  httpc::Response Fetch(std::string_view method, std::string_view path,
                        std::vector<std::pair<std::string, std::string>> header = {}, std::string body = "") {
    httpc::Request req{.Method = std::string(method), .URL = URL(path), .Header = std::move(header),
                       .Body = std::move(body), .Timeout = 10s, .MaxRedirects = 0};
    auto got = httpc::Do(base::Context::Background(), req);
    EXPECT_TRUE(got) << got.error().Message();
    return got.value_or(httpc::Response{});
  }

  // curl -i: the status line, the header fields and the body.
  struct Answer {
    int Status = 0;
    std::string Head, Body;
    std::string Get(std::string_view name) const {
      for (auto line : base::Split(Head, "\r\n")) {
        auto colon = line.find(':');
        if (colon != std::string_view::npos && base::EqualFoldASCII(line.substr(0, colon), name)) {
          return std::string(base::TrimSpace(line.substr(colon + 1)));
        }
      }
      return "";
    }
  };
  Answer CurlAnswer(std::vector<std::string> args) {
    args.insert(args.begin(), "-i");
    auto r = Curl(std::move(args));
    EXPECT_EQ(r.ExitCode, 0) << r.Output;
    Answer a;
    // Interim answers ("100 Continue") come ahead of the final one.
    while (r.Output.starts_with("HTTP/1.1 1")) r.Output.erase(0, r.Output.find("\r\n\r\n") + 4);
    auto end = r.Output.find("\r\n\r\n");
    a.Head = r.Output.substr(0, end);
    if (end != std::string::npos) a.Body = r.Output.substr(end + 4);
    if (a.Head.size() > 12) a.Status = std::atoi(a.Head.substr(9, 3).c_str());
    return a;
  }

  std::int64_t SessionRows(std::string_view username) {
    auto conn = t_->db().Acquire(base::Context::Background());
    EXPECT_TRUE(conn);
    if (!conn) return -1;
    auto st = conn->Prepare("SELECT COUNT(*) FROM sessions WHERE username = ?");
    EXPECT_TRUE(st);
    if (!st) return -1;
    st->Bind(username);
    auto row = st->Step();
    return row && *row ? st->Int(0) : -1;
  }

  httpd::Runtime runtime_{httpd::RuntimeOptions{.IOThreads = 2, .Workers = 8}};
  std::unique_ptr<TestServer> t_;
  std::unique_ptr<httpd::Server> listener_;
  std::string scheme_ = "http";
};

// A concrete path for a route pattern.
std::string PathOf(std::string_view pattern) {
  std::string path(pattern.substr(pattern.find(' ') + 1));
  const std::pair<std::string_view, std::string_view> kValues[] = {
      {"{id}", "c1"}, {"{taskID}", "t1"}, {"{code}", "de"}, {"{format}", "pem"}, {"{platform}", "linux"}, {"{$}", ""}};
  for (const auto& [wild, value] : kValues) {
    for (auto at = path.find(wild); at != std::string::npos; at = path.find(wild)) path.replace(at, wild.size(), value);
  }
  if (path == "/static/") path = "/static/app.css";
  return path;
}

TEST_F(WebServerTest, EveryRouteAdmitsExactlyItsRoles) {
  Start();
  struct Identity {
    std::string_view name;
    std::optional<TestSession> session;
    int rank;
  };
  std::vector<Identity> identities = {
      {.name = "signed out", .session = std::nullopt, .rank = -1},
      {.name = "viewer", .session = t_->Session("vic", "viewer"), .rank = 1},
      {.name = "operator", .session = t_->Session("otto", "operator"), .rank = 2},
      {.name = "admin", .session = t_->Session("ann", "admin"), .rank = 3},
      // Roles compare exactly: "Admin" ranks below viewer on every route that names a role.
      {.name = "Admin in capitals", .session = t_->Session("al", "Admin"), .rank = 0},
  };
  int checked = 0;
  for (const auto& route : RouteTable::kUI) {
    if (route.Pattern == "GET /events") continue;  // a stream: its own tests
    // Ends the session that the following routes are fetched with: its own tests.
    if (route.Pattern == "POST /logout") continue;
    std::string method(route.Pattern.substr(0, route.Pattern.find(' ')));
    std::string path = PathOf(route.Pattern);
    for (const auto& who : identities) {
      SCOPED_TRACE(fmt::format("{} as {}", route.Pattern, who.name));
      std::vector<std::pair<std::string, std::string>> header;
      if (who.session) {
        header.emplace_back("Cookie", Cookie(*who.session));
        header.emplace_back("X-CSRF-Token", who.session->CSRF);
      }
      header.emplace_back("Content-Type", "application/x-www-form-urlencoded");
      auto got = Fetch(method, path, header, method == "GET" ? "" : "a=1");
      EXPECT_EQ(got.Get("X-Test-Pattern"), route.Pattern);
      std::string_view need = RouteTable::MinRole(route.Group);
      bool needs_session = route.Group != Group::Open && route.Group != Group::SignIn;
      if (needs_session && !who.session) {
        EXPECT_EQ(got.Status, 303);
        EXPECT_EQ(got.Get("Location"), "/login");
      } else if (!need.empty() && who.rank < rank(need)) {
        EXPECT_EQ(got.Status, 403);
        EXPECT_EQ(got.Body, "verboten: unzureichende Rolle\n");
      } else if (needs_session) {
        // Not refused for its role (a handler may still refuse on its own,
        // as the password change does for a directory user).
        EXPECT_NE(got.Body, "verboten: unzureichende Rolle\n");
        EXPECT_NE(got.Get("Location"), "/login");
      }
      // The open and sign-in routes let everyone through to their handlers,
      // whose own answers (the setup page's 403 and redirects) have their tests.
      checked++;
    }
  }
  EXPECT_EQ(checked, 106 * 5);
}

TEST_F(WebServerTest, RoutesAndAPIPaths) {
  Start();
  auto viewer = t_->Session("vic", "viewer");
  // Any method under /api/ that no route takes: the JSON 404 naming method and path.
  auto patch = CurlAnswer({"-X", "PATCH", URL("/api/v1/certificates")});
  EXPECT_EQ(patch.Status, 404);
  EXPECT_EQ(patch.Get("Content-Type"), "application/json");
  EXPECT_EQ(patch.Body, R"({"error":{"code":"not_found","message":"no such API endpoint: PATCH /api/v1/certificates"}})"
                        "\n");
  auto nope = CurlAnswer({URL("/api/nothing")});
  EXPECT_EQ(nope.Status, 404);
  EXPECT_EQ(nlohmann::json::parse(nope.Body)["error"]["code"], "not_found");

  auto info = CurlAnswer({URL("/api/info")});
  EXPECT_EQ(info.Status, 200);
  EXPECT_EQ(info.Body, "{\"name\":\"Quorvane\",\"version\":\"v1.2.3.45+abcdef1\"}\n");

  // A web path that nothing names: plain 404, not the dashboard.
  auto unknown = CurlAnswer({"-b", Cookie(viewer), URL("/nothing-here")});
  EXPECT_EQ(unknown.Status, 404);
  EXPECT_EQ(unknown.Get("X-Test-Pattern"), "");
  auto dash = CurlAnswer({"-b", Cookie(viewer), URL("/")});
  EXPECT_EQ(dash.Get("X-Test-Pattern"), "GET /{$}");

  // Known path, other method: 405 with Allow.
  auto wrong = CurlAnswer({"-X", "DELETE", "-b", Cookie(viewer), URL("/certificates")});
  EXPECT_EQ(wrong.Status, 405);
  EXPECT_NE(wrong.Get("Allow").find("GET"), std::string::npos);

  const struct {
    std::string_view name, path, pattern;
  } kOwnRoutes[] = {
      {.name = "found", .path = "/certificates/found", .pattern = "GET /certificates/found"},
      {.name = "new", .path = "/certificates/new", .pattern = "GET /certificates/new"},
      {.name = "import", .path = "/certificates/import", .pattern = "GET /certificates/import"},
      {.name = "new CA", .path = "/ca/new", .pattern = "GET /ca/new"},
      {.name = "CA import", .path = "/ca/import", .pattern = "GET /ca/import"},
  };
  auto admin = t_->Session("ann", "admin");
  for (const auto& c : kOwnRoutes) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CurlAnswer({"-b", Cookie(admin), URL(c.path)}).Get("X-Test-Pattern"), c.pattern);
  }

  // HEAD answers like GET, without a body.
  auto get = CurlAnswer({"-b", Cookie(viewer), URL("/certificates")});
  auto head = CurlAnswer({"-I", "-b", Cookie(viewer), URL("/certificates")});
  EXPECT_EQ(head.Status, get.Status);
  EXPECT_EQ(head.Get("Content-Length"), get.Get("Content-Length"));
  EXPECT_EQ(head.Get("X-Test-Pattern"), "GET /certificates");
  EXPECT_EQ(head.Body, "");
}

TEST_F(WebServerTest, BearerTokenOfTheManagementAPI) {
  Start({.Token = std::string(kToken)});
  const struct {
    std::string_view name;
    std::optional<std::string> header;
    int status;
  } kCases[] = {
      {.name = "right token", .header = fmt::format("Authorization: Bearer {}", kToken), .status = 200},
      {.name = "no header", .header = std::nullopt, .status = 401},
      {.name = "scheme only", .header = "Authorization: Bearer ", .status = 401},
      {.name = "lower-case scheme", .header = fmt::format("Authorization: bearer {}", kToken), .status = 401},
      {.name = "two blanks", .header = fmt::format("Authorization: Bearer  {}", kToken), .status = 401},
      {.name = "wrong token", .header = "Authorization: Bearer s3cret-api-tokeX", .status = 401},
      {.name = "token with more", .header = fmt::format("Authorization: Bearer {}x", kToken), .status = 401},
      {.name = "basic", .header = "Authorization: Basic YTpi", .status = 401},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{URL("/api/v1/certificates")};
    if (c.header) args.insert(args.begin(), {"-H", *c.header});
    auto got = CurlAnswer(args);
    EXPECT_EQ(got.Status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(got.Get("WWW-Authenticate"), "Bearer");
      EXPECT_EQ(got.Body, "{\"error\":\"invalid or missing bearer token\"}\n");
    }
  }

  Start({.Token = ""});
  auto off = CurlAnswer({"-H", fmt::format("Authorization: Bearer {}", kToken), URL("/api/v1/projects")});
  EXPECT_EQ(off.Status, 503);
  EXPECT_EQ(off.Body, "{\"error\":\"management API is disabled: no api_token configured\"}\n");
}

TEST_F(WebServerTest, CSRFTokenFromHeaderOrBodyOnly) {
  Start();
  auto op = t_->Session("otto", "operator");
  std::string ck = Cookie(op);
  std::string check = URL("/check-now");
  const struct {
    std::string_view name;
    std::vector<std::string> args;
    int status;
  } kCases[] = {
      {.name = "GET with a wrong token passes", .args = {"-b", ck, "-H", "X-CSRF-Token: wrong", URL("/certificates")},
       .status = 200},
      {.name = "POST without token", .args = {"-b", ck, "-d", "a=1", check}, .status = 403},
      {.name = "form field", .args = {"-b", ck, "-d", "csrf_token=" + op.CSRF, check}, .status = 303},
      {.name = "header", .args = {"-b", ck, "-H", "X-CSRF-Token: " + op.CSRF, "-X", "POST", check}, .status = 303},
      {.name = "wrong header beats a right field",
       .args = {"-b", ck, "-H", "X-CSRF-Token: wrong", "-d", "csrf_token=" + op.CSRF, check}, .status = 403},
      {.name = "query string does not count", .args = {"-b", ck, "-d", "a=1", check + "?csrf_token=" + op.CSRF},
       .status = 403},
      {.name = "one byte short", .args = {"-b", ck, "-d", "csrf_token=" + op.CSRF.substr(1), check}, .status = 403},
      {.name = "wrong multipart boundary",
       .args = {"-b", ck, "-H", "Content-Type: multipart/form-data; boundary=zzz", "--data-binary",
                "--other\r\nContent-Disposition: form-data; name=\"csrf_token\"\r\n\r\n" + op.CSRF + "\r\n--other--\r\n",
                URL("/certificates/import")},
       .status = 403},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = CurlAnswer(c.args);
    EXPECT_EQ(got.Status, c.status) << got.Body;
    if (c.status == 403) {
      EXPECT_EQ(got.Body, "ungültiges CSRF-Token\n");
    }
  }
}

TEST_F(WebServerTest, BodyCapsAndFiles) {
  Start();
  auto op = t_->Session("otto", "operator");
  auto dir = base::TempDir::Make("web-upload").value();
  auto write = [&](std::string_view name, std::size_t size) {
    auto path = dir.Path() / name;
    std::ofstream(path) << std::string(size, 'x');
    return path.string();
  };
  std::string small = write("small.pem", 1000);
  std::string near_cap = write("near.pem", 4194304 - 1000);
  std::string over_cap = write("over.pem", 4194304 + 1);

  // Multipart on a route that takes no files: refused before the token is looked at.
  auto refused = CurlAnswer({"-b", Cookie(op), "-F", "cert=@" + small, URL("/certificates/c1/edit")});
  EXPECT_EQ(refused.Status, 415);
  EXPECT_EQ(refused.Body, "Dieses Formular nimmt keine Dateien an.\n");
  // The same upload where files belong, up to 4 MiB.
  auto taken = CurlAnswer({"-b", Cookie(op), "-F", "csrf_token=" + op.CSRF, "-F", "cert=@" + near_cap,
                           URL("/certificates/import")});
  // The import reads only its "files": the handler ran and found no certificate.
  EXPECT_EQ(taken.Status, 400);
  EXPECT_EQ(taken.Body, "Kein Zertifikat gefunden. Wählen Sie eine PEM-, DER- oder PFX-Datei oder fügen Sie PEM-Text ein.\n");
  EXPECT_EQ(taken.Get("X-Test-Pattern"), "POST /certificates/import");
  auto too_big = CurlAnswer({"-b", Cookie(op), "-F", "csrf_token=" + op.CSRF, "-F", "cert=@" + over_cap,
                             URL("/certificates/import")});
  EXPECT_EQ(too_big.Status, 413);

  // URL-encoded: 1,048,576 bytes pass, one more without the header token is 413.
  std::string prefix = "csrf_token=" + op.CSRF + "&pad=";
  std::string at_cap = prefix + std::string(1048576 - prefix.size(), 'a');
  std::string over = at_cap + "a";
  auto body_file = [&](std::string_view name, const std::string& data) {
    auto path = dir.Path() / name;
    std::ofstream(path) << data;
    return "@" + path.string();
  };
  EXPECT_EQ(CurlAnswer({"-b", Cookie(op), "--data-binary", body_file("at", at_cap), URL("/check-now")}).Status, 303);
  auto over_answer = CurlAnswer({"-b", Cookie(op), "--data-binary", body_file("over", over), URL("/check-now")});
  EXPECT_EQ(over_answer.Status, 413);
  EXPECT_EQ(over_answer.Body, "Die Anfrage ist zu groß.\n");
  // With the token in the header the session check reads no body and passes.
  auto header_token = CurlAnswer({"-b", Cookie(op), "-H", "X-CSRF-Token: " + op.CSRF, "--data-binary",
                                  body_file("over2", over), URL("/certificates/c1/renew")});
  // The renew handler itself answers: the certificate is unknown.
  EXPECT_EQ(header_token.Status, 404);

  // The sign-in form is capped at 16 KiB.
  auto login = CurlAnswer({"--data-binary", body_file("login", std::string(16385, 'a')), URL("/login")});
  EXPECT_EQ(login.Get("X-Test-Pattern"), "POST /login");
}

TEST_F(WebServerTest, SessionsAndTheForcedPasswordChange) {
  Start({.AdminUser = "admin", .MustChangePassword = true});
  auto admin = t_->Session("admin", "admin");
  auto other = t_->Session("vic", "viewer");
  auto forced = CurlAnswer({"-b", Cookie(admin), URL("/certificates")});
  EXPECT_EQ(forced.Status, 303);
  EXPECT_EQ(forced.Get("Location"), "/account/password");
  auto htmx = CurlAnswer({"-b", Cookie(admin), "-H", "HX-Request: true", URL("/certificates")});
  EXPECT_EQ(htmx.Status, 204);
  EXPECT_EQ(htmx.Get("HX-Redirect"), "/account/password");
  EXPECT_EQ(htmx.Body, "");
  EXPECT_EQ(CurlAnswer({"-b", Cookie(admin), URL("/account/password")}).Get("X-Test-Pattern"), "GET /account/password");
  auto logout = CurlAnswer({"-b", Cookie(admin), "-d", "csrf_token=" + admin.CSRF, URL("/logout")});
  EXPECT_EQ(logout.Get("X-Test-Pattern"), "POST /logout");
  EXPECT_NE(logout.Get("Location"), "/account/password");
  // Another user is not held up by the administrator's change.
  EXPECT_EQ(CurlAnswer({"-b", Cookie(other), URL("/certificates")}).Status, 200);

  // Signed out, htmx: 204 with HX-Redirect; a refused role under htmx: a bare 403.
  auto signed_out = CurlAnswer({"-H", "HX-Request: true", URL("/certificates")});
  EXPECT_EQ(signed_out.Status, 204);
  EXPECT_EQ(signed_out.Get("HX-Redirect"), "/login");
  auto bare = CurlAnswer({"-b", Cookie(other), "-H", "HX-Request: true", URL("/audit")});
  EXPECT_EQ(bare.Status, 403);
  EXPECT_EQ(bare.Body, "");

  // An expired session sends to the sign-in and leaves the store.
  auto expired = t_->Session("exp", "viewer", -1h);
  EXPECT_EQ(SessionRows("exp"), 1);
  EXPECT_EQ(CurlAnswer({"-b", Cookie(expired), URL("/certificates")}).Get("Location"), "/login");
  EXPECT_EQ(SessionRows("exp"), 0);
}

TEST_F(WebServerTest, BadInputGetsAClearAnswer) {
  Start();
  auto viewer = t_->Session("vic", "viewer");
  const struct {
    std::string_view name;
    std::vector<std::string> args;
    int status;
  } kCases[] = {
      {.name = "garbage token", .args = {"-b", "quorvane_session=%00%ff;;;", URL("/certificates")}, .status = 303},
      {.name = "10 KB cookie", .args = {"-b", "quorvane_session=" + std::string(10240, 'z'), URL("/certificates")},
       .status = 303},
      {.name = "malformed cookie header", .args = {"-H", "Cookie: ;=;==;quorvane_session", URL("/certificates")},
       .status = 303},
      {.name = "the right token after a malformed pair",
       .args = {"-H", "Cookie: =x; \"bad\"; " + Cookie(viewer), URL("/certificates")}, .status = 200},
      {.name = "garbage Accept-Language",
       .args = {"-H", "Accept-Language: ;;q=x,,*;q=2,en;q=NaN", "-b", Cookie(viewer), URL("/audit")}, .status = 403},
      {.name = "Referer with encoded CR LF",
       .args = {"-e", "http://" + Host() + "/x%0d%0aSet-Cookie:%20a=b", URL("/lang/en")}, .status = 303},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = CurlAnswer(c.args);
    EXPECT_EQ(got.Status, c.status) << got.Head;
    if (c.status == 303) {
      EXPECT_EQ(got.Get("Set-Cookie").find("a=b"), std::string::npos);
    }
  }
  auto crlf = CurlAnswer({"-e", "http://" + Host() + "/x%0d%0aSet-Cookie:%20a=b", URL("/lang/en")});
  EXPECT_EQ(crlf.Get("Location"), "/");
}

TEST_F(WebServerTest, LanguageSwitchAndCheckNowReturnPaths) {
  Start();
  auto op = t_->Session("otto", "operator");
  std::string self = "http://" + Host();
  const struct {
    std::string_view name;
    std::string referer;
    std::string lang_location, check_location;  // Check now comes back with its notice
  } kCases[] = {
      {.name = "same host with query", .referer = self + "/certificates?q=a%20b&s=2",
       .lang_location = "/certificates?q=a%20b&s=2", .check_location = "/certificates?q=a%20b&s=2&notice=checked"},
      {.name = "the switch itself", .referer = self + "/lang/de", .lang_location = "/", .check_location = "/lang/de?notice=checked"},
      {.name = "no referer", .referer = "", .lang_location = "/", .check_location = "/?notice=checked"},
      {.name = "host in capitals", .referer = "http://LOCALHOST:" + std::to_string(listener_->Port()) + "/agents",
       .lang_location = "/", .check_location = "/?notice=checked"},
      {.name = "other port", .referer = "http://127.0.0.1:1/agents", .lang_location = "/", .check_location = "/?notice=checked"},
      {.name = "without a path", .referer = self, .lang_location = "/", .check_location = "/?notice=checked"},
      {.name = "protocol-relative path", .referer = self + "//evil.example/x", .lang_location = "/",
       .check_location = "/?notice=checked"},
      {.name = "backslash", .referer = self + "/\\evil.example", .lang_location = "/", .check_location = "/?notice=checked"},
      {.name = "encoded backslash", .referer = self + "/%5Cevil.example", .lang_location = "/", .check_location = "/?notice=checked"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> ref;
    if (!c.referer.empty()) ref = {"-e", c.referer};
    auto lang_args = ref;
    lang_args.push_back(URL("/lang/en"));
    auto lang = CurlAnswer(lang_args);
    EXPECT_EQ(lang.Status, 303);
    EXPECT_EQ(lang.Get("Location"), c.lang_location);
    EXPECT_EQ(lang.Get("Set-Cookie"), "dorvik_lang=en; Path=/; Max-Age=31536000; HttpOnly; SameSite=Lax");
    auto check_args = ref;
    check_args.insert(check_args.end(), {"-b", Cookie(op), "-d", "csrf_token=" + op.CSRF, URL("/check-now")});
    auto check = CurlAnswer(check_args);
    EXPECT_EQ(check.Status, 303);
    EXPECT_EQ(check.Get("Location"), c.check_location);
  }
  // A code that is not offered sets nothing and still returns.
  auto fr = CurlAnswer({"-e", self + "/agents", URL("/lang/fr")});
  EXPECT_EQ(fr.Status, 303);
  EXPECT_EQ(fr.Get("Location"), "/agents");
  EXPECT_EQ(fr.Get("Set-Cookie"), "");
  // Every check-now was recorded for its user.
  auto entries = t_->audit().List(base::Context::Background(), 100).value();
  EXPECT_EQ(entries.size(), std::size(kCases));
  for (const auto& e : entries) {
    EXPECT_EQ(e.Action, "renewal_check");
    EXPECT_EQ(e.Actor, "otto");
  }
  // The cookie picks the language of the answers; the header decides without one.
  EXPECT_EQ(CurlAnswer({"-b", Cookie(op) + "; dorvik_lang=EN_gb", "-H", "Accept-Language: de", "-d", "x=1",
                        URL("/check-now")})
                .Body,
            "invalid CSRF token\n");
  EXPECT_EQ(CurlAnswer({"-b", Cookie(op), "-H", "Accept-Language: fr-CH, en;q=0.8, de;q=0.8", "-d", "x=1",
                        URL("/check-now")})
                .Body,
            "invalid CSRF token\n");
}

TEST_F(WebServerTest, StaticFilesFromTheEmbeddedSet) {
  Start();
  auto htmx = CurlAnswer({URL("/static/htmx.min.js")});
  EXPECT_EQ(htmx.Status, 200);
  EXPECT_NE(htmx.Get("Content-Type").find("javascript"), std::string::npos);
  EXPECT_EQ(htmx.Get("Cache-Control"), "");
  EXPECT_EQ(htmx.Get("ETag"), "");
  EXPECT_EQ(htmx.Get("Last-Modified"), "");
  EXPECT_NE(htmx.Body.find("htmx"), std::string::npos);
  EXPECT_EQ(CurlAnswer({URL("/static/app.css")}).Get("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(CurlAnswer({URL("/static/missing.js")}).Status, 404);
  EXPECT_EQ(CurlAnswer({URL("/static/")}).Status, 404);
  EXPECT_EQ(CurlAnswer({URL("/static")}).Status, 301);
}

TEST_F(WebServerTest, HTTPSReadsOnlyTheHostCookie) {
  auto dir = base::TempDir::Make("web-pki").value();
  auto pki = httpd::TestPKI::Make(dir.Path());
  ASSERT_TRUE(pki) << pki.error().Message();
  auto cert = httpd::Certificate::LoadFiles(pki->ServerCertA, pki->ServerKeyA);
  ASSERT_TRUE(cert);
  Start({.Secure = true}, httpd::TLSOptions{.GetCertificate = [c = *cert] { return c; }});
  auto s = t_->Session("vic", "viewer");
  std::string ca = pki->CACert.string();
  auto plain_name = CurlAnswer({"--cacert", ca, "-b", "quorvane_session=" + s.Token, URL("/certificates")});
  EXPECT_EQ(plain_name.Status, 303);
  EXPECT_EQ(plain_name.Get("Location"), "/login");
  auto host_name = CurlAnswer({"--cacert", ca, "-b", "__Host-quorvane_session=" + s.Token, URL("/certificates")});
  EXPECT_EQ(host_name.Status, 200);
  auto lang = CurlAnswer({"--cacert", ca, URL("/lang/de")});
  EXPECT_EQ(lang.Get("Set-Cookie"), "dorvik_lang=de; Path=/; Max-Age=31536000; HttpOnly; Secure; SameSite=Lax");
}

TEST_F(WebServerTest, EventStreamsOverCurl) {
  Start();
  auto s = t_->Session("vic", "viewer");
  auto signed_out = CurlAnswer({URL("/events")});
  EXPECT_EQ(signed_out.Status, 303);

  CurlStream first({"-b", Cookie(s), URL("/events")});
  CurlStream second({"-i", "-b", Cookie(s), URL("/events")});
  ASSERT_TRUE(t_->server().WaitEventClientsForTest(2, 10s)) << first.Output() << second.Output();
  EXPECT_EQ(first.ReadUntil(": connected\n\n", 10s), ": connected\n\n");
  t_->server().PublishForTest("certificates");
  EXPECT_EQ(first.ReadUntil("data: 1\n\n", 10s), ": connected\n\nevent: certificates\ndata: 1\n\n");
  std::string head = second.ReadUntil("data: 1\n\n", 10s);
  EXPECT_NE(head.find("Content-Type: text/event-stream\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Cache-Control: no-cache\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\n\r\n: connected\n\nevent: certificates\ndata: 1\n\n"), std::string::npos) << head;

  // One client goes away: it leaves the hub, the other still gets events.
  first.Kill();
  ASSERT_TRUE(t_->server().WaitEventClientsForTest(1, 10s));
  t_->server().PublishForTest("agents");
  EXPECT_NE(second.ReadUntil("event: agents\ndata: 1\n\n", 10s).find("event: agents\ndata: 1\n\n"), std::string::npos);

  // Shutting down ends the open stream well within the 15 s the server program allows.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 15s);
  auto stopped = listener_->Shutdown(ctx);
  cancel();
  EXPECT_TRUE(stopped) << stopped.error().Message();
  EXPECT_GE(second.Wait(10s), 0) << "curl still running after the shutdown";
  EXPECT_TRUE(t_->server().WaitEventClientsForTest(0, 10s));
}

// PRTG polls the public pull address; every miss answers exactly like an unknown path.
TEST_F(WebServerTest, PRTGPullAnswersByKeyAndHidesMisses) {
  Start({.Notifier = true});
  const std::string key = "0123456789abcdef0123456789abcdef";
  store::NotificationChannel ch{.Name = "PRTG", .Type = "prtg",
                                .ConfigEnc = *t_->notifier().EncodeConfig({{"mode", "pull"}, {"pull_key", key}, {"language", "de"}, {"agents", "true"}}),
                                .Enabled = true};
  ASSERT_TRUE(t_->channels().Create(base::Context::Background(), ch));
  t_->notifier().SetStatusSource([](const base::Context&) -> Result<notify::Status> {
    return notify::Status{.Agents = {{"Büro-Server", true}}};
  });

  Answer got = CurlAnswer({URL("/prtg/" + key)});
  EXPECT_EQ(got.Status, 200);
  EXPECT_EQ(got.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(got.Get("Cache-Control"), "no-store");
  EXPECT_TRUE(std::all_of(got.Body.begin(), got.Body.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
  auto doc = nlohmann::json::parse(got.Body, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << got.Body;
  EXPECT_EQ(doc["prtg"]["result"][3]["channel"], "Agent Büro-Server");
  EXPECT_NE(got.Body.find("B\\u00fcro"), std::string::npos) << got.Body;

  // Without the fields that differ by request anyway.
  auto shape = [](const Answer& a) {
    std::string head;
    for (auto line : base::Split(a.Head, "\r\n")) {
      if (line.starts_with("Date:") || line.starts_with("X-Test-Pattern:")) continue;
      head += std::string(line) + "\n";
    }
    return head + a.Body;
  };
  const std::string unknown = shape(CurlAnswer({URL("/no-such-page")}));
  ASSERT_NE(unknown.find("data-not-found"), std::string::npos) << unknown;
  const struct {
    std::string_view name;
    std::string path;
  } kCases[] = {
      {.name = "upper case", .path = "/prtg/" + base::ToUpperASCII(key)},
      {.name = "23 characters", .path = "/prtg/" + key.substr(0, 23)},
      {.name = "129 characters", .path = "/prtg/" + key + key + key + key + "a"},
      {.name = "unknown key", .path = "/prtg/" + std::string(32, 'f')},
      {.name = "NUL escape", .path = "/prtg/" + key.substr(0, 30) + "%00"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shape(CurlAnswer({URL(c.path)})), unknown);
  }
  for (std::string path : {"/prtg/" + std::string(10240, 'a'), "/prtg/../prtg/" + key.substr(1)}) {
    Answer a = CurlAnswer({"--path-as-is", URL(path)});
    EXPECT_NE(a.Status, 200) << a.Head;
    EXPECT_EQ(a.Body.find("\"result\""), std::string::npos) << a.Body;
  }
}

}  // namespace
}  // namespace quorvane::web
