#pragma once

// What the rest of the server asks of the update manager: the signed
// release of the server's own major version, the check of a kept copy of
// it, and the download of the programs it lists.

#include <map>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "selfupdate/manifest.h"

namespace quorvane::selfupdate {

struct UpdateStatus {
  std::string Mode = "off";
  bool Enabled = false;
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
  virtual UpdateStatus Status() const = 0;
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
