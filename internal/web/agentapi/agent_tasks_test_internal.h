#pragma once

// Reaches the agent task, challenge and program handlers and lookups of a
// Server from the tests.

#include <chrono>
#include <memory>
#include <string>

#include "httpd/request.h"
#include "httpd/response.h"
#include "scheduler/scheduler.h"
#include "selfupdate/updates.h"
#include "web/agentapi/agentsetup_internal.h"
#include "web/server.h"

namespace quorvane::web {

struct AgentTasksForTest {
  static void SetRenewals(Server& s, scheduler::RenewalWatcher* w) { s.renewals_ = w; }
  static void SetChallenges(Server& s, agentchallenge::Broker* b, std::chrono::nanoseconds wait) {
    s.challenges_ = b;
    s.challengePollWait_ = wait;
  }
  static void Tasks(Server& s, httpd::Request& r, httpd::Response& w) { s.handleAgentTasks(r, w); }
  static void TaskResult(Server& s, httpd::Request& r, httpd::Response& w) { s.handleAgentTaskResult(r, w); }
  static void Challenges(Server& s, httpd::Request& r, httpd::Response& w) { s.handleAgentChallenges(r, w); }
  static void ChallengeResult(Server& s, httpd::Request& r, httpd::Response& w) {
    s.handleAgentChallengeResult(r, w);
  }
  static void Release(Server& s, httpd::Request& r, httpd::Response& w) { s.handleAgentRelease(r, w); }
  static void Program(Server& s, httpd::Request& r, httpd::Response& w) { s.handleAgentProgram(r, w); }
  static void SetUpdates(Server& s, selfupdate::Updates* u) { s.updates_ = u; }
  static signedProgram SignedProgram(Server& s, const agentPlatform& p) {
    return s.signedAgentProgram(base::Context::Background(), p);
  }
  static quorvane::Result<std::shared_ptr<const std::string>> SetupProgram(Server& s, const agentPlatform& p) {
    return s.agentProgram(base::Context::Background(), p);
  }
  static std::size_t HeldPrograms(Server& s) { return s.programs_->Held(); }
};

}  // namespace quorvane::web
