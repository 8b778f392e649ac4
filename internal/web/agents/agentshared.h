#pragma once

// What the agent pages' objects share: the caches several of them read and
// the hooks into the agent programs the agent API keeps.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace quorvane::web {
namespace views {
struct EnrollInfo;
}

class reportCache;
class planCertCache;
struct agentPlatform;

// A setup package: the agent program with its configuration appended.
struct setupFile {
  std::shared_ptr<const std::string> Bytes;
  std::string File;  // "quorvane-agent-setup-<platform>", ".exe" on Windows
};

// What the agent pages take from the agent programs and setup links that
// the agent API keeps; each is set.
struct agentProgramHooks {
  // Keeps the signed release beside the programs in step with the server's.
  std::function<void(const base::Context& ctx)> refreshRelease;
  // Whether the platform's program is cached or beside the server program.
  std::function<bool(const agentPlatform& p)> hasLocalProgram;
  // The folder the agent programs are kept in.
  std::function<std::filesystem::path()> programFolder;
  // The setup package of platform for info, with the setup package's errors.
  std::function<Result<setupFile>(const base::Context& ctx, std::string_view platform,
                                  const views::EnrollInfo& info)>
      buildSetupPackage;
  // A one-time setup link's token for pkg served as file.
  std::function<Result<std::string>(std::shared_ptr<const std::string> pkg, std::string file)> newSetupLink;
};

// The caches of more than one page object, kept between requests: the
// agents' report digests (the agent list and the found certificates) and
// the managed certificates' names the application plans match (the plans,
// the agent detail and its certificate options). Never null.
struct agentCaches {
  std::shared_ptr<reportCache> reports;
  std::shared_ptr<planCertCache> planCerts;
};
agentCaches newAgentCaches();

}  // namespace quorvane::web
