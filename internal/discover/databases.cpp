// PostgreSQL, MySQL and MariaDB, Proxmox, Cockpit, Webmin, Grafana and
// GitLab: one TLS endpoint each, read from the service's own files.

#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "discover/containers_internal.h"
#include "discover/scan_internal.h"
#include "discover/services_internal.h"
#include "discover/text.h"

namespace quorvane::discover {
namespace {

constexpr int kMaxPGDepth = 5;
// The longest GitLab URL read: host names are far shorter, and the host
// becomes part of file names.
constexpr std::size_t kMaxURLBytes = 2048;

std::string_view TrimChars(std::string_view v, std::string_view cut) {
  const auto first = v.find_first_not_of(cut);
  if (first == std::string_view::npos) return {};
  return v.substr(first, v.find_last_not_of(cut) - first + 1);
}

void AddHost(env& e, App& app) {
  if (!e.hostname.empty()) app.Hosts = {e.hostname};
}

std::vector<std::string> GlobAll(env& e, std::initializer_list<std::string_view> patterns) {
  std::vector<std::string> out;
  for (auto p : patterns) {
    for (auto& m : e.glob(p)) out.push_back(std::move(m));
  }
  return out;
}

}  // namespace

void readPG(const base::Context& ctx, env& e, std::string_view file, std::map<std::string, std::string>& settings,
            int depth) {
  if (depth > kMaxPGDepth || ctx.Done()) return;
  auto text = e.read(file);
  if (!text) return;
  const std::string folder = e.dir(file);
  for (std::string_view raw : base::Split(*text, "\n")) {
    const std::string_view line = withoutHashComment(raw);
    if (line.empty()) continue;
    std::string_view key, value;
    if (const auto eq = line.find('='); eq != std::string_view::npos) {
      key = line.substr(0, eq);
      value = line.substr(eq + 1);
    } else {
      const auto gap = line.find_first_of(" \t");
      if (gap == std::string_view::npos) continue;
      key = line.substr(0, gap);
      value = base::TrimSpace(line.substr(gap));
      if (value.find_first_of(" \t") != std::string_view::npos) continue;
    }
    const std::string k = base::ToLowerASCII(base::TrimSpace(key));
    const std::string_view v = unquoted(base::TrimSpace(value));
    if (k == "include" || k == "include_if_exists") {
      readPG(ctx, e, e.join(folder, v), settings, depth + 1);
    } else if (k == "include_dir") {
      for (const auto& m : e.glob(e.join(e.join(folder, v), "*.conf"))) {
        // A scan that ran out of time stops before the next file.
        if (ctx.Done()) return;
        readPG(ctx, e, m, settings, depth + 1);
      }
    } else {
      settings[k] = std::string(v);
    }
  }
}

scanResult scanPostgreSQL(const base::Context& ctx, env& e) {
  const auto files =
      e.windows() ? e.glob("C:\\Program Files\\PostgreSQL\\*\\data\\postgresql.conf")
                  : GlobAll(e, {"/etc/postgresql/*/*/postgresql.conf", "/var/lib/pgsql/data/postgresql.conf",
                                "/var/lib/pgsql/*/data/postgresql.conf", "/var/lib/postgresql/data/postgresql.conf",
                                "/usr/local/pgsql/data/postgresql.conf", "/var/db/postgres/data*/postgresql.conf"});
  std::vector<App> apps;
  for (const auto& conf : files) {
    if (ctx.Done()) break;
    std::map<std::string, std::string> kv;
    readPG(ctx, e, conf, kv, 0);
    std::string data = kv["data_directory"];
    if (data.empty()) data = e.dir(conf);
    App app{.Kind = "postgresql", .Source = conf};
    app.Listen = {kv["port"].empty() ? std::string("5432") : kv["port"]};
    app.TLS = kv["ssl"] == "on" || kv["ssl"] == "true";
    constexpr std::string_view kEtc = "/etc/postgresql/";
    if (!e.windows() && conf.starts_with(kEtc)) {
      const auto parts = base::Split(std::string_view(conf).substr(kEtc.size()), "/");
      if (parts.size() >= 3) app.Name = std::string(parts[0]) + "/" + std::string(parts[1]);
    }
    if (app.TLS) {
      app.CertFile = e.join(data, kv["ssl_cert_file"].empty() ? std::string("server.crt") : kv["ssl_cert_file"]);
      app.KeyFile = e.join(data, kv["ssl_key_file"].empty() ? std::string("server.key") : kv["ssl_key_file"]);
      suggestService(app, e.windows() ? "" : "systemctl reload postgresql");
    }
    apps.push_back(std::move(app));
  }
  return foundApps(std::move(apps));
}

scanResult scanMySQL(const base::Context& ctx, env& e) {
  std::vector<std::string> files;
  bool maria = false;
  if (e.windows()) {
    files =
        GlobAll(e, {"C:\\ProgramData\\MySQL\\MySQL Server *\\my.ini", "C:\\Program Files\\MariaDB *\\data\\my.ini"});
    for (const auto& f : files) maria = maria || f.find("MariaDB") != std::string::npos;
  } else {
    files =
        GlobAll(e, {"/etc/mysql/my.cnf", "/etc/mysql/conf.d/*.cnf", "/etc/mysql/mysql.conf.d/*.cnf",
                    "/etc/mysql/mariadb.conf.d/*.cnf", "/etc/my.cnf", "/etc/my.cnf.d/*.cnf", "/usr/local/etc/my.cnf"});
    maria = e.exists("/etc/mysql/mariadb.conf.d") || e.exists("/usr/sbin/mariadbd") || e.exists("/usr/bin/mariadb");
  }
  if (files.empty()) return {};
  const std::string kind = maria ? "mariadb" : "mysql";
  App app{.Kind = kind, .Source = files.front(), .Listen = {"3306"}};
  for (const auto& f : files) {
    if (ctx.Done()) break;
    auto text = e.read(f);
    if (!text) continue;
    bool counts = false;
    for (std::string_view raw : base::Split(*text, "\n")) {
      const std::string_view line = withoutHashComment(raw);
      if (line.starts_with('[')) {
        const std::string section = base::ToLowerASCII(TrimChars(line, "[] "));
        counts = section == "mysqld" || section == "server" || section == "mariadb" || section == "mariadbd";
        continue;
      }
      const auto eq = line.find('=');
      if (!counts || eq == std::string_view::npos) continue;
      std::string key = base::ToLowerASCII(base::TrimSpace(line.substr(0, eq)));
      std::replace(key.begin(), key.end(), '-', '_');
      const std::string value(unquoted(base::TrimSpace(line.substr(eq + 1))));
      if (key == "port") {
        app.Listen = {value};
      } else if (key == "ssl_cert") {
        app.CertFile = value;
        app.Source = f;
      } else if (key == "ssl_key") {
        app.KeyFile = value;
      }
    }
  }
  std::string reload;
  if (!e.windows()) reload = maria ? R"(mariadb -e "FLUSH SSL")" : R"(mysql -e "ALTER INSTANCE RELOAD TLS")";
  suggestService(app, reload);
  return foundApps({std::move(app)});
}

scanResult scanProxmox(const base::Context&, env& e) {
  std::vector<App> apps;
  if (e.exists("/etc/pve") || e.exists("/usr/bin/pveversion")) {
    App app{.Kind = "proxmox", .Name = "pveproxy", .Source = "/etc/pve/local", .Listen = {"8006"}, .TLS = true};
    AddHost(e, app);
    const bool custom = e.exists("/etc/pve/local/pveproxy-ssl.pem");
    app.CertFile = custom ? "/etc/pve/local/pveproxy-ssl.pem" : "/etc/pve/local/pve-ssl.pem";
    app.KeyFile = custom ? "/etc/pve/local/pveproxy-ssl.key" : "/etc/pve/local/pve-ssl.key";
    app.Suggest =
        serviceSuggestion("/etc/pve/local/pveproxy-ssl.pem", "/etc/pve/local/pveproxy-ssl.key", "systemctl restart pveproxy");
    apps.push_back(std::move(app));
  }
  if (e.exists("/etc/proxmox-backup")) {
    App app{.Kind = "proxmox-backup",
            .Name = "proxmox-backup-proxy",
            .Source = "/etc/proxmox-backup",
            .Listen = {"8007"},
            .TLS = true,
            .CertFile = "/etc/proxmox-backup/proxy.pem",
            .KeyFile = "/etc/proxmox-backup/proxy.key"};
    AddHost(e, app);
    suggestService(app, "systemctl reload proxmox-backup-proxy");
    apps.push_back(std::move(app));
  }
  return foundApps(std::move(apps));
}

scanResult scanCockpit(const base::Context&, env& e) {
  if (!e.exists("/etc/cockpit")) return {};
  App app{.Kind = "cockpit", .Source = "/etc/cockpit/ws-certs.d", .Listen = {"9090"}, .TLS = true};
  AddHost(e, app);
  const auto certs = e.glob("/etc/cockpit/ws-certs.d/*.cert");
  if (!certs.empty()) {
    app.CertFile = certs.back();
    const std::string key = app.CertFile.substr(0, app.CertFile.size() - 5) + ".key";
    if (e.exists(key)) app.KeyFile = key;
  }
  app.Suggest = serviceSuggestion("/etc/cockpit/ws-certs.d/99-quorvane.cert", "/etc/cockpit/ws-certs.d/99-quorvane.key",
                        "systemctl restart cockpit");
  return foundApps({std::move(app)});
}

scanResult scanWebmin(const base::Context&, env& e) {
  constexpr std::string_view kConf = "/etc/webmin/miniserv.conf";
  auto text = e.read(kConf);
  if (!text) return {};
  auto kv = keyValues(*text, "=");
  App app{.Kind = "webmin", .Source = std::string(kConf), .TLS = kv["ssl"] == "1"};
  if (!kv["port"].empty()) app.Listen = {kv["port"]};
  AddHost(e, app);
  app.CertFile = kv["certfile"];
  app.KeyFile = kv["keyfile"];
  if (app.CertFile.empty()) std::swap(app.CertFile, app.KeyFile);
  suggestService(app, "systemctl restart webmin");
  return foundApps({std::move(app)});
}

void grafanaServer(App& app, std::string_view text) {
  bool server = false;
  for (std::string_view raw : base::Split(text, "\n")) {
    const std::string_view line = base::TrimSpace(raw);
    if (line.starts_with(';') || line.starts_with('#')) continue;
    if (line.starts_with('[')) {
      server = TrimChars(line, "[] ") == "server";
      continue;
    }
    const auto eq = line.find('=');
    if (!server || eq == std::string_view::npos) continue;
    const std::string_view key = base::TrimSpace(line.substr(0, eq));
    const std::string value(unquoted(base::TrimSpace(line.substr(eq + 1))));
    if (key == "cert_file") {
      app.CertFile = value;
    } else if (key == "cert_key") {
      app.KeyFile = value;
    } else if (key == "protocol") {
      app.TLS = value == "https" || value == "h2";
    } else if (key == "http_port") {
      app.Listen = {value};
    } else if (key == "domain" && value != "localhost") {
      app.Hosts = {value};
    }
  }
}

std::string grafanaHome(env& e) {
  std::vector<std::string> candidates = {"C:\\Program Files\\GrafanaLabs\\grafana"};
  if (e.win) {
    auto [dir, ok] = e.win->regValue("SYSTEM\\CurrentControlSet\\Services\\Grafana\\Parameters", "AppDirectory");
    std::string_view d = dir;
    while (d.ends_with('\\')) d.remove_suffix(1);
    if (ok && !d.empty()) candidates.emplace_back(d);
    auto [image, found] = e.win->regValue("SYSTEM\\CurrentControlSet\\Services\\Grafana", "ImagePath");
    if (found) {
      std::string_view p = TrimChars(base::TrimSpace(image), "\"");
      if (const auto exe = base::ToLowerASCII(p).find(".exe"); exe != std::string::npos) p = p.substr(0, exe + 4);
      for (int i = 0; i < 3; i++) {
        const auto slash = p.rfind('\\');
        if (slash == std::string_view::npos || slash < 3) break;
        p = p.substr(0, slash);
        candidates.emplace_back(p);
        candidates.push_back(std::string(p) + "\\grafana");
      }
    }
  }
  for (const auto& c : candidates) {
    if (e.exists(c + "\\conf\\defaults.ini") || e.exists(c + "\\conf\\custom.ini")) return c;
  }
  return "";
}

scanResult scanGrafana(const base::Context&, env& e) {
  std::vector<std::string> files;
  std::string home;
  if (e.windows()) {
    home = grafanaHome(e);
    if (home.empty()) return {};
    files = {home + "\\conf\\defaults.ini", home + "\\conf\\custom.ini"};
  } else {
    for (std::string_view c : {"/etc/grafana/grafana.ini", "/usr/local/etc/grafana/grafana.ini"}) {
      if (e.exists(c)) {
        files = {std::string(c)};
        break;
      }
    }
    if (files.empty()) return {};
  }
  App app{.Kind = "grafana", .Listen = {"3000"}};
  bool any = false;
  for (const auto& f : files) {
    if (!e.exists(f)) continue;
    auto text = e.read(f);
    if (!text) return {{}, text.error()};
    any = true;
    app.Source = f;
    grafanaServer(app, *text);
  }
  if (!any) return {};
  if (e.windows()) {
    for (auto* p : {&app.CertFile, &app.KeyFile}) {
      if (p->empty() || e.isAbs(*p)) continue;
      std::string v = *p;
      std::replace(v.begin(), v.end(), '/', '\\');
      *p = home + "\\" + v;
    }
  }
  if (app.TLS) suggestService(app, e.windows() ? "Restart-Service Grafana" : "systemctl restart grafana-server");
  return foundApps({std::move(app)});
}

std::optional<App> gitlabApp(std::string_view text) {
  static const RE2 url_re(R"re((?m)^\s*external_url\s+['"]([^'"]+)['"])re");
  static const RE2 set_re(
      R"re((?m)^\s*(nginx\['ssl_certificate(?:_key)?'\]|letsencrypt\['enable'\])\s*=\s*['"]?([^'"\s#]+))re");
  App app{.Kind = "gitlab", .Source = "/etc/gitlab/gitlab.rb", .Listen = {"443"}};
  std::string url;
  if (RE2::PartialMatch(text, url_re, &url) && url.size() <= kMaxURLBytes) {
    app.TLS = url.starts_with("https://");
    // GitLab names its files after the host alone, also when it is served
    // below a path.
    const auto scheme = url.find("://");
    if (const auto path = url.find('/', scheme == std::string::npos ? 0 : scheme + 3); path != std::string::npos) {
      url.resize(path);
    }
    std::string host = hostOnly(url);
    if (!host.empty()) app.Hosts = {host};
  }
  if (!app.TLS) return app;
  const std::string first = app.Hosts.empty() ? std::string() : app.Hosts.front();
  app.CertFile = "/etc/gitlab/ssl/" + first + ".crt";
  app.KeyFile = "/etc/gitlab/ssl/" + first + ".key";
  re2::StringPiece in(text.data(), text.size());
  std::string name, value;
  while (RE2::FindAndConsume(&in, set_re, &name, &value)) {
    if (name == "nginx['ssl_certificate']") {
      app.CertFile = value;
    } else if (name == "nginx['ssl_certificate_key']") {
      app.KeyFile = value;
    } else if (value == "true") {
      app.Managed = "acme";
      app.ManagedBy = "GitLab (Let's Encrypt)";
    }
  }
  if (app.Managed.empty()) suggestService(app, "gitlab-ctl hup nginx");
  return app;
}

scanResult scanGitLab(const base::Context&, env& e) {
  auto text = e.read("/etc/gitlab/gitlab.rb");
  if (!text) return {};
  return foundApps({*gitlabApp(*text)});
}

}  // namespace quorvane::discover
