#include <string>
#include <vector>

#include "base/strings.h"
#include "discover/containers_internal.h"
#include "discover/scan_internal.h"
#include "i18n/casefold.h"

namespace quorvane::discover {
namespace {

struct usualAccounts {
  std::string_view kind;
  std::vector<std::string_view> accounts;
};

const std::vector<usualAccounts>& UsualAccounts() {
  static const std::vector<usualAccounts> table = {
      {"nginx", {"nginx", "www-data", "www"}},
      {"apache", {"apache", "www-data", "httpd", "wwwrun", "www"}},
      {"traefik", {"traefik"}},
      {"haproxy", {"haproxy"}},
      {"caddy", {"caddy"}},
      {"lighttpd", {"lighttpd", "www-data"}},
      {"postfix", {"postfix"}},
      {"dovecot", {"dovecot"}},
      {"postgresql", {"postgres"}},
      {"mysql", {"mysql"}},
      {"mariadb", {"mysql"}},
      {"proxmox", {"www-data"}},
      {"grafana", {"grafana"}},
      {"mosquitto", {"mosquitto"}},
      {"tomcat", {"tomcat", "tomcat8", "tomcat9", "tomcat10", "tomcat11"}},
      {"keycloak", {"keycloak"}},
      {"openldap", {"openldap", "ldap"}},
      {"gitlab", {"git", "gitlab-www"}},
      {"gitea", {"git", "gitea"}},
  };
  return table;
}

bool IsCommandSettingName(std::string_view name) {
  return name == "reload_command" || name == "restart_command" || name == "command";
}

constexpr std::string_view kConfigFolderNames[] = {"conf", "config", "cfg", "etc", "data", "settings"};
constexpr std::string_view kWindowsSystemFolderNames[] = {"program files", "program files (x86)", "programdata",
                                                          "windows", "users"};

std::string WinLower(std::string_view path) {
  std::string out = i18n::ToLower(path);
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

}  // namespace

bool winService::runs(std::string_view path) const {
  const std::string p = WinLower(path);
  if (p.size() <= 3 || p[1] != ':') return false;
  const auto last = p.rfind('\\');
  if (last == std::string::npos) return false;
  const std::string folder = p.substr(0, last);
  if (folder.find('\\') == std::string::npos) return false;

  const std::string image = i18n::ToLower(Image);
  if (image.find(p) != std::string::npos || image.find(folder + "\\") != std::string::npos ||
      image.find(folder + "\"") != std::string::npos || image.ends_with(folder)) {
    return true;
  }

  const std::string exe = i18n::ToLower(Exe);
  std::vector<std::string> candidates = {folder};
  const auto up = folder.rfind('\\');
  const std::string_view last_name = std::string_view(folder).substr(up + 1);
  for (auto name : kConfigFolderNames) {
    if (last_name == name) candidates.push_back(folder.substr(0, up));
  }
  for (const auto& c : candidates) {
    const auto sep = c.find('\\');
    if (sep == std::string::npos) continue;  // a drive root
    if (sep == c.rfind('\\')) {
      const std::string_view name = std::string_view(c).substr(sep + 1);
      bool system = false;
      for (auto s : kWindowsSystemFolderNames) system = system || name == s;
      if (system) continue;
    }
    if (exe.starts_with(c + "\\")) return true;
  }
  return false;
}

void env::judge(App& app, const appTrust& tr) {
  if (!trust) return;
  std::optional<distrust> finding = tr.reason ? tr.reason : distrusts(app, tr);
  if (!finding) return;
  app.Untrusted = true;
  app.UntrustedMsg = finding->msg;
  app.UntrustedReason = finding->msg.String();
}

std::optional<distrust> env::distrusts(const App& app, const appTrust& tr) {
  if (app.Kind == "tlsport" || app.Kind == "docker") return std::nullopt;
  std::vector<std::string> paths;
  auto take = [&](std::string p) {
    if (!isAbs(p) || p.find('$') != std::string::npos) return;
    for (const auto& have : paths) {
      if (have == p) return;
    }
    paths.push_back(std::move(p));
  };
  take(app.Source);
  for (const auto& f : tr.files) take(f);
  if (app.Suggest) {
    take(app.CertFile);
    take(app.KeyFile);
    for (const auto& [name, value] : app.Suggest->Config) {
      if (IsCommandSettingName(name)) continue;
      std::string v = value;
      for (auto at = v.find("{name}"); at != std::string::npos; at = v.find("{name}", at + 4)) v.replace(at, 6, "name");
      take(std::move(v));
    }
  }
  if (paths.empty() || !trust) return std::nullopt;
  const auto accounts = serviceAccounts(app, tr);
  for (const auto& p : paths) {
    if (auto finding = trust->check(*this, p, accounts)) return finding;
  }
  return std::nullopt;
}

std::vector<std::string> env::serviceAccounts(const App& app, const appTrust& tr) {
  std::vector<std::string> out;
  if (!tr.account.empty()) out.push_back(tr.account);
  if (windows()) {
    if (auto a = serviceAccount(tr.service); !a.empty()) out.push_back(std::move(a));
    for (const auto& svc : winServices()) {
      if (!svc.Account.empty() && svc.runs(app.Source)) out.push_back(svc.Account);
    }
    return out;
  }
  for (const auto& row : UsualAccounts()) {
    if (row.kind != app.Kind) continue;
    for (auto a : row.accounts) out.emplace_back(a);
  }
  if (!tr.service.empty()) {
    if (auto u = unitUser(tr.service); !u.empty()) out.push_back(std::move(u));
  }
  if (!app.Container.empty() && isAbs(app.Source) && trust) {
    if (auto o = trust->owner(*this, app.Source); !o.empty()) out.push_back(std::move(o));
  }
  return out;
}

std::string env::unitUser(std::string_view unit) const {
  for (std::string_view folder : {"/etc/systemd/system/", "/usr/lib/systemd/system/", "/lib/systemd/system/"}) {
    auto text = read(std::string(folder) + std::string(unit) + ".service");
    if (!text) continue;
    for (auto line : base::Split(*text, "\n")) {
      auto t = base::TrimSpace(line);
      if (t.starts_with("User=")) return std::string(base::TrimSpace(t.substr(5)));
    }
    return "";
  }
  return "";
}

}  // namespace quorvane::discover
