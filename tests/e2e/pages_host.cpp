// quorvane_e2e_pages: the real web layer (NewServer, its routes and static
// files, over a real database) on a free loopback port, plus the test
// routes that browser tests need. Prints "listening URL" and "database
// PATH" once it serves; stops cleanly on SIGTERM or SIGINT. Test code only:
// the production program carries none of these routes.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "config/settings.h"
#include "html/writer.h"
#include "httpd/request.h"
#include "httpd/response.h"
#include "httpd/router.h"
#include "httpd/server.h"
#include "i18n/catalog.h"
#include "web/testing.h"
#include "web/views/frame_internal.h"
#include "web/views/layout.h"
#include "web/views/localca.h"
#include "web/views/localca_pages.h"
#include "web/views/settings.h"
#include "web/views/update.h"
#include "fixtures_credentials.h"
#include "fixtures_certform.h"
#include "fixtures_certpages.h"
#include "fixtures_certs.h"
#include "fixtures_notify.h"
#include "page_writing.h"

namespace quorvane::e2e {
namespace {

using html::Writer;

// The fixture bodies: markup that the page scripts act on.
void FormsFixture(Writer& w) {
  w.Element("form", {{"id", "confirm-boosted"}, {"method", "post"}, {"action", "/test/echo"}, {"data-confirm", "Really send?"}},
            [&] {
              w.Void("input", {{"type", "hidden"}, {"name", "via"}, {"value", "boost"}});
              w.Element("button", {{"type", "submit"}}, "Send boosted");
            });
  w.Element("form",
            {{"id", "confirm-fetch"}, {"method", "post"}, {"action", "/test/echo?next=/test/page/empty"}, {"data-confirm", "Really send?"},
             {"data-fetch-submit", ""}},
            [&] {
              w.Void("input", {{"type", "hidden"}, {"name", "via"}, {"value", "fetch"}});
              w.Element("button", {{"type", "submit"}}, "Send by fetch");
            });
  w.Element("form", {{"id", "fetch-400"}, {"method", "post"}, {"action", "/test/status/400"}, {"data-fetch-submit", ""}},
            [&] {
              w.Element("p", {{"class", "hidden"}, {"data-form-error", ""}});
              w.Element("button", {{"type", "submit"}}, "Send and fail");
            });
  w.Element("form", {{"id", "fetch-ok"}, {"method", "post"}, {"action", "/test/echo?next=/test/page/empty"}, {"data-fetch-submit", ""}},
            [&] {
              w.Void("input", {{"type", "text"}, {"name", "note"}, {"value", "a&b c"}});
              w.Element("button", {{"type", "submit"}}, "Send and succeed");
            });
  w.Void("input", {{"type", "search"}, {"id", "search"}, {"name", "q"}});
  w.Element("a", {{"id", "to-other"}, {"href", "/test/page/forms?title=Agents"}}, "Other page");
}

void CertFormFixture(Writer& w) {
  w.Element("form", {{"id", "cert"}, {"method", "post"}, {"action", "/test/echo"}}, [&] {
    w.Void("input", {{"type", "text"}, {"name", "common_name"}, {"id", "cn"}});
    w.Element("div", {{"data-sans-field", ""}, {"id", "sans-box"}},
              [&] { w.Void("input", {{"type", "text"}, {"name", "sans"}, {"id", "sans"}}); });
    w.Void("input", {{"type", "checkbox"}, {"name", "wildcard"}, {"value", "1"}, {"id", "wildcard"}, {"data-wildcard", ""}});
    w.Element("div",
              {{"id", "names"}, {"data-wildcard-names", ""}, {"data-keep-space", ""},
               {"data-l-names", "Certificate names: %s"}, {"data-l-dropped", "Covered by the wildcard: %s"}},
              [&] {
                w.Element("span", {{"id", "names-text"}, {"data-names", ""}});
                w.Element("span", {{"id", "dropped-text"}, {"data-dropped", ""}});
              });
    w.Element("select", {{"name", "challenge"}, {"id", "challenge"}, {"data-challenge-select", ""}}, [&] {
      w.Element("option", {{"value", "http-01"}}, "HTTP-01");
      w.Element("option", {{"value", "dns-01"}}, "DNS-01");
      w.Element("option", {{"value", "tls-alpn-01"}}, "TLS-ALPN-01");
    });
    w.Element("div", {{"id", "http-box"}, {"data-challenge-for", "http-01 tls-alpn-01"}}, "web server");
    w.Element("div", {{"id", "dns-box"}, {"data-challenge-for", "dns-01"}}, "DNS provider");
    w.Element("select", {{"name", "ca"}, {"id", "ca"}}, [&] {
      w.Element("option", {{"value", "letsencrypt"}}, "Let's Encrypt");
      w.Element("option", {{"value", "local"}}, "Local CA");
    });
    w.Element("div", {{"id", "ca-local"}, {"data-ca-for", "local"}, {"data-keep-space", ""}}, "local CA options");
    w.Element("div", {{"id", "ca-acme"}, {"data-ca-for", "letsencrypt"}}, "ACME options");
  });
}

void ErrorPopoverFixture(Writer& w) {
  w.Element("div", {{"id", "scroller"}, {"class", "overflow-x-auto"}}, [&] {
    w.Element("table", [&] {
      w.Element("tr", [&] {
        w.Element("td", [&] {
          w.Element("details", {{"class", "err-pop"}, {"id", "pop"}}, [&] {
            w.Element("summary", {{"class", "err-pop-btn"}, {"id", "pop-summary"}}, "!");
            w.Element("div", {{"class", "err-pop-panel"}, {"id", "pop-panel"}}, "connection refused\nwhile deploying");
          });
        });
      });
    });
  });
  // Room to scroll the page.
  w.Element("div", {{"id", "tall"}, {"class", "h-screen"}}, [&] { w.Element("div", {{"class", "h-screen"}}); });
}

void FoundFixture(Writer& w) {
  w.Element("span", {{"id", "badge"}, {"class", "found-badge"}, {"data-found-open", "k1 k2"}}, "2");
  w.Element("span", {{"id", "badge-seen"}, {"class", "found-badge"}, {"data-found-open", "k1"}}, "1");
}

void FoundSeenFixture(Writer& w) {
  w.Element("div", {{"id", "seen"}, {"data-found-seen", "k1 k2"}}, "found list");
}

void BadgeFixture(Writer& w) {
  w.Element("span", {{"id", "page-badge"}, {"class", "badge"}}, "page badge");
}

// The tool corner of the pages without a header.
void ToolsFixture(const base::Context& ctx, Writer& w) {
  w.Element("div", {{"id", "tools"}, {"class", "login-tools"}}, [&] {
    web::views::langSwitch(ctx)(w);
    web::views::themeToggle(ctx)(w);
  });
}

using Fixture = std::function<void(const base::Context&, Writer&)>;

Fixture Plain(void (*write)(Writer&)) {
  return [write](const base::Context&, Writer& w) { write(w); };
}

const std::map<std::string, Fixture, std::less<>>& Fixtures() {
  static const auto* fixtures = new std::map<std::string, Fixture, std::less<>>{
      {"empty", [](const base::Context&, Writer&) {}},
      {"forms", Plain(FormsFixture)},
      {"certform", Plain(CertFormFixture)},
      {"errpop", Plain(ErrorPopoverFixture)},
      {"found", Plain(FoundFixture)},
      {"found-seen", Plain(FoundSeenFixture)},
      {"badge", Plain(BadgeFixture)},
      {"tools", ToolsFixture},
      {"certs", CertsFixture}, {"certs-reopen", CertsReopenFixture}, {"certs-long", CertsLongFixture},
  };
  return *fixtures;
}

// The user of the session cookie, as a full page sees it; no user without one.
web::views::User PageUser(web::testing::TestServer& t, httpd::Request& r) {
  std::optional<std::string> token = r.Cookie(t.CookieName());
  if (!token) return {};
  auto session = t.sessions().Get(r.Context(), *token);
  if (!session || !session->has_value()) return {};
  const store::Session& s = **session;
  web::views::User user = t.server().ViewUserForTest(s.Username, s.Role, s.CSRFToken);
  const httpd::Values& q = r.Query();
  if (q.Has("update")) user.UpdateTo = std::string(q.Get("update"));
  if (q.Has("major")) {
    user.NextMajor = web::views::NextMajorNotice{.Version = std::string(q.Get("major")) + ".0.0",
                                                 .Major = base::ParseInt(q.Get("major")).value_or(0),
                                                 .Current = 1,
                                                 .InfoURL = "https://example.invalid/release"};
  }
  return user;
}

// The update manager as the update panel's browser test scripts it: a
// release on offer ("offer"), installed with the service restarting
// ("restarting"), no server ("down": the status poll fails with 502) and the
// restarted server running the new release ("back"); with forbid every
// update route refuses with 403. Every update request is logged.
struct UpdateScript {
  std::mutex mu;
  std::string phase = "offer";
  bool forbid = false;
  std::optional<web::views::NextMajorNotice> notice;
  nlohmann::ordered_json log = nlohmann::ordered_json::array();
};

constexpr std::string_view kScriptRunning = "v1.0.14.190+b1a2c3d";
constexpr std::string_view kScriptOffered = "v1.0.15.195+c74531c";

// The status in the script's phase; expect is the status poll's version.
web::views::UpdateStatus ScriptedUpdate(const UpdateScript& s, std::string_view expect) {
  web::views::UpdateStatus status{.Mode = "auto",
                                  .Enabled = true,
                                  .Window = "02:00-05:30",
                                  .Current = std::string(kScriptRunning),
                                  .Latest = std::string(kScriptOffered),
                                  .Available = true,
                                  .Notes = "Fixes:\n- renewals of wildcard names\n- agent reconnects",
                                  .Checked = *base::ParseRFC3339("2026-03-01T12:30:00Z"),
                                  .NextMajor = s.notice};
  if (s.phase == "restarting") {
    status.Installed = std::string(kScriptOffered);
    status.Restarting = true;
  } else if (s.phase == "back") {
    status.Current = std::string(kScriptOffered);
    status.Available = false;
    status.Notes.clear();
    status.Done = expect == status.Current;
  }
  return status;
}

// POST check and apply, GET status: the panel in the script's phase. The
// posted token must be the session's, as the real guard wants it.
void ServeUpdateRoute(web::testing::TestServer& t, UpdateScript& script, std::string_view route, httpd::Request& r,
                      httpd::Response& w) {
  base::Context ctx = RequestLang(r);
  (void)r.ParseForm();
  const std::vector<std::string>& tokens = r.PostForm().All("csrf_token");
  std::string session_token = PageUser(t, r).CSRF;
  std::string expect(r.Query().Get("expect"));
  std::lock_guard lock(script.mu);
  int code = 200;
  if (script.forbid) code = 403;
  if (route != "status" && (tokens.empty() || session_token.empty() || tokens.front() != session_token)) code = 403;
  if (route == "status" && script.phase == "down") code = 502;
  script.log.push_back({{"route", route}, {"code", code}, {"tokens", tokens}, {"expect", expect},
                        {"query", r.RawQuery()}});
  if (code != 200) {
    httpd::TextError(w, code == 403 ? "forbidden" : "bad gateway", code);
    return;
  }
  if (route == "apply") script.phase = "restarting";
  WriteHTML(w, ctx, web::views::UpdatePanel(ctx, ScriptedUpdate(script, expect)));
}

void RegisterUpdateFixtures(httpd::Router& router, web::testing::TestServer& t, UpdateScript& script) {
  // The settings page open at the update section; ?major=N also announces major N.
  router.Handle("GET /test/update-page", [&](httpd::Request& r, httpd::Response& w) {
    base::Context ctx = RequestLang(r);
    web::views::User user = PageUser(t, r);
    web::views::SettingsData data{.Section = "update"};
    {
      std::lock_guard lock(script.mu);
      script.notice = user.NextMajor;
      data.Update = ScriptedUpdate(script, "");
    }
    WriteHTML(w, ctx, web::views::SettingsPage(ctx, user, data));
  });
  router.Handle("POST /test/update-script", [&](httpd::Request& r, httpd::Response& w) {
    std::lock_guard lock(script.mu);
    script.phase = std::string(r.Query().Get("phase"));
    script.forbid = r.Query().Get("forbid") == "1";
    if (script.phase == "offer") script.log = nlohmann::ordered_json::array();
    w.WriteHeader(204);
  });
  router.Handle("GET /test/update-log", [&](httpd::Request&, httpd::Response& w) {
    std::lock_guard lock(script.mu);
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    w.Write(script.log.dump());
  });
  for (std::string_view route : {"check", "apply"}) {
    router.Handle(std::string("POST /settings/update/") + std::string(route),
                  [&t, &script, route](httpd::Request& r, httpd::Response& w) { ServeUpdateRoute(t, script, route, r, w); });
  }
  router.Handle("GET /settings/update/status",
                [&](httpd::Request& r, httpd::Response& w) { ServeUpdateRoute(t, script, "status", r, w); });
}

// The configuration editor over the real key table, with values as a
// config file gives them. The query picks the section (s), a listen address
// (listen), keys set by the environment (env=1), pending keys with or
// without the restart offer (pending=1, restart=1), a proxy test result
// (proxy=ok or fail) and the notices (error=1, flash=1).
web::views::ConfigPageData ConfigFixtureData(const httpd::Values& q) {
  static const std::map<std::string, std::string, std::less<>> kValues = {
      {"server.http_addr", "127.0.0.1:8443"}, {"auth.session_ttl", "12h"},
      {"server.tls_cert", "/etc/quorvane/tls/web.pem"}, {"server.renew_interval", "1h"},
      {"server.deploy_retry_interval", "5m"}, {"server.deploy_retry_max_interval", "6h"},
      {"server.deploy_retries", "0"}, {"server.data_dir", "/var/lib/quorvane"}, {"database.dsn", "quorvane.db"},
      {"server.challenge_http_port", "80"}, {"server.dns_resolvers", "cloudflare, google"},
      {"auth.local_admin_user", "admin"}, {"agent.listen_addr", ":8444"}, {"agent.auto_update_after", "24h"},
      {"proxy.url", "http://proxy.example.local:8080"}, {"proxy.no_proxy", "intranet.example.local"},
      {"update.mode", "notify"}, {"update.interval", "6h"}, {"update.window", "02:00-05:00"},
      {"logging.level", "info"}, {"logging.format", "text"}};
  static const std::vector<std::string_view> kStored = {"server.api_token"};
  static const std::vector<std::string_view> kFromEnv = {"auth.session_ttl", "server.renew_interval",
                                                         "server.challenge_http_port", "server.api_token",
                                                         "agent.enroll_token", "update.interval",
                                                         "logging.format"};
  static const std::vector<std::string_view> kPending = {"server.http_addr", "logging.level"};
  auto has = [](const std::vector<std::string_view>& keys, std::string_view key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
  };
  bool env = q.Get("env") == "1";
  bool pending = q.Get("pending") == "1";
  web::views::ConfigPageData data{.Path = "/etc/quorvane/config.yaml", .CanRestart = q.Get("restart") == "1"};
  for (const auto& group : config::SettingGroups()) {
    if (group.ID == "ldap") continue;
    web::views::ConfigGroup out{.ID = group.ID};
    for (const auto& f : group.Fields) {
      web::views::ConfigField field{.Key = f.Key, .Kind = f.Kind, .Options = f.Options,
                                    .Wide = f.Kind == "list" || f.Kind == "listen"};
      if (f.Kind == "secret") {
        field.SecretSet = has(kStored, f.Key);
      } else if (auto v = kValues.find(f.Key); v != kValues.end()) {
        field.Value = v->second;
      }
      if (f.Key == "server.http_addr" && q.Has("listen")) field.Value = std::string(q.Get("listen"));
      if (env && has(kFromEnv, f.Key)) {
        field.Env = "QUORVANE_" + base::ToUpperASCII(f.Key);
        std::replace(field.Env.begin(), field.Env.end(), '.', '_');
      }
      if (pending && has(kPending, f.Key)) {
        field.Pending = true;
        data.Pending.push_back(f.Key);
      }
      out.Fields.push_back(std::move(field));
    }
    // The proxy password lives in the database, not in the file: the page places it after the URL.
    if (group.ID == "proxy" && !out.Fields.empty()) {
      web::views::ConfigField password{.Key = "proxy.password", .Kind = "secret", .SecretSet = true};
      if (env) password.Env = "QUORVANE_PROXY_URL";
      password.Pending = pending;
      if (pending) data.Pending.push_back(password.Key);
      out.Fields.insert(out.Fields.begin() + 1, std::move(password));
    }
    data.Groups.push_back(std::move(out));
  }
  std::sort(data.Pending.begin(), data.Pending.end());
  if (q.Get("proxy") == "ok") {
    data.ProxyTest = web::views::ProxyTestResult{
        .OK = true, .Detail = "www.dorvik.de answered in 42ms via http://proxy.example.local:8080"};
  } else if (q.Get("proxy") == "fail") {
    data.ProxyTest = web::views::ProxyTestResult{
        .Detail = "connection refused (via http://proxy.example.local:8080)",
        .Hint = "The proxy does not accept connections: check its address and port."};
  }
  if (q.Get("error") == "1") data.Error = "could not write \"config.yaml\": permission denied";
  if (q.Get("flash") == "1") data.Flash = "Saved. The changes apply after a restart.";
  return data;
}

void RegisterConfigFixtures(httpd::Router& router, web::testing::TestServer& t) {
  router.Handle("GET /test/config-page", [&t](httpd::Request& r, httpd::Response& w) {
    base::Context ctx = RequestLang(r);
    web::views::SettingsData data{.Section = std::string(r.Query().Get("s")), .HasConfig = true,
                                  .Config = ConfigFixtureData(r.Query()),
                                  .Update = {.Mode = "notify", .Enabled = true, .Window = "02:00-05:00",
                                             .Current = std::string(kScriptRunning)}};
    WriteHTML(w, ctx, web::views::SettingsPage(ctx, PageUser(t, r), data));
  });
}

// A CA's page whose list ran out a day ago, with its sign-now form refused
// as an expired CA is; and the settings section "crl" with a suggested
// server name, so that its button is there whatever this machine is named.
void RegisterCRLFixtures(httpd::Router& router, web::testing::TestServer& t) {
  router.Handle("GET /test/crl-ca-page", [&t](httpd::Request& r, httpd::Response& w) {
    base::Context ctx = RequestLang(r);
    const base::Clock& clock = base::RealClock::Get();
    base::Time now = clock.Now();
    web::views::LocalCADetailData data{
        .CA = {.ID = "crl-fixture", .Name = "Fixture TLS CA", .Purpose = "tls-server", .KeyType = "ec256",
               .Subject = "CN=Fixture TLS CA", .Issuer = "CN=Fixture Root", .NotAfter = now + std::chrono::hours(24 * 900),
               .FileBase = "fixture-tls-ca", .HasKey = true},
        .Root = {.ID = "crl-fixture-root", .Name = "Fixture Root", .Root = true, .FileBase = "fixture-root"},
        .CRL = web::views::CRLInfo{
            .Signed = true,
            .Number = 41,
            .ThisUpdate = now - std::chrono::hours(24 * 8),
            .NextUpdate = now - std::chrono::hours(24),
            .URL = "http://crl.corp.example/crl/crl-fixture.crl",
            .Served = true,
            .Revoked = {{.CertificateID = "c-app", .CommonName = "app.corp.example", .Serial = "5e1f0c22a9d34b7e",
                         .RevokedAt = now - std::chrono::hours(24 * 20), .NotAfter = now + std::chrono::hours(24 * 60),
                         .Reason = 1},
                        {.CommonName = "gone.corp.example", .Serial = "3a", .RevokedAt = now - std::chrono::hours(24 * 10),
                         .NotAfter = now + std::chrono::hours(24 * 30), .Reason = 4}},
            .ListDays = 7}};
    WriteHTML(w, ctx, web::views::LocalCADetailPage(ctx, clock, PageUser(t, r), data));
  });
  router.Handle("POST /ca/crl-fixture/crl/sign", [](httpd::Request& r, httpd::Response& w) {
    base::Context ctx = RequestLang(r);
    httpd::TextError(w, i18n::T(i18n::FromContext(ctx), "err.localca.ca_expired", "Fixture TLS CA"), 400);
  });
  router.Handle("GET /test/crl-section", [&t](httpd::Request& r, httpd::Response& w) {
    base::Context ctx = RequestLang(r);
    web::views::SettingsData data{
        .Section = "crl",
        .CRL = {.Available = true, .Suggestion = "http://srv01.corp.example", .Port = 80}};
    WriteHTML(w, ctx, web::views::SettingsPage(ctx, PageUser(t, r), data));
  });
}

void ServePage(web::testing::TestServer& t, httpd::Request& r, httpd::Response& w) {
  const auto& fixtures = Fixtures();
  auto fixture = fixtures.find(r.PathValue("fixture"));
  if (fixture == fixtures.end()) {
    httpd::TextError(w, "no such fixture", 404);
    return;
  }
  base::Context ctx = RequestLang(r);
  std::string title = r.Query().Has("title") ? std::string(r.Query().Get("title")) : "Dashboard";
  // The fixtures' pages stand in for the real ones of these titles.
  web::views::NavSection section = title == "Agents"      ? web::views::NavSection::Agents
                                   : title == "Audit log" ? web::views::NavSection::Audit
                                   : title == "Dashboard" ? web::views::NavSection::Dashboard
                                                          : web::views::NavSection::None;
  web::views::User user = PageUser(t, r);
  const Fixture& body = fixture->second;
  html::Component page;
  if (r.Query().Has("standalone")) {
    // The settings page: the dialog stands open around the fixture.
    html::Component dialog_body = [&](Writer& out) {
      out.Element("section", {{"id", "standalone-body"}, {"class", "set-panel"}}, [&] {
        out.Element("span", {{"id", "panel-badge"}, {"class", "badge"}}, "panel badge");
        body(ctx, out);
      });
    };
    page = web::views::layoutShell(ctx, section, title, dialog_body, user, nullptr);
  } else {
    page = web::views::Layout(ctx, section, title, user, [&](Writer& out) { body(ctx, out); });
  }
  WriteHTML(w, ctx, page);
}

int Run() {
  // Signals are taken by sigwait below; blocked before any thread starts.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  web::testing::TestServer t;
  std::mutex echo_mu;
  int echo_hits = 0;
  nlohmann::ordered_json echo_last = nlohmann::ordered_json::object();

  httpd::Router router;
  router.Handle("GET /test/page/{fixture}", [&](httpd::Request& r, httpd::Response& w) { ServePage(t, r, w); });
  router.Handle("POST /test/publish", [&](httpd::Request& r, httpd::Response& w) {
    t.server().PublishForTest(r.Query().Get("event"));
    w.WriteHeader(204);
  });
  // Answers once n event streams are open, so a test publishes only to a listening page.
  router.Handle("GET /test/event-clients", [&](httpd::Request& r, httpd::Response& w) {
    std::size_t n = static_cast<std::size_t>(base::ParseInt(r.Query().Get("n")).value_or(1));
    bool ready = t.server().WaitEventClientsForTest(n, std::chrono::seconds(10));
    httpd::TextError(w, ready ? "ready" : "not enough event streams", ready ? 200 : 504);
  });
  // Answers a posted form with its fields as JSON, or with a redirect to
  // the query's "next" (as the real form handlers answer), and remembers it.
  router.Handle("POST /test/echo", [&](httpd::Request& r, httpd::Response& w) {
    if (auto parsed = r.ParseForm(); !parsed) {
      httpd::TextError(w, "bad form", 400);
      return;
    }
    nlohmann::ordered_json fields = nlohmann::ordered_json::object();
    for (const auto& [key, values] : r.PostForm()) fields[key] = values.empty() ? "" : values.front();
    {
      std::lock_guard lock(echo_mu);
      echo_hits++;
      echo_last = fields;
    }
    if (std::string_view next = r.Query().Get("next"); next.starts_with("/test/")) {
      w.Header().Set("Location", next);
      w.WriteHeader(303);
      return;
    }
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    w.Write(fields.dump());
  });
  router.Handle("GET /test/echo-count", [&](httpd::Request&, httpd::Response& w) {
    std::lock_guard lock(echo_mu);
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    w.Write(nlohmann::ordered_json{{"hits", echo_hits}, {"last", echo_last}}.dump());
  });
  router.Handle("/test/status/{code}", [](httpd::Request& r, httpd::Response& w) {
    int code = static_cast<int>(base::ParseInt(r.PathValue("code")).value_or(500));
    w.WriteHeader(code >= 200 && code <= 599 ? code : 500);
  });
  // The restart page, and its poll answered as an old server ("old": 204),
  // no server ("down": 503) or the restarted one ("back": 204 with the
  // redirect), as the test sets it.
  std::mutex restart_mu;
  std::string restart_mode = "old";
  router.Handle("GET /test/restarting", [&](httpd::Request& r, httpd::Response& w) {
    base::Context ctx = RequestLang(r);
    WriteHTML(w, ctx, web::views::RestartingPage(ctx, std::string(r.Query().Get("stamp")), PageUser(t, r)));
  });
  router.Handle("POST /test/restart-poll", [&](httpd::Request& r, httpd::Response& w) {
    std::lock_guard lock(restart_mu);
    restart_mode = std::string(r.Query().Get("mode"));
    w.WriteHeader(204);
  });
  router.Handle("GET /settings/config/back", [&](httpd::Request&, httpd::Response& w) {
    std::lock_guard lock(restart_mu);
    if (restart_mode == "down") {
      w.WriteHeader(503);
      return;
    }
    if (restart_mode == "back") w.Header().Set("HX-Redirect", "/settings/config");
    w.WriteHeader(204);
  });
  UpdateScript update_script;
  RegisterUpdateFixtures(router, t, update_script);
  RegisterConfigFixtures(router, t);
  RegisterCRLFixtures(router, t);
  RegisterCredentialFixtures(router, t);
  RegisterCertFormFixtures(router, t);
  RegisterCertPageFixtures(router, t);
  AddNotifyRoutes(router, [&t](httpd::Request& r) { return PageUser(t, r); });
  const httpd::Handler& real = t.Handler();
  router.Handle("/", [&real](httpd::Request& r, httpd::Response& w) { real(r, w); });

  auto server = httpd::Server::Listen({.Addr = "127.0.0.1:0", .Handler = router.AsHandler()});
  if (!server) {
    std::fprintf(stderr, "quorvane_e2e_pages: %s\n", server.error().Message().c_str());
    return 1;
  }
  std::printf("database %s\nlistening http://%s\n", t.DatabasePath().c_str(), (*server)->Addr().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  auto [done, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  (void)(*server)->Shutdown(done);
  cancel();
  return 0;
}

}  // namespace
}  // namespace quorvane::e2e

int main() { return quorvane::e2e::Run(); }
