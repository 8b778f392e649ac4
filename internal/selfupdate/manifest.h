#pragma once

// The release feed's records and version rules, shared by the server's
// update manager, the web layer and the agent program. This part builds
// without the update manager, so the agent links it alone.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "updatesig/updatesig.h"

namespace quorvane::selfupdate {

// One program of a release.
struct Binary {
  std::string URL;     // relative ones resolve against the feed's channel
  std::string SHA256;  // 64 hexadecimal characters, any letter case
  bool operator==(const Binary&) const = default;
};

// A notice of a newer major version.
struct NextMajor {
  std::string Version;
  std::string Notes;
  std::string InfoURL;  // a page about the new major version; may be empty
  bool operator==(const NextMajor&) const = default;
};

struct Manifest {
  std::string Version;
  // The major version the channel serves; 0: the one of Version.
  std::int64_t Major = 0;
  std::string Notes;
  // Keyed by operating system, "/", processor, "/" and program name.
  std::map<std::string, Binary> Binaries;
  std::optional<selfupdate::NextMajor> NextMajor;
  std::string Published;  // carried along, never evaluated
  bool operator==(const Manifest&) const = default;

  // Whether the manifest belongs to another major version than running:
  // Major is set and differs, or Version's major is not 0 and differs.
  bool MajorMismatch(std::int64_t running) const;
  // The major whose channel serves the manifest: Major when positive, else
  // that of Version, at least 1.
  std::int64_t ChannelMajor() const;
};

// A manifest with the bytes its signature covers, exactly as received: Raw
// travels to agents unchanged, and they verify it again.
struct SignedManifest {
  selfupdate::Manifest Manifest;
  std::string Raw;
  std::string Bundle;
};

// The result of checking a channel.
struct Release {
  selfupdate::Manifest Manifest;
  // The manifest's version is newer than the running one.
  bool Available = false;
  // The channel's manifest belongs to another major version.
  bool MajorMismatch = false;
  // A newer major version's manifest found by looking ahead.
  std::optional<selfupdate::Manifest> Next;
  // Set by the manager when it offers Next as the update.
  bool CrossMajor = false;
  SignedManifest Signed;
};

// The key of a program in Binaries.
std::string BinaryKey(std::string_view os, std::string_view arch, std::string_view name);

// Reads a manifest's JSON text; unknown keys are ignored. Fails when the
// text is no JSON object or a known key has the wrong type.
Result<Manifest> DecodeManifest(std::string_view raw);

// The first number of a version; 0 when it has no "." or does not parse
// ("v2" gives 0).
std::int64_t MajorOf(std::string_view version);

// Whether a version is a release build: dotted numbers without a
// pre-release suffix, and after a "+" only a lower-case hexadecimal mark.
bool IsRelease(std::string_view version);

// Whether version a is newer than b: numbers compared in order, more
// numbers winning a tie (1.2.0 over 1.2); suffixes after "-" or "+" play no
// part. False unless both parse.
bool newer(std::string_view a, std::string_view b);

// The major whose channel a running version reads: its major, at least 1.
std::int64_t RunningChannelMajor(std::string_view version);

// The channel address of a major: the feed base without a trailing "/",
// followed by "/v" and the major for majors of 2 and more.
std::string ChannelURL(std::string_view feed_base, std::int64_t major);

// Checks a manifest kept or relayed with its bundle against the trust and
// the floor at floor_path (may be empty), raising that floor, and decodes
// it. Fails with "release manifest signature is invalid: ..." carrying a
// kind of package updatesig, or "decode manifest: ...".
Result<SignedManifest> VerifySigned(const updatesig::Trust& trust, std::string_view raw, std::string_view bundle,
                                    const std::filesystem::path& floor_path,
                                    const base::Clock& clock = base::RealClock::Get());

}  // namespace quorvane::selfupdate
