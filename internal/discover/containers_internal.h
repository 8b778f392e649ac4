#pragma once

// Docker, Gitea and Traefik. Declarations for the package's own files, its tests and its fuzz targets.

#include "discover/scan_internal.h"

namespace quorvane::discover {

// Docker and Gitea.
// Whether a run failed for want of the program (missing, refused or no runner).
bool isNoCommand(const Error& err);
Result<std::vector<dockerContainer>> parseInspect(std::string_view output);
scanResult scanDocker(const base::Context& ctx, env& e);
scanResult scanGitea(const base::Context& ctx, env& e);
using iniMap = std::map<std::string, std::string>;
std::pair<iniMap, iniMap> parseGiteaINI(std::string_view text);
using pathMap = std::function<std::string(std::string_view)>;
App giteaApp(const iniMap& top, const iniMap& server, std::string_view ini, std::string_view custom,
             const pathMap& mapPath);
bool isTrue(std::string_view text);
std::optional<Suggestion> giteaSuggestion(const App& app, const iniMap& top, const iniMap& server,
                                          std::string_view ini, std::string_view custom, const pathMap& mapPath,
                                          std::string_view restart,
                                          const std::vector<std::pair<std::string, std::string>>& extra);

// Traefik.
// Settings read from a configuration file: dotted lower-case keys.
using flatConfig = std::map<std::string, std::string>;
struct traefikInstance {
  std::string source;
  std::string container;
  std::vector<dockerMount> mounts;
  std::map<std::string, std::string> flags;
  flatConfig staticConfig;

  // The flag when given (even empty), else the static setting.
  std::string get(std::string_view key) const;
  std::string toHost(std::string_view path) const;
  std::optional<Suggestion> suggestion(env& e) const;
  std::vector<App> apps(env& e) const;
};
struct tomlKV {
  std::string key;
  std::string value;
  bool operator==(const tomlKV&) const = default;
};
flatConfig loadTraefikConfig(env& e, std::string_view path);
flatConfig flattenConfig(std::string_view path, std::string_view content);
std::vector<tomlKV> parseTOML(std::string_view text);
std::string itoa(std::size_t n);
std::vector<std::string> ruleHosts(std::string_view rule);
std::vector<App> dynamicApps(env& e, const traefikInstance& inst, std::string_view file);
std::map<std::string, std::string> traefikFlags(const std::vector<std::string>& words);
std::vector<App> labelRouters(std::string_view container, const std::map<std::string, std::string>& labels);
std::optional<traefikInstance> nativeTraefik(env& e);
struct traefikContainers {
  std::vector<traefikInstance> instances;
  std::vector<App> routers;
  std::optional<Error> err;
};
traefikContainers dockerTraefik(const base::Context& ctx, env& e);
scanResult scanTraefik(const base::Context& ctx, env& e);

}  // namespace quorvane::discover
