// Postfix, Dovecot, OpenLDAP and Mosquitto: services that serve TLS from
// PEM files their own configuration names.

#include <re2/re2.h>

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

constexpr int kMaxDovecotDepth = 5;
constexpr int kMaxMosquittoDepth = 3;

std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < line.size()) {
    at = line.find_first_not_of(" \t\r\v\f", at);
    if (at == std::string_view::npos) break;
    auto end = line.find_first_of(" \t\r\v\f", at);
    if (end == std::string_view::npos) end = line.size();
    out.push_back(line.substr(at, end - at));
    at = end;
  }
  return out;
}

std::optional<std::string> FirstExisting(env& e, std::initializer_list<std::string_view> paths) {
  for (auto p : paths) {
    if (e.exists(p)) return std::string(p);
  }
  return std::nullopt;
}

// The reader of dovecot.conf and its includes; blocks[0] is the main App.
struct dovecotReader {
  const base::Context& ctx;
  env& e;
  std::vector<App> apps;
  int block = 0;

  void file(std::string_view path, int depth) {
    if (depth > kMaxDovecotDepth || ctx.Done()) return;
    auto text = e.read(path);
    if (!text) return;
    for (std::string_view raw : base::Split(*text, "\n")) {
      const std::string_view line = withoutHashComment(raw);
      if (line.starts_with("!include")) {
        std::string_view pattern = line.substr(line.starts_with("!include_try") ? 12 : 8);
        pattern = base::TrimSpace(pattern);
        const std::string full = e.isAbs(pattern) ? std::string(pattern) : e.join(e.dir(path), pattern);
        for (const auto& m : e.glob(full)) {
          // A scan that ran out of time stops before the next file.
          if (ctx.Done()) return;
          file(m, depth + 1);
        }
        continue;
      }
      if (line.starts_with("local_name ") && line.ends_with("{")) {
        const auto names = Words(line.substr(11, line.size() - 12));
        App a{.Kind = "dovecot", .Source = std::string(path), .Listen = {"993", "995"}};
        for (auto n : names) a.Hosts.emplace_back(n);
        if (!a.Hosts.empty()) a.Name = a.Hosts.front();
        apps.push_back(std::move(a));
        block = static_cast<int>(apps.size()) - 1;
        continue;
      }
      if (line == "}") {
        block = 0;
        continue;
      }
      const auto eq = line.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string_view key = base::TrimSpace(line.substr(0, eq));
      std::string_view value = base::TrimSpace(line.substr(eq + 1));
      if (value.starts_with('<')) value.remove_prefix(1);
      App& a = apps[block];
      if (key == "ssl") {
        a.TLS = value != "no";
      } else if (key == "ssl_cert" || key == "ssl_server_cert_file") {
        a.CertFile = std::string(value);
      } else if (key == "ssl_key" || key == "ssl_server_key_file") {
        a.KeyFile = std::string(value);
      }
    }
  }
};

// The reader of mosquitto.conf and its include folders.
struct mosquittoReader {
  const base::Context& ctx;
  env& e;
  App current;
  std::vector<App> done;

  void file(std::string_view path, int depth) {
    if (depth > kMaxMosquittoDepth || ctx.Done()) return;
    auto text = e.read(path);
    if (!text) return;
    for (std::string_view raw : base::Split(*text, "\n")) {
      const auto words = Words(withoutHashComment(raw));
      if (words.size() < 2) continue;
      const std::string_view key = words[0];
      if (key == "certfile") {
        current.CertFile = std::string(words[1]);
        current.TLS = true;
      } else if (key == "keyfile") {
        current.KeyFile = std::string(words[1]);
      } else if (key == "listener") {
        if (!current.CertFile.empty()) done.push_back(std::move(current));
        current = App{.Kind = "mosquitto",
                      .Name = "listener " + std::string(words[1]),
                      .Source = std::string(path),
                      .Listen = {std::string(words[1])}};
      } else if (key == "include_dir") {
        for (const auto& m : e.glob(e.join(words[1], "*.conf"))) {
          if (ctx.Done()) return;
          file(m, depth + 1);
        }
      }
    }
  }
};

const RE2& LDAPPattern() {
  static const RE2 re(
      R"re((?i)^\s*(olcTLSCertificateFile|olcTLSCertificateKeyFile|TLSCertificateFile|TLSCertificateKeyFile)\s*:?\s+(\S+))re");
  return re;
}

}  // namespace

scanResult scanPostfix(const base::Context&, env& e) {
  auto conf = FirstExisting(e, {"/etc/postfix/main.cf", "/usr/local/etc/postfix/main.cf"});
  if (!conf) return {};
  auto text = e.read(*conf);
  if (!text) return {{}, text.error()};
  auto kv = keyValues(*text, "=");
  App app{.Kind = "postfix", .Name = "SMTP", .Source = *conf, .Listen = {"25", "465", "587"}};
  const std::string& host = kv["myhostname"];
  if (!host.empty() && host.find('$') == std::string::npos) {
    app.Hosts = {host};
  } else if (!e.hostname.empty()) {
    app.Hosts = {e.hostname};
  }
  app.CertFile = kv["smtpd_tls_cert_file"];
  const bool own_cert = !app.CertFile.empty();
  if (!own_cert) {
    std::string last;
    for (auto part : base::Split(kv["smtpd_tls_chain_files"], ",")) {
      for (auto w : Words(part)) last = std::string(w);
    }
    if (!last.empty()) {
      app.CertFile = std::move(last);
      app.TLS = true;
    }
  }
  app.KeyFile = kv["smtpd_tls_key_file"];
  const std::string& level = kv["smtpd_tls_security_level"];
  if (level == "may" || level == "encrypt" || kv["smtpd_use_tls"] == "yes") app.TLS = true;
  if (own_cert) suggestService(app, "postfix reload");
  return foundApps({std::move(app)});
}

scanResult scanDovecot(const base::Context& ctx, env& e) {
  auto conf = FirstExisting(e, {"/etc/dovecot/dovecot.conf", "/usr/local/etc/dovecot/dovecot.conf"});
  if (!conf) return {};
  dovecotReader r{ctx, e, {App{.Kind = "dovecot", .Name = "IMAP/POP3", .Source = *conf, .Listen = {"993", "995"}}}};
  r.file(*conf, 0);
  for (auto& a : r.apps) suggestService(a, "doveadm reload");
  if (r.apps[0].Hosts.empty() && !e.hostname.empty()) r.apps[0].Hosts = {e.hostname};
  return foundApps(std::move(r.apps));
}

scanResult scanOpenLDAP(const base::Context&, env& e) {
  auto conf = FirstExisting(e, {"/etc/ldap/slapd.d/cn=config.ldif", "/etc/openldap/slapd.d/cn=config.ldif",
                                "/etc/openldap/slapd.conf", "/usr/local/etc/openldap/slapd.conf"});
  if (!conf) return {};
  auto text = e.read(*conf);
  if (!text) return {{}, text.error()};
  App app{.Kind = "openldap", .Source = *conf, .Listen = {"636"}};
  if (!e.hostname.empty()) app.Hosts = {e.hostname};
  std::string name, value;
  for (std::string_view line : base::Split(*text, "\n")) {
    if (!RE2::PartialMatch(line, LDAPPattern(), &name, &value)) continue;
    (base::ToLowerASCII(name).ends_with("keyfile") ? app.KeyFile : app.CertFile) = value;
  }
  suggestService(app, "systemctl restart slapd");
  return foundApps({std::move(app)});
}

scanResult scanMosquitto(const base::Context& ctx, env& e) {
  auto conf = FirstExisting(e, {"/etc/mosquitto/mosquitto.conf", "/usr/local/etc/mosquitto/mosquitto.conf",
                                "C:\\Program Files\\mosquitto\\mosquitto.conf"});
  if (!conf) return {};
  mosquittoReader r{ctx, e, App{.Kind = "mosquitto", .Source = *conf}, {}};
  r.file(*conf, 0);
  if (!r.current.CertFile.empty() || r.done.empty()) r.done.push_back(std::move(r.current));
  // Windows has no systemctl: the broker's own service is restarted when
  // the host has one.
  std::string reload = "systemctl reload mosquitto";
  if (e.windows()) {
    reload.clear();
    for (const auto& svc : e.winServices()) {
      if (base::ToLowerASCII(svc.Name) == "mosquitto") reload = restartService(svc.Name);
    }
  }
  for (auto& a : r.done) {
    suggestService(a, reload);
    if (a.Hosts.empty() && !e.hostname.empty()) a.Hosts = {e.hostname};
  }
  return foundApps(std::move(r.done));
}

}  // namespace quorvane::discover
