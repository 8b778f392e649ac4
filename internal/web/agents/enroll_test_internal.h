#pragma once

// Test hooks into the enrolment facts, setup links and agent maintenance,
// shared by the tests of package web.

#include <memory>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "httpd/request.h"
#include "store/agent_repo.h"
#include "web/agentapi/programs.h"
#include "web/agents/enroll_internal.h"
#include "web/server.h"
#include "web/views/agents.h"

namespace quorvane::web {

struct EnrollForTest {
  static void SetClock(Server& s, const base::Clock& c) { s.deps_.clock = &c; }
  static void SetVerifier(Server& s, std::unique_ptr<webNameVerifier> v) { s.webNames_ = std::move(v); }
  static std::size_t Links(Server& s) { return s.programs_->SetupLinksForTest(); }
  static Result<std::string> NewLink(Server& s, std::string pkg, std::string file) {
    return s.newSetupLink(std::make_shared<const std::string>(std::move(pkg)), std::move(file));
  }
  // The package's file name, a line feed, then its bytes.
  static Result<std::string> Package(Server& s, std::string_view platform, const views::EnrollInfo& info) {
    QV_ASSIGN_OR_RETURN(auto pkg, s.buildSetupPackage(base::Context::Background(), platform, info));
    return pkg.File + "\n" + *pkg.Bytes;
  }
  static views::EnrollInfo Info(Server& s, const httpd::Request& r, std::string_view role) {
    return s.enrollInfo(r, CurrentUser{.Username = "ada", .Role = std::string(role), .CSRF = ""});
  }
  static void Pass(Server& s, base::Duration after, bool refresh_release) {
    s.maintenancePass(base::Context::Background(), after, refresh_release);
  }
  static bool Updating(Server& s, const store::Agent& a, base::Time now) { return s.updating(a, now); }
};

}  // namespace quorvane::web
