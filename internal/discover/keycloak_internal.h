#pragma once

// Keycloak. Declarations for the package's own files, its tests and its fuzz targets.

#include "discover/scan_internal.h"

namespace quorvane::discover {

// The key store password Keycloak uses when none is configured.
inline constexpr std::string_view kKeycloakDefaultKeystorePassword = "password";
struct keycloakHome {
  std::string dir;
  std::string svc;
  std::string account;
  std::optional<distrust> reason;
};
// The restart command of a systemd unit, quoted for the shell unless the
// name is made of letters, digits and "@._:-" only.
std::string systemctlRestart(std::string_view unit);
bool isKeycloakHome(const env& e, std::string_view folder);
std::string kcHomeArg(std::string_view text);
std::string kcHomeDir(const env& e, std::string_view path);
std::vector<keycloakHome> keycloakServices(env& e);
found keycloakApp(const base::Context& ctx, env& e, const keycloakHome& home, const std::vector<listener>& ls);
scanResult scanKeycloak(const base::Context& ctx, env& e);

}  // namespace quorvane::discover
