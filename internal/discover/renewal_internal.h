#pragma once

// The renewal tools a scan recognises: certbot, acme.sh, cron, timers, containers, Windows tasks. Declarations for
// the package's own files, its tests and its fuzz targets.

#include "discover/scan_internal.h"

namespace quorvane::discover {

struct renewalSource {
  std::string by;
  std::string detail;
  std::vector<std::string> paths;
  std::vector<std::string> dirs;
  std::vector<std::string> names;
  bool operator==(const renewalSource&) const = default;
};
std::vector<renewalSource> renewalSources(const base::Context& ctx, env& e);
std::vector<renewalSource> certbotSources(env& e);
std::vector<renewalSource> acmeShSources(env& e);
std::vector<renewalSource> cronSources(env& e);
std::vector<renewalSource> timerSources(env& e);
std::vector<renewalSource> containerSources(const base::Context& ctx, env& e);
std::vector<renewalSource> windowsRenewal(env& e);
// The readers behind the file sources, for the fuzz target.
renewalSource certbotRenewal(std::string_view path, std::string_view text);
std::optional<renewalSource> acmeShConf(std::string_view path, std::string_view text);
std::vector<renewalSource> cronFile(std::string_view path, std::string_view text);
const renewalSource* matchRenewal(env& e, const App& app, const std::vector<renewalSource>& sources);
bool acmeIssued(const Cert& cert);
std::vector<std::string> jsonHosts(std::string_view text);
std::vector<std::string> dirHosts(env& e, std::string_view folder);

}  // namespace quorvane::discover
