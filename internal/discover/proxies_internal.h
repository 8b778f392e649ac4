#pragma once

// HAProxy, Caddy and lighttpd. Declarations for the package's own files, its tests and its fuzz targets.

#include "discover/scan_internal.h"

namespace quorvane::discover {

struct frontend {
  std::string name;
  std::vector<std::string> listen;
  std::vector<std::string> hosts;
  std::vector<std::string> crts;
  bool operator==(const frontend&) const = default;
};
// The frontend and listen sections of a configuration text; crt-list
// files are read through the environment.
std::vector<frontend> haproxyFrontends(env& e, std::string_view text);
std::vector<std::string> crtList(env& e, std::string_view list, std::string_view base);
std::vector<std::string> crtListPaths(env& e, std::string_view text, std::string_view base);
std::vector<std::string> hostMatches(std::string_view line);
bool looksLikeHost(std::string_view word);
Suggestion haproxySuggestion(env& e, std::string_view file);
scanResult scanHAProxy(const base::Context& ctx, env& e);
std::vector<App> caddyApps(std::string_view text, std::string_view path);
scanResult scanCaddy(const base::Context& ctx, env& e);
// Fills app from one lighttpd file at depth; reads counts the includes read.
void lighttpdWalk(const base::Context& ctx, env& e, std::string_view main, std::string_view text, int depth,
                  int& reads, App& app);
scanResult scanLighttpd(const base::Context& ctx, env& e);

}  // namespace quorvane::discover
