#pragma once

// Test hooks into the setup links and packages the agent API keeps, shared
// by the tests of package web.

#include <memory>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "httpd/request.h"
#include "web/agentapi/programs.h"
#include "web/server.h"
#include "web/views/agents.h"

namespace quorvane::web {

struct EnrollForTest {
  static std::size_t Links(Server& s) { return s.programs_->SetupLinksForTest(); }
  static Result<std::string> NewLink(Server& s, std::string pkg, std::string file) {
    return s.newSetupLink(std::make_shared<const std::string>(std::move(pkg)), std::move(file));
  }
  // The package's file name, a line feed, then its bytes.
  static Result<std::string> Package(Server& s, std::string_view platform, const views::EnrollInfo& info) {
    QV_ASSIGN_OR_RETURN(auto pkg, s.buildSetupPackage(base::Context::Background(), platform, info));
    return pkg.File + "\n" + *pkg.Bytes;
  }
};

}  // namespace quorvane::web
