#pragma once

// Tomcat. Declarations for the package's own files, its tests and its fuzz targets.

#include "discover/scan_internal.h"

namespace quorvane::discover {

// The restart command of the instance of a server.xml; empty on Windows.
std::string tomcatReload(env& e, std::string_view path);
// A path of server.xml resolved against the instance's base folder.
std::string tomcatPath(env& e, std::string_view base, std::string_view value);
// The TLS connectors of one server.xml text.
std::vector<App> tomcatApps(env& e, std::string_view text, const std::string& xml, const std::string& reload);
scanResult scanTomcat(const base::Context& ctx, env& e);

}  // namespace quorvane::discover
