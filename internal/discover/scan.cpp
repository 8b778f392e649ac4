#include "discover/scan.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <exception>
#include <set>
#include <string>
#include <vector>

#include "base/process.h"
#include "base/strings.h"
#include "discover/apache_internal.h"
#include "discover/containers_internal.h"
#include "discover/enaio_internal.h"
#include "discover/keycloak_internal.h"
#include "discover/nginx_internal.h"
#include "discover/proxies_internal.h"
#include "discover/renewal_internal.h"
#include "discover/scan_internal.h"
#include "discover/services_internal.h"
#include "discover/tomcat_internal.h"
#include "discover/windows_apps_internal.h"
#include "hostname/hostname.h"
#if defined(_WIN32)
#include "deploy/cert_store.h"
#include "discover/host_fs.h"
#include "winacl/system.h"
#include "winreg/winreg.h"
#endif

namespace quorvane::discover {
namespace {

using namespace std::chrono_literals;

constexpr const char* kBuildOS =
#if defined(_WIN32)
    "windows";
#elif defined(__APPLE__)
    "darwin";
#elif defined(__FreeBSD__)
    "freebsd";
#else
    "linux";
#endif

constexpr const char* kBuildArch =
#if defined(__x86_64__) || defined(_M_X64)
    "amd64";
#elif defined(__i386__) || defined(_M_IX86)
    "386";
#elif defined(__aarch64__) || defined(_M_ARM64)
    "arm64";
#elif defined(__arm__) || defined(_M_ARM)
    "arm";
#else
    "unknown";
#endif

const std::vector<std::string> kUnix = {"linux", "darwin", "freebsd"};
const std::vector<std::string> kWindows = {"windows"};
const std::vector<std::string> kAll = {};

constexpr std::string_view kSystemCertFiles[] = {
    "/etc/pki/tls/certs/postfix.pem",
    "/etc/pki/tls/certs/localhost.crt",
    "/etc/pki/dovecot/certs/dovecot.pem",
    "/etc/ssl/certs/ssl-cert-snakeoil.pem",
};

constexpr std::string_view kManagedWithoutSuggestion[] = {"ccs", "pki", "system", "vendor", "certbot", "exchange"};

template <class List>
bool Holds(const List& list, std::string_view v) {
  for (const auto& x : list) {
    if (x == v) return true;
  }
  return false;
}

}  // namespace

bool scanner::runsOn(std::string_view os) const { return goos.empty() || Holds(goos, os); }

const std::vector<scanner>& scanners() {
  static const std::vector<scanner> table = {
      {"nginx", kAll, scanNginx},          {"apache", kAll, scanApache},         {"traefik", kAll, scanTraefik},
      {"haproxy", kUnix, scanHAProxy},     {"caddy", kAll, scanCaddy},           {"lighttpd", kUnix, scanLighttpd},
      {"iis", kWindows, scanIIS},       {"exchange", kWindows, scanExchange},   {"mailstore", kWindows, scanMailStore},
      {"prtg", kWindows, scanPRTG},      {"scriptrunner", kWindows, scanScriptRunner}, {"rdp", kWindows, scanRDP},
      {"winrm", kWindows, scanWinRM},     {"mssql", kWindows, scanMSSQL},      {"postfix", kUnix, scanPostfix},
      {"dovecot", kUnix, scanDovecot},     {"postgresql", kAll, scanPostgreSQL}, {"mysql", kAll, scanMySQL},
      {"proxmox", kUnix, scanProxmox},     {"cockpit", kUnix, scanCockpit},      {"webmin", kUnix, scanWebmin},
      {"grafana", kAll, scanGrafana},      {"mosquitto", kAll, scanMosquitto},   {"tomcat", kAll, scanTomcat},
      {"keycloak", kAll, scanKeycloak},      {"enaio", kWindows, scanEnaio},      {"openldap", kUnix, scanOpenLDAP},
      {"gitlab", kUnix, scanGitLab},       {"gitea", kUnix, scanGitea},          {"docker", kUnix, scanDocker},
      {"httpsys", kWindows, scanHTTPSys},  {"tlsport", kAll, scanTLSPorts},
  };
  return table;
}

std::vector<std::string> uniq(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& entry : list) {
    std::string v(base::TrimSpace(entry));
    if (v.empty() || Holds(out, v)) continue;
    out.push_back(std::move(v));
  }
  return out;
}

scanResult foundApps(std::vector<App> apps) {
  scanResult r;
  for (auto& a : apps) r.apps.push_back({std::move(a), {}});
  return r;
}

Suggestion serviceSuggestion(std::string_view cert, std::string_view key, std::string_view reload) {
  Suggestion s{.Type = "service"};
  if (!cert.empty()) s.Config["cert_path"] = std::string(cert);
  if (!key.empty()) s.Config["key_path"] = std::string(key);
  if (!reload.empty()) s.Config["reload_command"] = std::string(reload);
  return s;
}

void suggestService(App& app, std::string_view reload) {
  if (!app.CertFile.empty()) app.Suggest = serviceSuggestion(app.CertFile, app.KeyFile, reload);
}

scanResult runScanner(const base::Context& ctx, env& e, const scanner& row) {
  try {
    return row.check(ctx, e);
  } catch (const std::exception& ex) {
    return {{}, i18n::E("err.scan.panic", ex.what())};
  } catch (...) {
    return {{}, i18n::E("err.scan.panic", "unknown exception")};
  }
}

std::string reportPath(const env& e, std::string path) {
  if (!e.windows()) return path;
  const bool unc = path.size() >= 2 && (path[0] == '\\' || path[0] == '/') && (path[1] == '\\' || path[1] == '/');
  if (!unc && !(path.size() >= 2 && path[1] == ':')) return path;
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

namespace {

// The suggestion settings that name a file or folder.
bool PathSetting(std::string_view key) {
  return key.ends_with("path") || key.ends_with("dir") || key.ends_with("file");
}

}  // namespace

void finishApp(env& e, found& f) {
  App& app = f.app;
  // Folder walks give "/" paths on Windows and joins "\\" ones; the report
  // holds one form, so equal paths compare equal wherever they came from.
  for (std::string* p : {&app.Source, &app.CertFile, &app.KeyFile}) *p = reportPath(e, std::move(*p));
  if (app.Suggest) {
    for (auto& [key, value] : app.Suggest->Config) {
      if (PathSetting(key)) value = reportPath(e, std::move(value));
    }
  }
  app.Hosts = uniq(app.Hosts);
  app.Listen = uniq(app.Listen);
  if (!app.CertFile.empty()) {
    app.TLS = true;
    if (!app.Cert) app.Cert = e.certFile(app.CertFile);
    if (app.Managed.empty()) {
      if (Holds(kSystemCertFiles, app.CertFile)) {
        app.Managed = "system";
      } else if (app.CertFile.find("/letsencrypt/live/") != std::string::npos) {
        app.Managed = "certbot";
      }
    }
  }
  if (Holds(kManagedWithoutSuggestion, app.Managed)) app.Suggest.reset();
  if (app.Suggest) {
    std::erase_if(app.Suggest->Config,
                  [](const auto& kv) { return kv.second.empty() || kv.second.find('$') != std::string::npos; });
  }
  e.judge(app, f.tr);
  f.tr = {};
}

void addError(Report& report, std::string line, i18n::Text text) {
  if (!text.Empty() && !text.Matches(line)) text = {};
  if (!text.Empty() && report.ErrorsMsg.empty()) report.ErrorsMsg.resize(report.Errors.size());
  const bool aligned = !report.ErrorsMsg.empty() || !text.Empty();
  report.Errors.push_back(std::move(line));
  if (aligned) report.ErrorsMsg.push_back(std::move(text));
}

// One note for each pattern whose glob stopped at its bound: what it did
// not look at may hold applications the report then lacks.
void NoteCutGlobs(Report& report, const env& e) {
  std::set<std::string> noted;
  for (const auto& pattern : e.cutGlobs) {
    if (!noted.insert(pattern).second) continue;
    const std::string quoted = base::Quote(pattern), limit = std::to_string(kMaxWalkEntries);
    addError(report, "pattern " + quoted + ": stopped after " + limit + " names; the rest was not searched",
             i18n::TextOf("msg.scan.glob_cut", quoted, limit));
  }
}

i18n::Text scanErrorText(std::string_view kind, const Error& err) {
  if (i18n::ErrorText(err).Empty()) return {};
  return i18n::TextOf("msg.scan.error", kind, err);
}

std::string ctxErrArg(const Error& err) {
  if (err.Is(base::ErrDeadlineExceeded)) return i18n::MsgArg("msg.scan.timeout");
  if (err.Is(base::ErrCanceled)) return i18n::MsgArg("msg.scan.canceled");
  return err.Message();
}

Report scan(const base::Context& ctx, env& e, const scanSteps& steps) {
  auto [sctx, cancel] = base::WithTimeout(ctx, steps.deadline);
  const base::Time start = steps.clock->Now();
  Report report;
  report.ScannedAt = start;
  report.TrustChecked = e.trust != nullptr;
  for (const auto& row : steps.rows) {
    if (!row.runsOn(e.goos)) continue;
    // Once ended the context stays ended, so every later row is skipped too.
    if (sctx.Done()) break;
    scanResult got = runScanner(sctx, e, row);
    if (got.err) addError(report, row.kind + ": " + got.err->Message(), scanErrorText(row.kind, *got.err));
    for (auto& f : got.apps) {
      if (report.Apps.size() >= kMaxApps) break;
      if (f.app.Kind.empty()) f.app.Kind = row.kind;
      finishApp(e, f);
      report.Apps.push_back(std::move(f.app));
    }
  }
  if (steps.dropClaimed) report.Apps = steps.dropClaimed(std::move(report.Apps));
  if (steps.detectRenewal) steps.detectRenewal(sctx, e, report.Apps);
  NoteCutGlobs(report, e);
  if (auto err = sctx.Err()) {
    addError(report, "scan stopped: " + err->Message(), i18n::TextOf("msg.scan.stopped", ctxErrArg(*err)));
  }
  report.DurationMS = std::chrono::duration_cast<std::chrono::milliseconds>(steps.clock->Now() - start).count();
  cancel();
  return report;
}

HostAccess HostAccess::Real() {
  HostAccess host;
  host.goos = kBuildOS;
  host.platform = std::string(kBuildOS) + "-" + kBuildArch;
  host.hostname = hostname::NewSystem()->HostName();
  // Read as UTF-8 (getenv gives Windows' ANSI code page there); Windows
  // names its variables without regard to case.
  const bool windows = host.goos == "windows";
  std::optional<std::string> path;
  for (const auto& [name, value] : base::CurrentEnvironment()) {
    const auto is = [&](std::string_view want) { return windows ? base::EqualFoldASCII(name, want) : name == want; };
    if (is("PATH")) path = value;
    if (is("PATHEXT")) host.pathext = value;
  }
  host.path = path.value_or("/usr/local/bin:/usr/bin:/bin");
#if defined(_WIN32)
  host.win = std::make_shared<registryWinSys>(winreg::NewWin32Registry(), [](std::string_view store) {
    auto opened = deploy::certStore::open(store, deploy::storeLocation::LocalMachine, deploy::storeAccess::ReadOnly);
    return opened ? opened->certificates() : std::vector<std::string>{};
  }, hostTCPListeners);
  host.trust = newWinTrust(winacl::NewWin32System());
#else
  host.trust = unixTrust::ForEnv();
#endif
  return host;
}

Report Scan(const base::Context& ctx, const HostAccess& host) {
  env e = newEnv(host);
  Report report = scan(ctx, e);
  report.Platform = host.platform;
  return report;
}

}  // namespace quorvane::discover
