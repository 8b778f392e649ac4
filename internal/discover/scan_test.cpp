// The scan framework: the row order and platform filter, error lines and
// their localisable forms, faults in detectors, the application cap, the
// deadline and cancellation, and the normalisation of each find.

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/timefmt.h"
#include "discover/containers_internal.h"
#include "discover/renewal_internal.h"
#include "discover/scan_internal.h"
#include "discover/scan_testing.h"
#include "discover/windows_testing.h"

namespace quorvane::discover {
namespace {

using namespace std::chrono_literals;
using testing::TestRoot;

base::Time At(std::string_view text) { return base::ParseRFC3339(text).value(); }

scanner Row(std::string kind, std::vector<std::string> goos, checkFunc check) {
  return {std::move(kind), std::move(goos), std::move(check)};
}

found Find(App app, appTrust tr = {}) { return {std::move(app), std::move(tr)}; }

TEST(ScanTest, TwoRowsGiveExactJSONThatDecodesAndEnforceTrustKeeps) {
  TestRoot root;
  root.File("/etc/nginx/nginx.conf", "events {}\n");
  env e = root.Env();
  base::FakeClock clock(At("2026-02-01T10:00:00.25Z"));
  scanSteps steps;
  steps.clock = &clock;
  steps.rows = {
      Row("nginx", {},
          [&](const base::Context&, env&) {
            clock.Advance(1500ms);
            scanResult r;
            r.apps.push_back(Find(App{.Name = "web",
                                      .Source = "/etc/nginx/nginx.conf",
                                      .Hosts = {" a.example.com", "a.example.com ", "", "b.example.com"},
                                      .Listen = {"443", "443"},
                                      .TLS = true,
                                      .Suggest = Suggestion{.Type = "nginx",
                                                            .Config = {{"cert_path", "/etc/nginx/{name}.pem"},
                                                                       {"key_path", "$ssl_dir/k.pem"},
                                                                       {"reload_command", ""}}}}));
            r.err = i18n::E("err.scan.no_command");
            return r;
          }),
      Row("iis", {"windows"}, [](const base::Context&, env&) -> scanResult { throw std::runtime_error("ran"); }),
      Row("mysql", {}, [](const base::Context&, env&) {
        scanResult r;
        r.apps.push_back(Find(App{.Kind = "mariadb", .Source = "/etc/mysql/my.cnf"}));
        return r;
      }),
  };
  Report report = scan(base::Context::Background(), e, steps);
  report.Platform = "linux-amd64";
  const std::string json = EncodeReport(report);
  EXPECT_EQ(json,
            R"({"scanned_at":"2026-02-01T10:00:00.25Z","duration_ms":1500,"platform":"linux-amd64","apps":[)"
            R"({"kind":"nginx","name":"web","source":"/etc/nginx/nginx.conf","hosts":["a.example.com","b.example.com"],)"
            R"("listen":["443"],"tls":true,"suggest":{"type":"nginx","config":{"cert_path":"/etc/nginx/{name}.pem"}}},)"
            R"({"kind":"mariadb","source":"/etc/mysql/my.cnf","tls":false}],)"
            R"("errors":["nginx: command not available"],)"
            R"("errors_msg":[[{"k":"msg.scan.error","a":["nginx","\u0000m:[{\"k\":\"err.scan.no_command\"}]"]}]],)"
            R"("trust_checked":true})");
  auto back = DecodeReport(json);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, report);
  Report enforced = *back;
  enforced.EnforceTrust();
  EXPECT_EQ(enforced, report);
}

TEST(ScanTest, ErrorLinesAndTheirLocalisableForms) {
  const struct {
    std::string_view name;
    std::vector<scanner> rows;
    std::vector<std::string> lines;
    std::vector<std::string> msgs;  // encoded; empty list: no errors_msg
  } kCases[] = {
      {.name = "error line comes before the apps, both apps kept",
       .rows = {Row("caddy", {},
                    [](const base::Context&, env&) {
                      return scanResult{{Find(App{.Source = "/a"}), Find(App{.Source = "/b"})}, Error("boom")};
                    })},
       .lines = {"caddy: boom"},
       .msgs = {}},
      {.name = "plain first, localisable second",
       .rows = {Row("caddy", {}, [](const base::Context&, env&) { return scanResult{{}, Error("plain")}; }),
                Row("grafana", {},
                    [](const base::Context&, env&) {
                      return scanResult{{}, i18n::E("err.scan.is_dir", "/etc/grafana")};
                    })},
       .lines = {"caddy: plain", "grafana: /etc/grafana is a directory"},
       .msgs = {"", i18n::TextOf("msg.scan.error", "grafana", i18n::E("err.scan.is_dir", "/etc/grafana")).Encode()}},
      {.name = "a throwing detector gives the panic text and later rows run",
       .rows = {Row("tomcat", {}, [](const base::Context&, env&) -> scanResult { throw std::runtime_error("bad index"); }),
                Row("keycloak", {}, [](const base::Context&, env&) -> scanResult { throw 42; }),
                Row("gitea", {}, [](const base::Context&, env&) { return scanResult{{}, Error("later")}; })},
       .lines = {"tomcat: scanner failed: bad index", "keycloak: scanner failed: unknown exception", "gitea: later"},
       .msgs = {i18n::TextOf("msg.scan.error", "tomcat", i18n::E("err.scan.panic", "bad index")).Encode(),
                i18n::TextOf("msg.scan.error", "keycloak", i18n::E("err.scan.panic", "unknown exception")).Encode(),
                ""}},
      {.name = "rows of another system never run",
       .rows = {Row("rdp", {"windows"}, [](const base::Context&, env&) { return scanResult{{}, Error("ran")}; }),
                Row("docker", {"linux", "darwin", "freebsd"},
                    [](const base::Context&, env&) { return scanResult{{}, Error("ran")}; })},
       .lines = {"docker: ran"},
       .msgs = {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TestRoot root;
    env e = root.Env(false);
    scanSteps steps;
    steps.rows = c.rows;
    Report r = scan(base::Context::Background(), e, steps);
    EXPECT_EQ(r.Errors, c.lines);
    std::vector<std::string> msgs;
    for (const auto& t : r.ErrorsMsg) msgs.push_back(t.Encode());
    EXPECT_EQ(msgs, c.msgs);
  }
}

TEST(ScanTest, AddErrorDropsAFormThatDoesNotRenderToTheLine) {
  Report r;
  addError(r, "first", {});
  addError(r, "second", i18n::TextOf("msg.scan.canceled"));
  addError(r, "context canceled", i18n::TextOf("msg.scan.canceled"));
  EXPECT_EQ(r.Errors, (std::vector<std::string>{"first", "second", "context canceled"}));
  ASSERT_EQ(r.ErrorsMsg.size(), 3u);
  EXPECT_TRUE(r.ErrorsMsg[0].Empty());
  EXPECT_TRUE(r.ErrorsMsg[1].Empty());
  EXPECT_EQ(r.ErrorsMsg[2], i18n::TextOf("msg.scan.canceled"));
}

TEST(ScanTest, AThousandAppsStayAndLaterErrorsAreStillRecorded) {
  auto many = [](int n) {
    return [n](const base::Context&, env&) {
      scanResult r;
      for (int i = 0; i < n; i++) r.apps.push_back(Find(App{.Name = std::to_string(i)}));
      return r;
    };
  };
  TestRoot root;
  env e = root.Env(false);
  scanSteps steps;
  steps.rows = {Row("caddy", {}, many(990)), Row("grafana", {}, many(20)),
                Row("gitea", {}, [](const base::Context&, env&) { return scanResult{{}, Error("late")}; })};
  Report r = scan(base::Context::Background(), e, steps);
  ASSERT_EQ(r.Apps.size(), 1000u);
  EXPECT_EQ(r.Apps[989].Kind, "caddy");
  EXPECT_EQ(r.Apps[999].Kind, "grafana");
  EXPECT_EQ(r.Apps[999].Name, "9");
  EXPECT_EQ(r.Errors, std::vector<std::string>{"gitea: late"});
}

TEST(ScanTest, DeadlineAndCancellationStopTheScan) {
  const struct {
    std::string_view name;
    bool cancel;
    std::string last;
    std::string nested;
  } kCases[] = {
      {.name = "deadline", .cancel = false, .last = "scan stopped: context deadline exceeded", .nested = "msg.scan.timeout"},
      {.name = "cancel", .cancel = true, .last = "scan stopped: context canceled", .nested = "msg.scan.canceled"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TestRoot root;
    env e = root.Env(false);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::atomic<bool> later_ran{false};
    bool dropped = false, renewed = false;
    scanSteps steps;
    steps.deadline = 200ms;
    steps.rows = {
        Row("caddy", {},
            [&, cancel](const base::Context& sctx, env&) {
              if (c.cancel) cancel();
              sctx.Wait();
              return scanResult{{Find(App{.Name = "kept"})}, std::nullopt};
            }),
        Row("grafana", {},
            [&](const base::Context&, env&) {
              later_ran = true;
              return scanResult{};
            }),
    };
    steps.dropClaimed = [&](std::vector<App> apps) {
      dropped = true;
      return apps;
    };
    steps.detectRenewal = [&](const base::Context&, env&, std::vector<App>& apps) {
      renewed = true;
      EXPECT_EQ(apps.size(), 1u);
    };
    Report r = scan(ctx, e, steps);
    EXPECT_FALSE(later_ran);
    EXPECT_TRUE(dropped);
    EXPECT_TRUE(renewed);
    ASSERT_FALSE(r.Errors.empty());
    EXPECT_EQ(r.Errors.back(), c.last);
    ASSERT_EQ(r.ErrorsMsg.size(), r.Errors.size());
    EXPECT_EQ(r.ErrorsMsg.back(), i18n::TextOf("msg.scan.stopped", i18n::MsgArg(c.nested)));
    EXPECT_EQ(r.ErrorsMsg.back().String(), c.last);
    if (!c.cancel) {
      EXPECT_GE(r.DurationMS, 200);
    }
    cancel();
  }
}

TEST(ScanTest, FinishAppNormalisesEachFind) {
  const struct {
    std::string_view name;
    App in;
    std::string managed;
    bool suggestion;
    bool tls;
  } kCases[] = {
      {.name = "snakeoil is the system's",
       .in = {.CertFile = "/etc/ssl/certs/ssl-cert-snakeoil.pem", .Suggest = Suggestion{.Type = "nginx"}},
       .managed = "system", .suggestion = false, .tls = true},
      {.name = "a certbot live folder",
       .in = {.CertFile = "/etc/letsencrypt/live/a.example/fullchain.pem", .Suggest = Suggestion{.Type = "nginx"}},
       .managed = "certbot", .suggestion = false, .tls = true},
      {.name = "what the detector set stays",
       .in = {.CertFile = "/etc/letsencrypt/live/a/fullchain.pem", .Managed = "acme",
              .Suggest = Suggestion{.Type = "nginx"}},
       .managed = "acme", .suggestion = true, .tls = true},
      {.name = "vendor without a file still loses the suggestion",
       .in = {.Managed = "vendor", .Suggest = Suggestion{.Type = "apache"}},
       .managed = "vendor", .suggestion = false, .tls = false},
      {.name = "an ordinary file keeps it",
       .in = {.CertFile = "/etc/nginx/a.pem", .Suggest = Suggestion{.Type = "nginx"}},
       .managed = "", .suggestion = true, .tls = true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TestRoot root;
    env e = root.Env(false);
    found f{c.in, {.files = {"/x"}}};
    finishApp(e, f);
    EXPECT_EQ(f.app.Managed, c.managed);
    EXPECT_EQ(f.app.Suggest.has_value(), c.suggestion);
    EXPECT_EQ(f.app.TLS, c.tls);
    EXPECT_TRUE(f.tr.files.empty());
  }
}

// Folder walks give "/" paths on Windows hosts and joins "\\" ones; the
// report holds every path in the one form.
TEST(ScanTest, FinishAppGivesWindowsPathsOneSeparator) {
  const struct {
    std::string_view name, goos, in, want;
  } kCases[] = {
      {"a walked path", "windows", "C:/Program Files/App/conf/server.pem", "C:\\Program Files\\App\\conf\\server.pem"},
      {"mixed", "windows", "C:/keycloak\\conf\\keycloak.conf", "C:\\keycloak\\conf\\keycloak.conf"},
      {"already one form", "windows", "D:\\certs\\a.pem", "D:\\certs\\a.pem"},
      {"UNC with slashes", "windows", "//files/share/a.pem", "\\\\files\\share\\a.pem"},
      {"UNC mixed", "windows", "\\\\files/share\\a.pem", "\\\\files\\share\\a.pem"},
      {"no path", "windows", "HTTP.sys 0.0.0.0:443", "HTTP.sys 0.0.0.0:443"},
      {"a URL stays", "windows", "https://vault.example/v1/pki", "https://vault.example/v1/pki"},
      {"a container's path stays", "windows", "/certs/a.pem", "/certs/a.pem"},
      {"Unix hosts keep theirs", "linux", "C:/not/windows", "C:/not/windows"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TestRoot root;
    env e = root.Env(false);
    e.goos = std::string(c.goos);
    const std::string in(c.in), want(c.want);
    found f{App{.Source = in, .CertFile = in, .KeyFile = in,
                .Suggest = Suggestion{.Type = "service",
                                      .Config = {{"cert_path", in}, {"cert_dir", in}, {"dynamic_file", in},
                                                 {"reload_command", in}}}},
            {}};
    finishApp(e, f);
    EXPECT_EQ(f.app.Source, want);
    EXPECT_EQ(f.app.CertFile, want);
    EXPECT_EQ(f.app.KeyFile, want);
    EXPECT_EQ(testing::SuggestConf(f.app, "cert_path"), want);
    EXPECT_EQ(testing::SuggestConf(f.app, "cert_dir"), want);
    EXPECT_EQ(testing::SuggestConf(f.app, "dynamic_file"), want);
    // A command is no path: its switches may be written with "/".
    EXPECT_EQ(testing::SuggestConf(f.app, "reload_command"), in);
  }
}

TEST(ScanTest, FinishAppReadsTheNamedCertificate) {
  TestRoot root;
  root.File("/etc/nginx/a.pem", "not a certificate");
  env e = root.Env(false);
  found f{App{.CertFile = "/etc/nginx/a.pem"}, {}};
  finishApp(e, f);
  EXPECT_FALSE(f.app.Cert.has_value());
  EXPECT_TRUE(f.app.TLS);
}

TEST(ScanTest, UniqTrimsDropsEmptiesAndRepeats) {
  EXPECT_EQ(uniq({" a", "a ", "", "b"}), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(uniq({}).empty());
}

TEST(ScanTest, TheTableHoldsThirtyTwoRowsInOrder) {
  std::vector<std::string> kinds;
  for (const auto& row : scanners()) kinds.push_back(row.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{
                       "nginx", "apache", "traefik", "haproxy", "caddy", "lighttpd", "iis", "exchange",
                       "mailstore", "prtg", "scriptrunner", "rdp", "winrm", "mssql", "postfix", "dovecot",
                       "postgresql", "mysql", "proxmox", "cockpit", "webmin", "grafana", "mosquitto", "tomcat",
                       "keycloak", "enaio", "openldap", "gitlab", "gitea", "docker", "httpsys", "tlsport"}));
  int windows_only = 0;
  for (const auto& row : scanners()) windows_only += row.runsOn("windows") && !row.runsOn("linux");
  EXPECT_EQ(windows_only, 10);
}

TEST(ScanTest, ScanOfTheRealHostNamesItsPlatform) {
  HostAccess host = HostAccess::Real();
  host.trust = nullptr;
  Report r = Scan(base::Context::Background(), host);
  EXPECT_EQ(r.Platform, host.platform);
  EXPECT_TRUE(r.Platform.starts_with("linux-"));
  EXPECT_FALSE(r.TrustChecked);
}

}  // namespace
}  // namespace quorvane::discover

namespace quorvane::discover {
namespace {

TEST(ScanTest, TheDefaultStepsDropClaimedPortsAndMarkRenewals) {
  TestRoot root;
  root.File("/etc/cron.d/renew", "0 3 * * * root /usr/local/bin/renew --out /etc/nginx/site.pem\n");
  env e = root.Env(false);
  scanSteps steps;
  steps.rows = {
      Row("nginx", {},
          [](const base::Context&, env&) {
            return scanResult{{Find(App{.Listen = {"443"}, .TLS = true, .CertFile = "/etc/nginx/site.pem"})},
                              std::nullopt};
          }),
      Row("tlsport", {},
          [](const base::Context&, env&) {
            return scanResult{{Find(App{.Listen = {"443"}, .TLS = true}), Find(App{.Listen = {"8443"}, .TLS = true})},
                              std::nullopt};
          }),
  };
  Report r = scan(base::Context::Background(), e, steps);
  ASSERT_EQ(r.Apps.size(), 2u);
  EXPECT_EQ(r.Apps[0].RenewedBy, "cron");
  EXPECT_EQ(r.Apps[0].RenewalDetail, "/etc/cron.d/renew: 0 3 * * * root /usr/local/bin/renew --out /etc/nginx/site.pem");
  EXPECT_EQ(r.Apps[1].Kind, "tlsport");
  EXPECT_EQ(r.Apps[1].Listen, std::vector<std::string>{"8443"});
}

}  // namespace
}  // namespace quorvane::discover
