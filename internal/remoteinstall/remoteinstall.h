#pragma once

// Remote installations of the agent: the request, the job that runs it with
// its log of stored messages, and the snapshots the pages read. Jobs live in
// memory only.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/secret.h"
#include "i18n/message.h"
#include "remoteinstall/log_line.h"

namespace quorvane::remoteinstall {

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

  // Sets or clears the host key the job waits to have confirmed.
  void setHostKeyWait(std::optional<remoteinstall::HostKey> key, bool answer_open);

 private:
  void appendLine(base::Time at, i18n::Msg msg, std::optional<Error> err);

  std::function<void()> notify_;
  const base::Clock& clock_;
  mutable base::Mutex mu_;
  base::Time finished_ QV_GUARDED_BY(mu_){};
  bool ok_ QV_GUARDED_BY(mu_) = false;
  std::vector<LogLine> lines_ QV_GUARDED_BY(mu_);
  std::optional<remoteinstall::HostKey> host_key_ QV_GUARDED_BY(mu_);
  bool answer_open_ QV_GUARDED_BY(mu_) = false;
};

}  // namespace quorvane::remoteinstall
