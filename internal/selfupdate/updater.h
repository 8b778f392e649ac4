#pragma once

// The release feed client: checks a channel for a newer release, looks
// ahead for newer major versions, downloads and checks program files, and
// swaps the running server program for a downloaded one.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "httpc/client.h"
#include "selfupdate/manifest.h"
#include "selfupdate/selfupdate.h"
#include "updatesig/updatesig.h"

namespace quorvane::selfupdate {

// The largest feed answer a release build reads (BuiltInFeedLimit); a
// longer one is cut there, so a cut manifest fails its signature and a cut
// program its checksum.
inline constexpr std::size_t kMaxFeedBytes = 128u << 20;

// The build values below live alone in build_values.cpp: a program that
// links an object of its own defining all of them (the feed-test server) keeps
// the library's out of its link.

// The feed base built into this program (QUORVANE_UPDATE_FEED, trailing "/"
// removed); empty when the build has none.
std::string BuiltInFeed();

// The release-signing roots built into this program (Embedded).
Result<updatesig::Trust> BuiltInTrust();

// The largest feed answer this program reads: kMaxFeedBytes.
std::size_t BuiltInFeedLimit();

// How the updater reaches the feed.
struct FeedClient {
  // For each request, including reading the body.
  std::chrono::nanoseconds Timeout = std::chrono::seconds(60);
  // Roots trusted instead of the system's (PEM); empty: the system's.
  std::string CAPEM;
  // Unset: the process's proxy choice for each address.
  std::optional<httpc::Proxy> Proxy;
};

struct UpdaterOptions {
  std::string FeedBase;
  // Unset: not configured (the built-in trust failed to load).
  std::optional<updatesig::Trust> Trust;
  FeedClient Client;
  // The program file as found at start; the floor file and the swap derive
  // from it. Empty: the system could not tell it.
  std::filesystem::path Program;
  const base::Clock* Clock = &base::RealClock::Get();
};

// Holds no mutable state; safe for concurrent use.
class Updater {
 public:
  explicit Updater(UpdaterOptions options);

  // Has a feed base and a trust; only then it fetches anything.
  bool Enabled() const;
  const std::string& FeedURL() const { return options_.FeedBase; }
  // The channel of the running version's major; empty without a feed base.
  std::string ChannelURL(std::string_view running) const;

  // Reads and verifies the channel of the running version and looks ahead
  // up to three majors. Transport errors come back unchanged.
  Result<Release> Check(const base::Context& ctx, std::string_view running) const;
  // The program under BinaryKey(os, arch, name), checked against its SHA-256.
  Result<std::string> Fetch(const base::Context& ctx, std::string_view os, std::string_view arch,
                            std::string_view name, const Manifest& manifest) const;
  // Fetches this build's own program (its system and processor words) and
  // swaps it in for the program file, which runs version running; the old
  // one stays as ".bak", and the update is recorded as pending first.
  Result<void> Apply(const base::Context& ctx, std::string_view name, const Manifest& manifest,
                     std::string_view running) const;
  // Checks a kept manifest and its bundle with this feed's trust and the
  // program's floor file (none when the program is unknown).
  Result<SignedManifest> VerifyKept(std::string_view raw, std::string_view bundle) const;

  const std::filesystem::path& Program() const { return options_.Program; }

 private:
  Result<std::string> get(const base::Context& ctx, const std::string& url) const;
  Result<SignedManifest> channelManifest(const base::Context& ctx, const std::string& channel) const;
  Result<void> verifyManifest(std::string_view raw, std::string_view bundle) const;
  std::optional<Manifest> nextMajors(const base::Context& ctx, std::int64_t major, std::string_view running) const;
  std::string resolve(const Manifest& manifest, const std::string& url) const;

  UpdaterOptions options_;
};

// Whether the program's folder accepts new files: a probe file is made and
// removed there.
Result<void> Writable();
Result<void> WritableAt(const std::filesystem::path& program);

// Swaps bytes in for the program of at, keeping the old one as ".bak". The
// bytes must run as version to ("version" printing "quorvane-server <to>
// (...") before anything is swapped; then the update of from to to is
// recorded as pending (markPending), and only then swapped in. A failed
// swap leaves the old program and the state as they were.
Result<void> replaceExecutable(const base::Context& ctx, const Installation& at, std::string_view bytes,
                               std::string_view from, std::string_view to);

}  // namespace quorvane::selfupdate
