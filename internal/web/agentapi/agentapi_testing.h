#pragma once

// The agent API's test hooks for tests inside and outside the web layer:
// its handlers by route, the renewal watcher, the challenge broker, the
// update feed and the program copies.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "web/agentapi/programs.h"
#include "web/server.h"

namespace quorvane {
namespace agentchallenge {
class Broker;
}
namespace scheduler {
class RenewalWatcher;
}
namespace selfupdate {
class Updates;
}
namespace web::views {
struct EnrollInfo;
}
}  // namespace quorvane

namespace quorvane::web::testing {

// A handler of the agent API as its route row calls it, without the guards.
using AgentHandler = void (*)(Server& s, httpd::Request& r, httpd::Response& w);
// The handler of the agent API route with exactly this pattern, such as
// "GET /api/v1/agents/{id}/tasks"; aborts for an unknown pattern.
AgentHandler AgentRouteHandler(std::string_view pattern);

void UseRenewals(Server& s, scheduler::RenewalWatcher* renewals);
// The broker and how long a long poll waits.
void UseChallenges(Server& s, agentchallenge::Broker* broker, std::chrono::nanoseconds wait);
void UseUpdates(Server& s, selfupdate::Updates* updates);
// The program exactly as signed, and the program for setup packages.
signedProgram SignedProgram(Server& s, const agentPlatform& p);
Result<std::shared_ptr<const std::string>> SetupProgram(Server& s, const agentPlatform& p);
// How many verified program copies are held.
std::size_t HeldPrograms(Server& s);
// How many one-time setup links are open, and a new one for this package.
std::size_t SetupLinks(Server& s);
Result<std::string> NewSetupLink(Server& s, std::string pkg, std::string file);
// The setup package's file name, a line feed, then its bytes.
Result<std::string> SetupPackage(Server& s, std::string_view platform, const views::EnrollInfo& info);

}  // namespace quorvane::web::testing
