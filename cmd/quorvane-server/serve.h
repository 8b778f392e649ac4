#pragma once

#include <functional>

#include "base/context.h"
#include "base/error.h"
#include "startup.h"

namespace quorvane::web {
class Server;
}
namespace quorvane::httpd {
class Router;
}

namespace quorvane::servercmd {

// What a test may watch of a run.
struct serveHooks {
  // Called once every listener is open, before the run waits for its end.
  std::function<void(const httpd::Router& router)> listening;
};

// The server run over a loaded configuration, until ctx ends. Every way out
// closes the listeners and joins every task before the database closes.
Result<void> serve(const base::Context& ctx, serverConfig& sc, const serveHooks& hooks = {});

// Registers the web server's routes in their group order: the public ones,
// the management API, the web interface, the agent API.
void registerRoutes(web::Server& web, httpd::Router& router);

}  // namespace quorvane::servercmd
