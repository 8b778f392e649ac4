// Keycloak installations: homes named by services, by listening Java
// processes and by the usual installation folders, each with the TLS
// settings of its conf/keycloak.conf.

#include <re2/re2.h>

#include <string>
#include <vector>

#include "base/strings.h"
#include "discover/containers_internal.h"
#include "discover/enaio_internal.h"
#include "discover/keycloak_internal.h"
#include "discover/scan_internal.h"
#include "discover/text.h"

namespace quorvane::discover {
namespace {

constexpr std::string_view kUnitFolders[] = {"/etc/systemd/system/*.service", "/usr/lib/systemd/system/*.service"};
constexpr std::string_view kUnixHomes[] = {"/opt/keycloak*", "/usr/local/keycloak*", "/srv/keycloak*",
                                           "/opt/keycloak/keycloak*"};
constexpr std::string_view kWindowsBases[] = {"C:\\", "D:\\", "E:\\", "C:\\Program Files\\",
                                              "C:\\opt\\", "C:\\Tools\\", "D:\\Tools\\"};

// The home a command line or unit file names through Keycloak's start script.
std::string HomeIn(std::string_view text) {
  static const RE2 re(R"re((?i)([a-z]:\\[^"]*?)\\bin\\kc\.(?:bat|ps1)|(/[^\s"']*?)/bin/kc\.sh)re");
  std::string win, unix;
  if (!RE2::PartialMatch(text, re, &win, &unix)) return "";
  return win + unix;
}

std::string LastElement(std::string_view path) {
  const auto at = path.find_last_of("/\\");
  return std::string(at == std::string_view::npos ? path : path.substr(at + 1));
}

// The host of a URL with one; the value as written otherwise.
std::string HostnameOption(std::string_view value) {
  const auto scheme = value.find("://");
  if (scheme == std::string_view::npos) return std::string(value);
  std::string_view rest = value.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string_view host = rest;
  if (rest.starts_with("[")) {
    const auto close = rest.find(']');
    host = close == std::string_view::npos ? std::string_view() : rest.substr(1, close - 1);
  } else if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
  }
  return host.empty() ? std::string(value) : std::string(host);
}

}  // namespace

std::string systemctlRestart(std::string_view unit) {
  bool plain = !unit.empty();
  for (char c : unit) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("@._:-").find(c) != std::string_view::npos;
    plain = plain && ok;
  }
  // The agent runs the command through a shell, which would eat systemd's
  // backslash escapes and split at blanks.
  if (plain) return "systemctl restart " + std::string(unit);
  return "systemctl restart '" + base::ReplaceAll(unit, "'", "'\\''") + "'";
}

bool isKeycloakHome(const env& e, std::string_view folder) {
  if (!e.isDir(e.join(folder, "conf"))) return false;
  const std::string bin = e.join(folder, "bin");
  return e.exists(e.join(bin, "kc.bat")) || e.exists(e.join(bin, "kc.sh"));
}

std::string kcHomeArg(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) return "";
  if (t.front() == '"' || t.front() == '\'') {
    const char q = t.front();
    t.remove_prefix(1);
    return std::string(t.substr(0, t.find(q)));
  }
  return std::string(t.substr(0, t.find_first_of(" \t")));
}

std::string kcHomeDir(const env& e, std::string_view path) {
  std::string t(base::TrimSpace(path));
  if (e.windows()) t = backslashed(std::move(t));
  for (std::string prev; prev != t;) {
    prev = t;
    while (!t.empty() && (t.back() == '\\' || t.back() == '/')) t.pop_back();
    if (t.size() > 1 && t.back() == ':') t.push_back('\\');
    const std::string lower = base::ToLowerASCII(t);
    if (lower.ends_with("\\bin\\..") || lower.ends_with("/bin/..")) t.resize(t.size() - 7);
  }
  return !t.empty() && e.isAbs(t) ? t : "";
}

std::vector<keycloakHome> keycloakServices(env& e) {
  std::vector<keycloakHome> out;
  auto add = [&](std::string dir, const std::string& svc) {
    if (!dir.empty()) out.push_back({.dir = std::move(dir), .svc = svc, .account = {}, .reason = {}});
  };
  if (!e.win) {
    for (auto pattern : kUnitFolders) {
      for (const auto& unit : e.glob(pattern)) {
        auto text = e.read(unit);
        if (!text) continue;
        // A Unix file name: systemd writes escapes such as "\x2d" into unit names.
        std::string name = unit.substr(unit.rfind('/') + 1);
        if (name.ends_with(".service")) name.resize(name.size() - 8);
        add(HomeIn(*text), name);
      }
    }
    return out;
  }
  const std::string services = "SYSTEM\\CurrentControlSet\\Services";
  for (const auto& name : e.win->regSubkeys(services)) {
    const std::string key = services + "\\" + name, params = key + "\\Parameters";
    const std::string image = e.win->regValue(key, "ImagePath").first;
    const std::string app = e.win->regValue(params, "Application").first;
    const std::string dir = e.win->regValue(params, "AppDirectory").first;
    const std::string args = e.win->regValue(params, "AppParameters").first;
    for (const auto* text : {&image, &app, &args}) add(HomeIn(*text), name);
    if (!dir.empty() && base::ToLowerASCII(image + app + args + dir).find("keycloak") != std::string::npos) {
      add(dir, name);
      add(e.dir(dir), name);
    }
  }
  for (const auto& svc : e.winServices()) {
    for (const auto& folder : winAncestors(svc.Exe, 2)) {
      if (isKeycloakHome(e, folder)) {
        add(folder, svc.Name);
        break;
      }
    }
  }
  return out;
}

found keycloakApp(const base::Context& ctx, env& e, const keycloakHome& home, const std::vector<listener>& ls) {
  const std::string conf = e.join(e.join(home.dir, "conf"), "keycloak.conf");
  auto text = e.read(conf);
  const auto opts = text ? keyValues(*text, "=") : std::map<std::string, std::string>{};
  auto opt = [&](const char* k) { return opts.contains(k) ? opts.at(k) : std::string(); };
  auto pathOpt = [&](const char* k) {
    std::string v = opt(k);
    if (v.empty()) return v;
    v = base::ReplaceAll(v, "${kc.home.dir}", home.dir);
    return e.join(home.dir, e.windows() ? backslashed(std::move(v)) : v);
  };
  found f{.app = App{.Kind = "keycloak", .Name = LastElement(home.dir), .Source = conf},
          .tr = {.files = {home.dir}, .service = home.svc, .account = home.account, .reason = home.reason}};
  App& app = f.app;
  if (std::string h = opt("hostname"); !h.empty()) app.Hosts = {HostnameOption(h)};
  std::string reload;
  if (!home.svc.empty()) reload = e.windows() ? restartService(home.svc) : systemctlRestart(home.svc);
  const std::string port = opt("https-port").empty() ? "8443" : opt("https-port");
  const std::string cert = pathOpt("https-certificate-file"), key = pathOpt("https-certificate-key-file");
  std::string store = pathOpt("https-key-store-file");
  if (cert.empty() && store.empty()) {
    const std::string fallback = e.join(e.join(home.dir, "conf"), "server.keystore");
    if (e.exists(fallback)) store = fallback;
  }
  const bool storeOption = !store.empty();
  auto suggest = [&](Suggestion s) {
    for (auto it = s.Config.begin(); it != s.Config.end();) it = it->second.empty() ? s.Config.erase(it) : std::next(it);
    app.Suggest = std::move(s);
  };
  if (!cert.empty()) {
    app.CertFile = cert;
    app.KeyFile = key;
    suggest({.Type = "service", .Config = {{"cert_path", cert}, {"key_path", key}, {"reload_command", reload}}});
  } else if (store.empty()) {
    app.Listen = {opt("http-port").empty() ? "8080" : opt("http-port")};
    return f;
  } else {
    app.CertFile = store;
    if (auto data = e.read(store)) {
      const std::string pw = opt("https-key-store-password");
      app.Cert = keystoreCert(*data, pw.empty() ? kKeycloakDefaultKeystorePassword : std::string_view(pw));
    }
    if (!app.Cert) noteManagedBy(app, "msg.scan.keycloak_keystore_locked", store);
    const std::string type = base::ToLowerASCII(opt("https-key-store-type"));
    suggest({.Type = "tomcat",
             .Config = {{"keystore_path", store},
                        {"format", type == "jks" || type == "pkcs12" ? type : ""},
                        {"reload_command", reload}}});
  }
  app.TLS = true;
  app.Listen = {port};
  if (!app.Cert && !app.CertFile.empty() && !storeOption) app.Cert = e.certFile(app.CertFile);
  if (!app.Cert) {
    for (const auto& l : ls) {
      if (std::to_string(l.Port) != port || isLoopback(l.Addr)) continue;
      if (auto c = e.probeTLS(ctx, l)) {
        app.Thumbprint = c->Thumbprint;
        app.Cert = std::move(c);
      }
      break;
    }
  }
  return f;
}

scanResult scanKeycloak(const base::Context& ctx, env& e) {
  std::vector<keycloakHome> homes;
  auto collect = [&](keycloakHome c) {
    c.dir = kcHomeDir(e, c.dir);
    if (c.dir.empty() || !isKeycloakHome(e, c.dir)) return;
    for (auto& h : homes) {
      if (!base::EqualFoldASCII(h.dir, c.dir)) continue;
      if (h.svc.empty()) h.svc = c.svc;
      if (h.account.empty()) h.account = c.account;
      return;
    }
    homes.push_back(std::move(c));
  };
  for (auto& c : keycloakServices(e)) collect(std::move(c));
  const auto& ls = e.listeners(ctx).first;
  std::vector<keycloakHome> asides;
  for (const auto& l : ls) {
    std::string dir = kcHomeArg(l.KC);
    if (dir.empty()) continue;
    keycloakHome c{.dir = std::move(dir), .svc = {}, .account = {}, .reason = {}};
    if (e.trust) {
      auto [account, ok] = e.trust->process(e, l);
      if (!ok) {
        c.reason = distrust{.msg = i18n::TextOf("msg.scan.untrusted.process", account)};
        asides.push_back(std::move(c));
        continue;
      }
      c.account = account;
    }
    collect(std::move(c));
  }
  if (e.windows()) {
    for (auto base : kWindowsBases) {
      for (const char* name : {"keycloak*", "Keycloak*"}) {
        for (auto& m : e.glob(std::string(base) + name)) collect({.dir = std::move(m), .svc = {}, .account = {}, .reason = {}});
      }
    }
  } else {
    for (auto pattern : kUnixHomes) {
      for (auto& m : e.glob(pattern)) collect({.dir = std::move(m), .svc = {}, .account = {}, .reason = {}});
    }
  }
  for (auto& c : asides) collect(std::move(c));
  scanResult out;
  for (const auto& h : homes) out.apps.push_back(keycloakApp(ctx, e, h, ls));
  return out;
}

}  // namespace quorvane::discover
