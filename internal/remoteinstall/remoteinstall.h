#pragma once

// Remote installations of the agent: the request, the job that runs it with
// its log of stored messages, and the snapshots the pages read. Jobs live in
// memory only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/secret.h"
#include "i18n/message.h"
#include "remoteinstall/log_line.h"

namespace quorvane::base {
class TaskGroup;
}

namespace quorvane::remoteinstall {

// A decision for a job that does not wait for a host key (unknown, already
// decided, timed out or ended).
inline constexpr Sentinel ErrNotWaiting{"the installation does not wait for a host key"};
// A confirmation with another fingerprint than the one the job waits with.
inline constexpr Sentinel ErrOtherHostKey{"the installation waits with another host key"};

// How long a job waits for an administrator to confirm a host key.
inline constexpr std::chrono::seconds kHostKeyWait{600};

// "linux" (SSH) or "windows" (WinRM).
using Platform = std::string;

// What the Package callback of a request builds once the target's
// processor is known.
struct Package {
  std::string Data;           // the setup program (SSH)
  std::string URL;            // its one-time download address (WinRM)
  std::string SHA256;         // of the setup program, 64 lower-case hexadecimal digits (WinRM)
  std::string CAFingerprint;  // the CA the download's certificate must chain to; empty: the target's trust
};

// One installation request. Move-only: it carries the password and key.
struct Spec {
  remoteinstall::Platform Platform;
  std::string Host;  // as entered; an IPv6 address without brackets
  int Port = 0;      // 0 or less: the default port
  std::string User;  // on Windows also DOMAIN\user
  base::Secret Password;
  base::Secret PrivateKey;
  std::string HostKey;
  std::string KnownHostKey;
  std::function<void(std::string_view)> RememberHostKey;
  bool HTTPS = false;
  bool Insecure = false;
  // Absent: no package can be had.
  std::function<Result<remoteinstall::Package>(std::string_view platform)> Package;
};

// The port a request connects to: Port when it is 1 or more, else 5986
// (HTTPS) or 5985 for Windows, else 22.
int EffectivePort(const Spec& spec);

struct HostKey {
  std::string Type;         // "ssh-ed25519", "ssh-rsa", ...
  std::string Fingerprint;  // "SHA256:" and unpadded Base64
};

// A consistent copy of one job for the pages.
struct Snapshot {
  std::string ID;
  remoteinstall::Platform Platform;
  std::string Target;
  base::Time Started;
  base::Time Finished;  // zero while the job runs
  bool OK = false;
  std::optional<remoteinstall::HostKey> HostKey;  // only while the job waits for a confirmation
  std::vector<std::string> Lines;                 // every line in English
  std::vector<LogLine> Log;
};

// Whether text reads as a host-key pin (a SHA256 fingerprint, an
// authorized-keys or a known-hosts line); err.setup.host_key_parse if not.
Result<void> CheckHostPin(std::string_view text);

// An administrator's answer to a waiting host key.
struct hostKeyDecision {
  bool confirm = false;
  std::string by;
};

// One installation and its log. Thread-safe; notify is never called with a
// lock held.
class Job {
 public:
  Job(std::string id, remoteinstall::Platform platform, std::string target, base::Time started,
      std::function<void()> notify, const base::Clock& clock);
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  const std::string ID;
  const remoteinstall::Platform Platform;
  const std::string Target;  // "user@host:port"
  const base::Time Started;

  // Appends a line written now: the catalogue key with its values as M
  // builds them.
  template <class... A>
  void Log(std::string_view key, const A&... values) {
    appendLine(clock_.Now(), i18n::M(key, values...), std::nullopt);
  }

  // For the installation routines and the runner of this package.
  void add(std::string_view key, std::vector<std::string> args);
  void addLine(base::Time at, std::string_view key, std::vector<std::string> args, std::optional<Error> err);
  // One line per non-empty line of a program's output, indented by two blanks.
  void logOutput(std::string_view text);
  // Ends the job: done without an error, failed with one. Once per job.
  void finish(std::optional<Error> err);
  // Tells the runner that the pages should reload.
  void changed();

  remoteinstall::Snapshot Snapshot() const;

  // Shows the key on the pages and waits, on the job's clock, until an
  // administrator decides, the wait runs out or ctx ends. Nothing on a
  // confirmation; else err.install.host_key_rejected,
  // err.install.host_key_timeout or the context's error.
  Result<void> awaitHostKey(const base::Context& ctx, std::string_view type, std::string_view fingerprint,
                            base::Duration wait);
  // Hands a decision to the waiting job without blocking: ErrNotWaiting when
  // it waits for none (or one was handed over already), ErrOtherHostKey when
  // a confirmation names another fingerprint (the job keeps waiting).
  Result<void> decide(bool confirm, std::string_view fingerprint, std::string_view by);

 private:
  // Room for exactly one decision; the job's lock guards it.
  struct answerSlot {
    std::optional<hostKeyDecision> decision;
    base::Notifier arrived;
  };

  void appendLine(base::Time at, i18n::Msg msg, std::optional<Error> err);

  std::function<void()> notify_;
  const base::Clock& clock_;
  mutable base::Mutex mu_;
  base::Time finished_ QV_GUARDED_BY(mu_){};
  bool ok_ QV_GUARDED_BY(mu_) = false;
  std::vector<LogLine> lines_ QV_GUARDED_BY(mu_);
  std::optional<remoteinstall::HostKey> host_key_ QV_GUARDED_BY(mu_);
  std::shared_ptr<answerSlot> answer_ QV_GUARDED_BY(mu_);
};

// Starts remote-install jobs, keeps the 20 newest for the pages and hands
// host-key decisions to them. Thread-safe. Its lock is always taken before
// a job's, never after.
class Runner {
 public:
  // notify (may be empty) tells the pages to reload; it is called after a job
  // ended and when one starts to wait for a host key, never with a lock held.
  Runner(std::function<void()> notify, const base::Clock& clock);
  // Cancels the jobs still running in its own task group and waits for them.
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // From now on jobs run in tasks (the server's group, joined before the
  // database closes) whose contexts end with ctx. Before, they run in the
  // runner's own group, ended and joined by its destructor.
  void Bind(const base::Context& ctx, base::TaskGroup& tasks);

  // Creates the job, keeps it in front of the list and starts its task with
  // the request, which only that task holds from now on; returns at once.
  std::shared_ptr<Job> Start(Spec spec);
  // A snapshot of each kept job, newest first.
  std::vector<remoteinstall::Snapshot> Jobs() const;
  // Hand a decision to the kept job with that ID: ErrNotWaiting for an
  // unknown one, else the job's decide.
  Result<void> Confirm(std::string_view id, std::string_view fingerprint, std::string_view by);
  Result<void> Reject(std::string_view id, std::string_view by);

  static constexpr std::size_t kKeep = 20;

 private:
  Result<void> decide(std::string_view id, bool confirm, std::string_view fingerprint, std::string_view by);
  Result<void> run(const base::Context& ctx, Job& job, const Spec& spec);

  std::function<void()> notify_;
  const base::Clock& clock_;
  std::unique_ptr<base::TaskGroup> own_;
  base::CancelFunc cancelOwn_;
  mutable base::Mutex mu_;
  std::vector<std::shared_ptr<Job>> jobs_ QV_GUARDED_BY(mu_);
  base::Context ctx_ QV_GUARDED_BY(mu_) = base::Context::Background();
  base::TaskGroup* tasks_ QV_GUARDED_BY(mu_) = nullptr;
};

}  // namespace quorvane::remoteinstall
