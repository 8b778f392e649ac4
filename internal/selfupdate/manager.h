#pragma once

// The update manager of a server run: checks the release feed on a
// schedule, keeps the status the web pages show, installs a newer release
// on request or on its own inside the install window, asks the service to
// restart, confirms a healthy update after the restart, and relays the feed
// to the agent management.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/wake.h"
#include "selfupdate/selfupdate.h"
#include "selfupdate/updater.h"
#include "selfupdate/updates.h"
#include "selfupdate/window.h"

namespace quorvane::logging {
class Logger;
}

namespace quorvane::selfupdate {

// Records an update in the audit log: the versions before and after, and
// whether the manager made it on its own.
using AuditFunc = std::function<void(const base::Context& ctx, std::string_view from, std::string_view to,
                                     bool automatic)>;

struct Options {
  // Unset: no feed; checks and the relay answer "not configured".
  std::optional<selfupdate::Updater> Updater;
  selfupdate::Mode Mode = "off";
  // Zero or negative: 6 h.
  base::Duration Interval{0};
  selfupdate::Window Window;
  // The program's name among a manifest's binaries.
  std::string Program = "quorvane-server";
  std::string Current;
  // Restarts the service; absent outside the service mode.
  std::function<void()> Restart;
  bool Container = false;
  // How long the running version must have run before an automatic
  // install; zero or negative: no wait.
  base::Duration Delay{0};
  AuditFunc Audit;
  // Null: the process's default logger.
  std::shared_ptr<const logging::Logger> Logger;
  const base::Clock* Clock = &base::RealClock::Get();
  // Runs the delayed restart; null: a group of the manager's own, joined
  // when the manager goes.
  base::TaskGroup* Tasks = nullptr;
};

// Thread-safe; one lock guards the status and the state, the network work
// runs outside it.
class Manager final : public Updates {
 public:
  explicit Manager(Options options);
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The loop: the first check after 60 s, then every 10 minutes once the
  // interval has passed, and the confirmation of an update after 120 s.
  // Returns when ctx ends.
  void Run(const base::Context& ctx);

  selfupdate::Status Status() const override;
  Outcome Check(const base::Context& ctx) override;
  Outcome Install(const base::Context& ctx) override;
  Result<SignedManifest> Signed(const base::Context& ctx) override;
  Result<SignedManifest> VerifySigned(std::string_view raw, std::string_view bundle) override;
  Result<std::string> FetchFrom(const base::Context& ctx, std::string_view os, std::string_view arch,
                                std::string_view name, const Manifest& manifest) override;
  Result<FetchedProgram> FetchProgram(const base::Context& ctx, std::string_view os, std::string_view arch,
                                      std::string_view name) override;

 private:
  // A log line written once the lock is left.
  using deferred = std::function<void(const logging::Logger&)>;

  selfupdate::Status statusLocked() const QV_REQUIRES(mu_);
  std::string blockedLocked() const QV_REQUIRES(mu_);
  std::optional<selfupdate::NextMajor> nextMajor(const Manifest& m) const;
  Outcome install(const base::Context& ctx, bool automatic);
  void tick(const base::Context& ctx);
  void confirm();
  base::Time readyAt(base::Time now);
  void restartLater();
  bool configured() const { return opts_.Updater.has_value() && opts_.Updater->Enabled(); }
  void write(const std::vector<deferred>& lines) const;

  Options opts_;
  Installation at_;
  std::shared_ptr<const logging::Logger> log_;
  // Ends the delayed restart when the manager goes or its loop ends.
  base::Context life_;
  base::CancelFunc endLife_;
  std::optional<base::TaskGroup> ownTasks_;

  mutable base::Mutex mu_;
  selfupdate::Status status_ QV_GUARDED_BY(mu_);
  std::optional<Release> rel_ QV_GUARDED_BY(mu_);
  bool installing_ QV_GUARDED_BY(mu_) = false;
  // The write probe, taken once.
  mutable std::optional<bool> writable_ QV_GUARDED_BY(mu_);
  std::string seenNext_ QV_GUARDED_BY(mu_);
  std::string seenMismatch_ QV_GUARDED_BY(mu_);
  base::Time since_ QV_GUARDED_BY(mu_){};
  std::string waitLogged_ QV_GUARDED_BY(mu_);
  std::optional<SignedManifest> signed_ QV_GUARDED_BY(mu_);
  base::Time signedTried_ QV_GUARDED_BY(mu_){};
  std::optional<quorvane::Error> signedErr_ QV_GUARDED_BY(mu_);
};

std::unique_ptr<Manager> NewManager(Options options);

// The status of a manager that may not exist: mode "off" and nothing else
// for none.
selfupdate::Status StatusOf(const Manager* m);

// The maker's customer portal built into this program; empty when the
// build has none. A build value beside those of updater.h.
std::string BuiltInPortal();

// Whether this process runs inside a container: QUORVANE_CONTAINER is
// exactly "1", or /.dockerenv or /run/.containerenv exists.
bool InContainer();

}  // namespace quorvane::selfupdate
