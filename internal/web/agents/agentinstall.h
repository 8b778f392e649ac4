#pragma once

// Remote installation of agents from the agent list: the install form, the
// host-key decision, and the jobs and flash texts the list shows.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "httpd/handler.h"
#include "web/agents/agentshared.h"
#include "web/core/wing.h"

namespace quorvane {
namespace base {
class TaskGroup;
}
namespace remoteinstall {
struct Spec;
class Runner;
}  // namespace remoteinstall
namespace web::views {
struct EnrollInfo;
struct InstallJob;
}  // namespace web::views
}  // namespace quorvane

namespace quorvane::web {

// Its state is the remote installations. Thread-safe.
class AgentInstall final : public core::Wing {
 public:
  // Each is set.
  struct Inputs {
    // The enrolment facts for a request and its signed-in user, which the
    // setup package of a job carries.
    std::function<views::EnrollInfo(const httpd::Request& r, const CurrentUser& user)> EnrollInfo;
    decltype(agentProgramHooks::buildSetupPackage) BuildSetupPackage;
    decltype(agentProgramHooks::newSetupLink) NewSetupLink;
  };

  AgentInstall(core::Deps& deps, Inputs inputs);
  ~AgentInstall();

  // The remote installations' task group; it ends with ctx.
  void StartRemoteInstalls(const base::Context& ctx, base::TaskGroup& tasks);

  void handleAgentInstall(httpd::Request& r, httpd::Response& w);
  void handleAgentInstallHostKey(httpd::Request& r, httpd::Response& w);

  // The jobs for the agent list, newest first, and the flash text of the
  // install forms' redirect (empty when the query has none) with whether it
  // reports an error.
  std::vector<views::InstallJob> installJobs() const;
  std::pair<std::string, bool> agentsFlash(const httpd::Request& r) const;
  // Fills KnownHostKey from the stored key of the request's host and port and
  // sets RememberHostKey to store a changed one.
  void useKnownHostKey(const base::Context& ctx, remoteinstall::Spec& spec) const;

 private:
  Inputs inputs_;
  // Declared last so it is destroyed first: an unbound runner joins its
  // jobs, which use the members above.
  std::unique_ptr<remoteinstall::Runner> installs_;
};

}  // namespace quorvane::web
