#pragma once

// The small functions a server run hands to its services, its own two
// background loops (the agent watchdog and the offline bookkeeping) and the
// health endpoint.

#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "crlserver/service.h"
#include "httpd/handler.h"
#include "scheduler/scheduler.h"
#include "selfupdate/manager.h"

namespace quorvane {
namespace logging {
class Logger;
}
namespace notify {
class Dispatcher;
}
namespace store {
class AgentRepo;
class AuditRepo;
class SettingsRepo;
}  // namespace store
}  // namespace quorvane

namespace quorvane::servercmd {

// Turns a renewal notice into a notification.
scheduler::NotifyFunc renewalCallback(notify::Dispatcher* notifier);
// Turns a revocation-list problem into a notification.
crlserver::NotifyFunc crlFailureCallback(notify::Dispatcher* notifier);
// Records automatic updates in the audit log.
selfupdate::AuditFunc updateAuditCallback(const store::AuditRepo* audit, std::shared_ptr<const logging::Logger> logger);
// Stores the first administrator from the setup page in the configuration file.
std::function<Result<void>(std::string_view hash)> initialAdminCallback(std::string cfgPath, std::string user);

// GET /health and GET /healthz: status, version, commit and build time.
httpd::Handler healthHandler();
// The health body for these values, with its line break.
std::string healthBody(std::string_view version, std::string_view commit, std::string_view built);

// Every two minutes (the first after two), marks agents not seen for three
// minutes offline and reports those offline for half an hour. Returns when
// ctx ends.
void agentWatchdog(const base::Context& ctx, const store::AgentRepo& agents, const store::SettingsRepo& settings,
                   notify::Dispatcher* notifier, const logging::Logger& logger, const base::Clock& clock);

// Reports agents offline for 30 minutes once, and their return once, keeping
// the reported IDs in the settings table.
void notifyAgentsOffline(const base::Context& ctx, const store::AgentRepo& agents,
                         const store::SettingsRepo& settings, notify::Dispatcher* notifier,
                         const logging::Logger& logger, base::Time now);

// Reports the version an automatic rollback took out, once per version.
void notifyUpdateFailed(const base::Context& ctx, const store::SettingsRepo& settings, notify::Dispatcher* notifier,
                        const logging::Logger& logger, std::string_view rolledBack);

}  // namespace quorvane::servercmd
