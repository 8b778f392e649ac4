#pragma once

// Included by selfupdate/*.cpp and the package's tests only: the update
// state file beside the program (p + ".update.json").

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "selfupdate/selfupdate.h"

namespace quorvane::selfupdate {

// A state file above this size is not one this program wrote; it counts as
// damaged.
inline constexpr std::size_t kMaxStateBytes = 1u << 20;

struct pendingUpdate {
  std::string From;
  std::string To;
  std::int64_t Attempts = 0;
  base::Time Installed{};
  std::string BackupSHA256;
};

struct updateState {
  std::optional<pendingUpdate> Pending;
  std::string Skip;
  std::string Runs;
  base::Time RunsSince{};
  // Where the state was read from and is saved to.
  std::filesystem::path Path;
};

// A missing file or one that is not a state of this program (not JSON,
// wrong types, too large) gives the empty state; a file that cannot be
// read gives its error.
Result<updateState> loadState(const Installation& at);
// Writes the state whole (a ".quorvane-state-" file beside it, synced and
// renamed into place), or deletes the file when nothing is left to keep.
Result<void> saveState(const updateState& state);
// The file's text for a state; what saveState writes.
std::string encodeState(const updateState& state);
// The state a file's text holds, without its path; nullopt when the text
// holds none of this program's.
std::optional<updateState> decodeState(std::string_view text);

// Fails with "find the program file: ..." when the program is unknown.
Result<void> knownProgram(const Installation& at);

}  // namespace quorvane::selfupdate
