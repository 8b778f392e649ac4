#include <array>
#include <string>
#include <vector>

#include "base/strings.h"
#include "deploy/shell.h"
#include "discover/report.h"
#include "discover/trust_internal.h"
#include "i18n/casefold.h"

namespace quorvane::discover {

namespace {

constexpr std::array<std::string_view, 5> kTrustedKeycloakPrefixes = {
    "c:\\program files\\", "c:\\program files (x86)\\", "/opt/", "/usr/local/", "/srv/",
};

// Folders where many Windows systems let every user create the folder.
constexpr std::array<std::string_view, 9> kWindowsPrefixes = {
    "c:\\nginx\\",  "c:\\nginx-",  "c:\\tools\\nginx\\", "c:\\apache24\\", "c:\\xampp\\",
    "c:\\wamp64\\", "c:\\caddy\\", "c:\\traefik\\",      "c:\\tomcat",
};

bool IsCommandSetting(std::string_view name) {
  return name == "reload_command" || name == "restart_command" || name == "command";
}

distrust Finding(std::string_view path) { return {i18n::TextOf("msg.scan.untrusted.legacy", path)}; }

// Lower case with every "/" turned into a backslash.
std::string WindowsForm(std::string_view path) {
  std::string out = i18n::ToLower(path);
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

bool LegacyWindowsPath(std::string_view path) {
  std::string p = WindowsForm(path);
  for (auto prefix : kWindowsPrefixes) {
    if (p.starts_with(prefix)) return true;
  }
  auto at = p.find("\\keycloak");
  if (at == std::string::npos) return false;
  if (at == 2) return true;
  if (at == 6 && p.starts_with("c:\\opt")) return true;
  return at >= 7 && std::string_view(p).substr(at - 7, 7) == ":\\tools";
}

}  // namespace

std::optional<distrust> legacyDistrust(std::string_view platform, App& app) {
  if (app.Kind == "keycloak" && !app.Source.empty()) {
    std::string source = i18n::ToLower(app.Source);
    bool trusted = false;
    for (auto prefix : kTrustedKeycloakPrefixes) trusted = trusted || source.starts_with(prefix);
    if (!trusted) return Finding(app.Source);
  }
  if (!platform.starts_with("windows")) return std::nullopt;

  std::vector<std::string_view> paths = {app.Source, app.CertFile, app.KeyFile};
  if (app.Suggest) {
    for (const auto& [name, value] : app.Suggest->Config) {
      if (!IsCommandSetting(name)) paths.push_back(value);
    }
  }
  for (auto path : paths) {
    if (LegacyWindowsPath(path)) return Finding(path);
  }

  if (app.Suggest) {
    for (auto& [name, value] : app.Suggest->Config) {
      if (!IsCommandSetting(name)) continue;
      std::string safe = deploy::SafeReload(value);
      if (safe.find(".\\") != std::string::npos) return Finding(app.Source);
      value = std::move(safe);
    }
  }
  return std::nullopt;
}

void Report::EnforceTrust() {
  if (TrustChecked) return;
  for (auto& app : Apps) {
    if (app.Untrusted) continue;
    if (auto found = legacyDistrust(Platform, app)) {
      app.Untrusted = true;
      app.UntrustedMsg = found->msg;
      app.UntrustedReason = found->msg.String();
    }
  }
}

}  // namespace quorvane::discover
