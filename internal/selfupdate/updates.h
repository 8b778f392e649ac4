#pragma once

// What the rest of the server asks of the update manager: its status, a
// check and a manual install for the administration pages, the signed
// release of the server's own major version, the check of a kept copy of
// it, and the download of the programs it lists.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "selfupdate/manifest.h"

namespace quorvane::selfupdate {

// What every reader of the manager gets; a copy taken at one moment.
struct Status {
  std::string Mode = "off";
  // Checks run: the mode is not "off", no container, and a feed is configured.
  bool Enabled = false;
  bool Container = false;
  // The channel address of the running version.
  std::string FeedURL;
  // "HH:MM-HH:MM", empty for any time.
  std::string Window;
  base::Duration Interval{0};
  std::string Current;
  // The offered update, else the channel's own version; empty after a check
  // that found only another major version.
  std::string Latest;
  bool Available = false;
  std::string Notes;
  // When the last check ended; zero before the first.
  base::Time Checked{};
  // The last check's error, or "install <version>: <error>" after a failed
  // install; empty after a successful check or install.
  std::string Error;
  // Why automatic installs are held back: "container", "dev_build",
  // "no_service", "rolled_back", "not_writable", or empty.
  std::string Blocked;
  // The version this process installed; it waits for the restart.
  std::string Installed;
  bool Restarting = false;
  std::int64_t Major = 1;
  std::optional<selfupdate::NextMajor> NextMajor;
};

// The name the web layer has used for the status.
using UpdateStatus = Status;

// A status with the error of the request that produced it, if any.
struct Outcome {
  selfupdate::Status Status;
  std::optional<quorvane::Error> Err;
};

// A program fetched for the feed's current release.
struct FetchedProgram {
  std::string Bytes;
  std::string Version;
};

// "the update feed is not configured".
Error ErrNotConfigured();

// Thread-safe.
class Updates {
 public:
  virtual ~Updates() = default;
  virtual selfupdate::Status Status() const = 0;
  // Checks the feed now. A source without checks answers its status with
  // "self-update is disabled".
  virtual Outcome Check(const base::Context& ctx);
  // Checks and installs an offered update, whatever holds automatic installs
  // back. A source without checks answers as Check does.
  virtual Outcome Install(const base::Context& ctx);
  // The signed manifest of the feed's release for the server's major
  // version, from the latest successful check or a new one; a failed check
  // is answered again for ten minutes without asking the feed.
  virtual Result<SignedManifest> Signed(const base::Context& ctx) = 0;
  // Verifies kept bytes with the update trust; the decoded manifest or why not.
  virtual Result<SignedManifest> VerifySigned(std::string_view raw, std::string_view bundle) = 0;
  // The program listed under BinaryKey(os, arch, name), checked against the
  // manifest's SHA-256 (letter case aside).
  virtual Result<std::string> FetchFrom(const base::Context& ctx, std::string_view os, std::string_view arch,
                                        std::string_view name, const Manifest& manifest) = 0;
  // FetchFrom for the manager's current release, with its version.
  virtual Result<FetchedProgram> FetchProgram(const base::Context& ctx, std::string_view os, std::string_view arch,
                                              std::string_view name) = 0;
};

}  // namespace quorvane::selfupdate
