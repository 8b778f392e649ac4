#pragma once

// enaio gateways. Declarations for the package's own files, its tests and its fuzz targets.

#include "discover/scan_internal.h"

namespace quorvane::discover {

// The path with every slash replaced by a backslash.
std::string backslashed(std::string path);
struct enaioGateway {
  std::string appDir;
  std::string svc;
  std::string port;
  std::vector<std::string> profiles;
  std::string exe;
  bool operator==(const enaioGateway&) const = default;
};
// (port, active profiles) of a gateway's start parameters; the profiles
// are "prod" alone when none are named.
std::pair<std::string, std::vector<std::string>> enaioStartParams(std::string_view params);
std::vector<enaioGateway> enaioGateways(env& e);
App enaioApp(const base::Context& ctx, env& e, const enaioGateway& gw, const std::vector<listener>& ls);
scanResult scanEnaio(const base::Context& ctx, env& e);

}  // namespace quorvane::discover
