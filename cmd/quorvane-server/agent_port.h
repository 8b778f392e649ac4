#pragma once

// The agent port: a second HTTPS listener with a certificate of the agent
// CA, serving only the agent protocol, the agent setup downloads and the
// health checks.

#include <memory>
#include <string>
#include <string_view>

#include "agentca/ca.h"
#include "base/error.h"
#include "httpd/router.h"
#include "httpd/server.h"

namespace quorvane::logging {
class Logger;
}

namespace quorvane::servercmd {

// The four patterns the agent port hands to the main router; everything else
// is 404 there.
std::unique_ptr<httpd::Router> agentPortRouter(const httpd::Router& main);

// The agent CA's certificate for the port, issued on the first handshake and
// renewed when it runs low, as the TLS listener wants it.
httpd::TLSOptions agentPortTLS(const agentca::CA& ca, const std::shared_ptr<const logging::Logger>& logger);

struct agentPort {
  std::unique_ptr<httpd::Router> router;
  std::unique_ptr<httpd::Server> server;
};

// Binds addr and serves TLS; fails like "agent port :8444: listen tcp ...".
Result<agentPort> startAgentPort(std::string_view addr, const agentca::CA& ca, const httpd::Router& main,
                                 const std::shared_ptr<const logging::Logger>& logger, httpd::Runtime* runtime);

// A hint for a listener failure, or empty text.
std::string listenHint(const Error& err);

}  // namespace quorvane::servercmd
