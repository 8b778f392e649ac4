#pragma once

// The update manager of a server run. This build installs no updates and
// has no feed, so the manager keeps its options, waits for the end of its
// run, and answers every release question with "not configured".

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "selfupdate/updates.h"

namespace quorvane::logging {
class Logger;
}

namespace quorvane::selfupdate {

// Records an update in the audit log: the versions before and after, and
// whether the manager made it on its own.
using AuditFunc = std::function<void(const base::Context& ctx, std::string_view from, std::string_view to,
                                     bool automatic)>;

struct ManagerOptions {
  std::string Mode;
  base::Duration Interval{0};
  std::string Program;
  std::string Version;
  // Restarts the service; absent outside the service mode.
  std::function<void()> Restart;
  bool InContainer = false;
  // How long the running version must have run before an automatic update.
  base::Duration Delay{0};
  AuditFunc Audit;
  std::shared_ptr<const logging::Logger> Logger;
};

class Manager final : public Updates {
 public:
  explicit Manager(ManagerOptions options) : options_(std::move(options)) {}
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Returns when ctx ends.
  void Run(const base::Context& ctx);

  const ManagerOptions& Options() const { return options_; }

  UpdateStatus Status() const override;
  Result<SignedManifest> Signed(const base::Context& ctx) override;
  Result<SignedManifest> VerifySigned(std::string_view raw, std::string_view bundle) override;
  Result<std::string> FetchFrom(const base::Context& ctx, std::string_view os, std::string_view arch,
                                std::string_view name, const Manifest& manifest) override;
  Result<FetchedProgram> FetchProgram(const base::Context& ctx, std::string_view os, std::string_view arch,
                                      std::string_view name) override;

 private:
  ManagerOptions options_;
};

std::unique_ptr<Manager> NewManager(ManagerOptions options);

// Whether this process runs inside a container: QUORVANE_CONTAINER is
// exactly "1", or /.dockerenv or /run/.containerenv exists.
bool InContainer();

}  // namespace quorvane::selfupdate
