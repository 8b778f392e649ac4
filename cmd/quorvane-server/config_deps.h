#pragma once

#include <optional>
#include <string>

#include "logging/logging.h"
#include "proxy.h"
#include "startup.h"
#include "web/server.h"

namespace quorvane::servercmd {

// What the configuration and LDAP pages need of the server program: the
// config file, the values running since start, the restart of a service,
// the stored proxy password (through secret, which must outlive the
// record) and the proxy test against testURL. None without a config file,
// and none (with a warning) when the file cannot be read.
std::optional<web::ConfigDeps> configDeps(const serverConfig& sc, const proxySecret& secret,
                                          const logging::Logger& logger, std::string testURL);

}  // namespace quorvane::servercmd
