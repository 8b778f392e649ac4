// Who gets through to which route: every registered route against every
// kind of visitor, with each handler replaced by a probe; then the real
// sign-in handlers against the same visitors.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "httpd/exchange_testing.h"
#include "httpd/router.h"
#include "web/core/core.h"
#include "web/signin/signin.h"
#include "web/testing.h"

namespace quorvane::web {
namespace {

using testing::TestServer;
using testing::TestServerOptions;
using namespace std::chrono_literals;

// What a route lets through: no check, a signed-in user of a least role
// (with or without file uploads), or the management API's bearer token.
enum class Want {
  Open, SignIn, Viewer, Operator, OperatorUpload, Admin, AdminUpload, Token, APINotFound,
  // The agent API: HTTPS first, then the enrolment token, nothing more, or the agent's proof.
  Enroll, SetupLink, Agent,
};

struct AccessRow {
  std::string_view Pattern;
  Want Access;
};

// One row per registered route. A new route adds its row here.
constexpr AccessRow kAccess[] = {
    {"GET /static/", Want::Open},
    {"GET /logo/{code}", Want::Open},
    {"GET /login", Want::Open},
    {"GET /setup", Want::Open},
    {"GET /lang/{code}", Want::Open},
    {"POST /login", Want::SignIn},
    {"POST /setup", Want::SignIn},
    {"POST /logout", Want::Viewer},
    {"GET /account/password", Want::Viewer},
    {"POST /account/password", Want::Viewer},
    {"GET /{$}", Want::Viewer},
    {"GET /events", Want::Viewer},
    {"GET /certificates", Want::Viewer},
    {"GET /certificates/new", Want::Viewer},
    {"GET /certificates/found", Want::Viewer},
    {"GET /certificates/found/badge", Want::Viewer},
    {"GET /certificates/{id}", Want::Viewer},
    {"GET /credentials", Want::Viewer},
    {"GET /agents", Want::Viewer},
    {"GET /agents/{id}", Want::Viewer},
    {"GET /ca", Want::Viewer},
    {"GET /ca/{id}", Want::Viewer},
    {"GET /ca/{id}/download/{format}", Want::Viewer},
    {"POST /certificates", Want::Operator},
    {"GET /certificates/import", Want::Operator},
    {"GET /certificates/{id}/import", Want::Operator},
    {"GET /ca/certificates/import", Want::Operator},
    {"GET /ca/{id}/issue", Want::Operator},
    {"POST /ca/{id}/issue", Want::Operator},
    {"POST /check-now", Want::Operator},
    {"POST /certificates/found/ranges", Want::Operator},
    {"POST /certificates/found/scan", Want::Operator},
    {"GET /certificates/{id}/edit", Want::Operator},
    {"POST /certificates/{id}/edit", Want::Operator},
    {"POST /certificates/{id}/renew", Want::Operator},
    {"POST /certificates/{id}/delete", Want::Operator},
    {"POST /certificates/{id}/revoke", Want::Operator},
    {"POST /certificates/{id}/revoke-superseded", Want::Operator},
    {"POST /ca/{id}/crl/sign", Want::Operator},
    {"GET /certificates/{id}/tasks/new", Want::Operator},
    {"POST /certificates/{id}/tasks", Want::Operator},
    {"POST /certificates/{id}/tasks/{taskID}/delete", Want::Operator},
    {"GET /certificates/{id}/tasks/{taskID}/edit", Want::Operator},
    {"POST /certificates/{id}/tasks/{taskID}", Want::Operator},
    {"POST /certificates/{id}/tasks/{taskID}/redeploy", Want::Operator},
    {"POST /certificates/{id}/tasks/{taskID}/problem-report", Want::Operator},
    {"POST /agents/{id}/scan", Want::Operator},
    {"POST /agents/{id}/apps/setup", Want::Operator},
    {"POST /agents/{id}/apps/ignore", Want::Operator},
    {"GET /projects/new", Want::Operator},
    {"GET /projects/{id}/edit", Want::Operator},
    {"POST /projects", Want::Operator},
    {"POST /projects/{id}", Want::Operator},
    {"POST /projects/{id}/delete", Want::Operator},
    {"GET /agents/{id}/deployments/new", Want::Operator},
    {"GET /agents/{id}/certificates/options", Want::Operator},
    {"POST /certificates/import", Want::OperatorUpload},
    {"POST /certificates/{id}/import", Want::OperatorUpload},
    {"POST /ca/certificates/import", Want::OperatorUpload},
    {"POST /credentials", Want::Admin},
    {"POST /credentials/{id}/delete", Want::Admin},
    {"POST /credentials/{id}", Want::Admin},
    {"POST /settings/https/use", Want::Admin},
    {"POST /settings/dns", Want::Admin},
    {"POST /settings/dns/test", Want::Admin},
    {"POST /settings/crl", Want::Admin},
    {"POST /settings/crl/check", Want::Admin},
    {"GET /agents/setup/{platform}", Want::Admin},
    {"POST /agents/install", Want::Admin},
    {"POST /agents/install/{id}/hostkey", Want::Admin},
    {"POST /agents/{id}/name", Want::Admin},
    {"POST /agents/{id}/restart", Want::Admin},
    {"POST /agents/{id}/update", Want::Admin},
    {"POST /agents/{id}/delete", Want::Admin},
    {"POST /agents/{id}/uninstall", Want::Admin},
    {"POST /agents/{id}/uninstall/cancel", Want::Admin},
    {"GET /notifications", Want::Admin},
    {"POST /notifications/channels", Want::Admin},
    {"POST /notifications/channels/{id}", Want::Admin},
    {"POST /notifications/channels/{id}/delete", Want::Admin},
    {"POST /notifications/test", Want::Admin},
    {"POST /notifications/telegram/chats", Want::Admin},
    {"GET /audit", Want::Admin},
    {"GET /ca/new", Want::Admin},
    {"GET /ca/import", Want::Admin},
    {"POST /ca", Want::Admin},
    {"GET /ca/{id}/intermediate", Want::Admin},
    {"POST /ca/{id}/intermediate", Want::Admin},
    {"POST /ca/{id}/delete", Want::Admin},
    {"GET /settings", Want::Admin},
    {"GET /settings/ldap", Want::Admin},
    {"GET /settings/config", Want::Admin},
    {"POST /settings/config", Want::Admin},
    {"POST /settings/config/test-proxy", Want::Admin},
    {"POST /settings/config/restart", Want::Admin},
    {"GET /settings/config/back", Want::Admin},
    {"POST /settings/ldap/test", Want::Admin},
    {"POST /settings/ldap", Want::Admin},
    {"POST /settings/ldap/groups", Want::Admin},
    {"POST /settings/ldap/check", Want::Admin},
    {"GET /settings/update/status", Want::Admin},
    {"POST /settings/update/check", Want::Admin},
    {"POST /settings/update/apply", Want::Admin},
    {"POST /settings/update/dismiss", Want::Admin},
    {"POST /settings/2fa/setup", Want::Admin},
    {"POST /settings/2fa/enable", Want::Admin},
    {"POST /settings/2fa/disable", Want::Admin},
    {"POST /ca/import", Want::AdminUpload},
    {"POST /api/v1/certificates", Want::Token},
    {"GET /api/v1/certificates", Want::Token},
    {"GET /api/v1/certificates/{id}", Want::Token},
    {"DELETE /api/v1/certificates/{id}", Want::Token},
    {"POST /api/v1/certificates/{id}/renew", Want::Token},
    {"POST /api/v1/certificates/{id}/revoke", Want::Token},
    {"PUT /api/v1/certificates/{id}/project", Want::Token},
    {"GET /api/v1/projects", Want::Token},
    {"POST /api/v1/projects", Want::Token},
    {"GET /api/v1/projects/{id}", Want::Token},
    {"PUT /api/v1/projects/{id}", Want::Token},
    {"DELETE /api/v1/projects/{id}", Want::Token},
    {"POST /api/v1/agents/enroll", Want::Enroll},
    {"GET /api/v1/agent-setup/{token}", Want::SetupLink},
    {"POST /api/v1/agents/{id}/heartbeat", Want::Agent},
    {"POST /api/v1/agents/{id}/inventory", Want::Agent},
    {"POST /api/v1/agents/{id}/removed", Want::Agent},
    {"GET /api/v1/agents/{id}/program", Want::Agent},
    {"GET /api/v1/agents/{id}/release", Want::Agent},
    {"GET /api/v1/agents/{id}/tasks", Want::Agent},
    {"POST /api/v1/agents/{id}/tasks/{taskID}/result", Want::Agent},
    {"GET /api/v1/agents/{id}/challenges", Want::Agent},
    {"POST /api/v1/agents/{id}/challenges/{jobID}/result", Want::Agent},
    {"POST /api/v1/agents/{id}/certificate", Want::Agent},
    {"GET /api/info", Want::Open},
    {"GET /prtg/{key}", Want::Open},
    {"/api/", Want::APINotFound},
};

int LeastRank(Want w) {
  switch (w) {
    case Want::Viewer:
      return 0;  // signed in is enough: the role is not compared
    case Want::Operator:
    case Want::OperatorUpload:
      return 2;
    case Want::Admin:
    case Want::AdminUpload:
      return 3;
    default:
      return -1;
  }
}

bool IsAgentAPI(Want w) { return w == Want::Enroll || w == Want::SetupLink || w == Want::Agent; }

bool Uploads(Want w) { return w == Want::OperatorUpload || w == Want::AdminUpload; }

// A path the pattern matches.
std::string PathOf(std::string_view pattern) {
  std::string_view path = pattern.substr(pattern.find(' ') == std::string_view::npos ? 0 : pattern.find(' ') + 1);
  std::string out;
  for (std::size_t i = 0; i < path.size(); i++) {
    if (path[i] == '{') {
      std::size_t close = path.find('}', i);
      if (path.substr(i, close - i + 1) != "{$}") out += "x1";
      i = close;
    } else {
      out += path[i];
    }
  }
  if (path.ends_with('/')) out += "probe";
  return out;
}

std::string MethodOf(std::string_view pattern) {
  auto space = pattern.find(' ');
  return space == std::string_view::npos ? "GET" : std::string(pattern.substr(0, space));
}

struct Visitor {
  const char* name;
  std::string role;  // empty: no session
  bool expired = false;
  bool cookie = true;
};

enum class TokenPlace { None, Wrong, Header, QueryOnly, Body };

struct Matrix {
  Matrix()
      : t(TestServerOptions{.Token = "api-token"}) {
    auto probe = [](httpd::Request&, httpd::Response& w) {
      w.WriteHeader(200);
      w.Write("probe");
    };
    for (const auto& route : RouteTable::kUI) router.Handle(route.Pattern, RouteTable::Wrap(t.server(), route.Group, probe));
    for (const auto& route : RouteTable::kManagement) {
      router.Handle(route.Pattern, RouteTable::WrapManagement(t.server(), probe));
    }
    for (const auto& route : RouteTable::kAgent) {
      router.Handle(route.Pattern, RouteTable::WrapAgent(t.server(), route.Guard, probe));
    }
    router.Handle("GET /api/info", probe);
    router.Handle("GET /prtg/{key}", probe);
    router.Handle("/api/", probe);
  }
  TestServer t;
  httpd::Router router;
};

TEST(AccessMatrixTest, EveryRegisteredRouteHasARow) {
  TestServer t;
  httpd::Router router;
  t.server().PublicRoutes(router);
  t.server().managementRoutes(onMux(router));
  t.server().UIRoutes(router);
  t.server().agentRoutes(onMux(router));
  std::map<std::string_view, Want> rows;
  for (const auto& row : kAccess) rows.emplace(row.Pattern, row.Access);
  for (const auto& pattern : router.Patterns()) {
    EXPECT_TRUE(rows.contains(pattern)) << "route " << pattern
                                        << " has no row in kAccess: add the access it should have";
  }
  std::map<std::string, bool> registered;
  for (const auto& pattern : router.Patterns()) registered[pattern] = true;
  for (const auto& row : kAccess) {
    EXPECT_TRUE(registered.contains(std::string(row.Pattern))) << "row " << row.Pattern << " names no route";
  }
}

TEST(AccessMatrixTest, ProbesAnswerOnlyTheVisitorsTheRowAllows) {
  Matrix m;
  auto ctx = base::Context::Background();
  std::map<std::string, testing::TestSession> sessions;
  for (std::string role : {"viewer", "operator", "admin", "Admin"}) sessions[role] = m.t.Session("sam-" + role, role);
  auto expired = m.t.Session("old", "admin", -1h);
  const Visitor visitors[] = {
      {.name = "no cookie", .cookie = false},   {.name = "expired session", .role = "admin", .expired = true},
      {.name = "viewer", .role = "viewer"},     {.name = "operator", .role = "operator"},
      {.name = "admin", .role = "admin"},       {.name = "role Admin", .role = "Admin"},
  };
  const TokenPlace places[] = {TokenPlace::None, TokenPlace::Wrong, TokenPlace::Header, TokenPlace::QueryOnly,
                               TokenPlace::Body};
  for (const auto& row : kAccess) {
    SCOPED_TRACE(row.Pattern);
    std::string method = MethodOf(row.Pattern);
    std::string path = row.Access == Want::APINotFound ? "/api/nothing" : PathOf(row.Pattern);
    bool unsafe = !isSafeMethod(method);
    for (const auto& v : visitors) {
      SCOPED_TRACE(v.name);
      const testing::TestSession* s = v.expired ? &expired : v.cookie ? &sessions[v.role] : nullptr;
      for (TokenPlace place : places) {
        if (!unsafe && place != TokenPlace::None) continue;
        for (bool htmx : {false, true}) {
          SCOPED_TRACE(static_cast<int>(place) * 10 + htmx);
          httpd::TestRequest req{.Method = method, .Target = path};
          req.Header.Set("Host", "q.example");
          req.Header.Set("Accept-Language", "en");
          req.Header.Set("Content-Type", "application/x-www-form-urlencoded");
          if (htmx) req.Header.Set("HX-Request", "true");
          if (s != nullptr) req.Header.Set("Cookie", "quorvane_session=" + s->Token);
          std::string csrf = s != nullptr ? s->CSRF : "none";
          switch (place) {
            case TokenPlace::None:
              break;
            case TokenPlace::Wrong:
              req.Header.Set("X-CSRF-Token", std::string(64, 'f'));
              break;
            case TokenPlace::Header:
              req.Header.Set("X-CSRF-Token", csrf);
              break;
            case TokenPlace::QueryOnly:
              req.Target += "?csrf_token=" + csrf;
              break;
            case TokenPlace::Body:
              req.Body = "csrf_token=" + csrf;
              break;
          }
          auto got = httpd::ServeForTest(m.router.AsHandler(), std::move(req));

          int want = 200;
          std::string location, hx_redirect;
          int least = LeastRank(row.Access);
          if (row.Access == Want::Token) {
            want = 401;
          } else if (IsAgentAPI(row.Access)) {
            // Plain HTTP without a proxy's word: no session or token opens the agent API.
            want = 403;
          } else if (least >= 0) {
            bool token_ok = place == TokenPlace::Header || place == TokenPlace::Body;
            if (s == nullptr || v.expired) {
              want = htmx ? 204 : 303;
              (htmx ? hx_redirect : location) = "/login";
            } else if (unsafe && !token_ok) {
              want = 403;
            } else if (least > 0 && rank(v.role) < least) {
              want = 403;
            }
          }
          EXPECT_EQ(got.Status, want) << got.Body;
          EXPECT_EQ(got.Header.Get("Location"), location);
          EXPECT_EQ(got.Header.Get("HX-Redirect"), hx_redirect);
          if (IsAgentAPI(row.Access)) {
            EXPECT_EQ(got.Header.Get("Content-Type"), "application/json");
          } else if (want == 403 && unsafe && !(place == TokenPlace::Header || place == TokenPlace::Body)) {
            EXPECT_EQ(got.Body, "invalid CSRF token\n");
          } else if (want == 403) {
            // A refused role: plain text for a page, nothing for htmx.
            EXPECT_EQ(got.Body.empty(), htmx);
          }
        }
      }
    }
  }
  (void)ctx;
}

// Every page answer refuses to be framed, whoever asks and whatever the
// answer; behind sign-in none may stay in the browser's cache, also the
// redirect to the sign-in page and a refusal.
TEST(AccessMatrixTest, PageAnswersRefuseFramesAndCachesBehindSignIn) {
  Matrix m;
  auto viewer = m.t.Session("vic", "viewer");
  auto admin = m.t.Session("ann", "admin");
  const struct {
    std::string_view name;
    const testing::TestSession* session;
  } kVisitors[] = {{"no cookie", nullptr}, {"viewer", &viewer}, {"admin", &admin}};
  int pages = 0;
  for (const auto& row : kAccess) {
    if (row.Access == Want::Token || row.Access == Want::APINotFound || IsAgentAPI(row.Access)) continue;
    if (row.Pattern == "GET /api/info" || row.Pattern == "GET /prtg/{key}") continue;
    SCOPED_TRACE(row.Pattern);
    pages++;
    for (const auto& v : kVisitors) {
      SCOPED_TRACE(v.name);
      httpd::TestRequest req{.Method = MethodOf(row.Pattern), .Target = PathOf(row.Pattern)};
      req.Header.Set("Host", "q.example");
      req.Header.Set("Content-Type", "application/x-www-form-urlencoded");
      if (v.session != nullptr) {
        req.Header.Set("Cookie", "quorvane_session=" + v.session->Token);
        req.Header.Set("X-CSRF-Token", v.session->CSRF);
      }
      auto got = httpd::ServeForTest(m.router.AsHandler(), std::move(req));
      EXPECT_EQ(got.Header.Get("X-Frame-Options"), "DENY") << got.Status;
      EXPECT_EQ(got.Header.Get("Content-Security-Policy"), "frame-ancestors 'none'") << got.Status;
      bool signed_in = LeastRank(row.Access) >= 0;
      EXPECT_EQ(got.Header.Get("Cache-Control"), signed_in ? "no-store" : "") << got.Status;
    }
  }
  EXPECT_GT(pages, 0);
}

TEST(PageHeadersTest, AHandlerMayStillChooseItsCaching) {
  auto got = httpd::ServeForTest(pageHeaders(PageCache::NoStore,
                                             [](httpd::Request&, httpd::Response& w) {
                                               w.Header().Set("Cache-Control", "no-cache");
                                               w.WriteHeader(200);
                                             }),
                                 {});
  EXPECT_EQ(got.Header.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(got.Header.Get("X-Frame-Options"), "DENY");
}

TEST(StrictTransportTest, EveryAnswerOfTheHTTPSListener) {
  httpd::Router router;
  router.Handle("GET /{$}", [](httpd::Request&, httpd::Response& w) { w.WriteHeader(204); });
  auto handler = StrictTransport(router.AsHandler());
  for (std::string target : {"/", "/nothing"}) {
    SCOPED_TRACE(target);
    auto got = httpd::ServeForTest(handler, {.Target = target});
    EXPECT_EQ(got.Header.Get("Strict-Transport-Security"), "max-age=31536000");
  }
}

TEST(AccessMatrixTest, BodiesAndTokensOfTheGuardedRoutes) {
  Matrix m;
  auto admin = m.t.Session("ann", "admin");
  for (const auto& row : kAccess) {
    std::string method = MethodOf(row.Pattern);
    if (isSafeMethod(method) || LeastRank(row.Access) < 0) continue;
    SCOPED_TRACE(row.Pattern);
    // Files only where the route takes them.
    httpd::TestRequest multi{.Method = method, .Target = PathOf(row.Pattern), .Body = "--b--\r\n"};
    multi.Header.Set("Host", "q.example");
    multi.Header.Set("Accept-Language", "en");
    multi.Header.Set("Content-Type", "multipart/form-data; boundary=b");
    multi.Header.Set("Cookie", "quorvane_session=" + admin.Token);
    multi.Header.Set("X-CSRF-Token", admin.CSRF);
    EXPECT_EQ(httpd::ServeForTest(m.router.AsHandler(), std::move(multi)).Status, Uploads(row.Access) ? 200 : 415);
    // A body past the cap, with the token inside it.
    std::size_t cap = Uploads(row.Access) ? kUploadBodyCap : kDefaultBodyCap;
    httpd::TestRequest big{.Method = method, .Target = PathOf(row.Pattern),
                           .Body = "csrf_token=" + admin.CSRF + "&pad=" + std::string(cap, 'p')};
    big.Header.Set("Host", "q.example");
    big.Header.Set("Accept-Language", "en");
    big.Header.Set("Content-Type", "application/x-www-form-urlencoded");
    big.Header.Set("Cookie", "quorvane_session=" + admin.Token);
    EXPECT_EQ(httpd::ServeForTest(m.router.AsHandler(), std::move(big)).Status, 413);
  }
  for (const auto& row : kAccess) {
    if (row.Access != Want::Token) continue;
    SCOPED_TRACE(row.Pattern);
    const struct {
      std::string header;
      int status;
    } kTokens[] = {{"", 401}, {"Bearer wrong", 401}, {"Bearer api-token", 200}, {"bearer api-token", 401}};
    for (const auto& c : kTokens) {
      httpd::TestRequest req{.Method = MethodOf(row.Pattern), .Target = PathOf(row.Pattern)};
      req.Header.Set("Host", "q.example");
      req.Header.Set("Accept-Language", "en");
      // A session cookie is no way into the management API.
      req.Header.Set("Cookie", "quorvane_session=" + admin.Token);
      if (!c.header.empty()) req.Header.Set("Authorization", c.header);
      auto got = httpd::ServeForTest(m.router.AsHandler(), std::move(req));
      EXPECT_EQ(got.Status, c.status) << c.header;
    }
  }
  // Without a configured token the API is off.
  TestServer off;
  httpd::TestRequest req{.Target = "/api/v1/certificates"};
  req.Header.Set("Authorization", "Bearer ");
  EXPECT_EQ(httpd::ServeForTest(off.Handler(), std::move(req)).Status, 503);
  httpd::TestRequest unknown{.Method = "DELETE", .Target = "/api/v1/nothing"};
  auto nf = httpd::ServeForTest(off.Handler(), std::move(unknown));
  EXPECT_EQ(nf.Status, 404);
  EXPECT_EQ(nf.Header.Get("Content-Type"), "application/json");
}

TEST(AccessMatrixTest, AgentRoutesOpenOnlyToTheirOwnProof) {
  Matrix m;
  auto admin = m.t.Session("ann", "admin");
  for (const auto& row : kAccess) {
    if (!IsAgentAPI(row.Access)) continue;
    SCOPED_TRACE(row.Pattern);
    // Over HTTPS at the proxy, with a signed-in session and the management token: neither counts here.
    httpd::TestRequest req{.Method = MethodOf(row.Pattern), .Target = PathOf(row.Pattern)};
    req.Header.Set("X-Forwarded-Proto", "https");
    req.Header.Set("Cookie", "quorvane_session=" + admin.Token);
    req.Header.Set("X-CSRF-Token", admin.CSRF);
    req.Header.Set("Authorization", "Bearer api-token");
    auto got = httpd::ServeForTest(m.router.AsHandler(), std::move(req));
    switch (row.Access) {
      case Want::Enroll:
        EXPECT_EQ(got.Status, 503) << "no enrolment token is configured";
        break;
      case Want::SetupLink:
        EXPECT_EQ(got.Status, 200) << "the link itself is the credential";
        break;
      default:
        EXPECT_EQ(got.Status, 401);
        EXPECT_EQ(got.Header.Get("WWW-Authenticate"), "Bearer");
    }
  }
}

TEST(AccessMatrixTest, SignInHandlersChangeNothingWithoutSessionAndToken) {
  TestServer t;
  auto admin = t.Session("admin", "admin");
  auto expired = t.Session("admin", "admin", -1h);
  std::string hash_before = t.server().signIn().AdminHashForTest();
  const struct {
    const char* name;
    std::string cookie, header, body_token, query;
  } kCases[] = {
      {.name = "no cookie", .body_token = admin.CSRF},
      {.name = "expired session", .cookie = expired.Token, .body_token = expired.CSRF},
      {.name = "no token", .cookie = admin.Token},
      {.name = "wrong token", .cookie = admin.Token, .header = std::string(64, '0')},
      {.name = "token only in the query", .cookie = admin.Token, .query = "?csrf_token=" + admin.CSRF},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    for (std::string target : {"/logout", "/account/password"}) {
      httpd::TestRequest req{.Method = "POST", .Target = target + c.query,
                             .Body = "current_password=x&new_password=longenough&confirm_password=longenough" +
                                     (c.body_token.empty() ? "" : "&csrf_token=" + c.body_token)};
      req.Header.Set("Host", "q.example");
      req.Header.Set("Accept-Language", "en");
      req.Header.Set("Content-Type", "application/x-www-form-urlencoded");
      if (!c.cookie.empty()) req.Header.Set("Cookie", "quorvane_session=" + c.cookie);
      if (!c.header.empty()) req.Header.Set("X-CSRF-Token", c.header);
      auto got = httpd::ServeForTest(t.Handler(), std::move(req));
      EXPECT_TRUE(got.Status == 303 || got.Status == 403) << got.Status;
      EXPECT_EQ(got.Header.Values("Set-Cookie").size(), 0u);
      EXPECT_TRUE(t.sessions().Get(base::Context::Background(), admin.Token).value().has_value());
      EXPECT_EQ(t.server().signIn().AdminHashForTest(), hash_before);
    }
  }
}

}  // namespace
}  // namespace quorvane::web
