#pragma once

// What the file handling of one system provides to the common part.
// Included by deploy/files*.cpp only.

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "deploy/deploy_internal.h"

namespace quorvane::deploy {

// A random text for file and folder names: 12 characters of [0-9a-z].
quorvane::Result<std::string> randomFileName();

// Whether name is that of a temporary file a staged write makes.
bool isStagedTempName(std::string_view name);

// The file a path names, symbolic links followed, so that a link to a
// file is kept and the file behind it replaced.
std::filesystem::path fileBehind(const std::filesystem::path& path);

// What sits at a private key's path before the key replaces it, in the
// terms of one system: accounts are decimal user IDs or SID texts.
struct keyPathFacts {
  enum class Entry { Missing, Link, File, Other };
  Entry entry = Entry::Missing;
  std::string owner;         // of the file
  std::string folder_owner;  // of the folder it is in
  std::string self;          // the account that writes the key
  mode_t mode = 0;           // the file's permission bits
};
// How the key takes the place: over the file there (its group may stay)
// with mode, or as a new file.
struct keyPlacement {
  bool replacing = false;
  mode_t mode = 0600;
};
// The one rule for a private key written where something may sit already:
// never through a link ("err.deploy.key_link"), never over a file of an
// account other than the folder's owner, the writer or one of admins
// ("err.deploy.key_owner"), and never with a mode that lets others in.
quorvane::Result<keyPlacement> keyPlacementFor(const std::filesystem::path& path, const keyPathFacts& at,
                                               std::span<const std::string_view> admins);

// The temporary file of that random name in dir.
std::filesystem::path stagedTempPath(const std::filesystem::path& dir, std::string_view name);

// Named points of a commit where a test stops the process: "rename" before
// every rename but the first, "swap" before a folder swap, "sweep" before the
// swapped-out set is removed. Without a hook each point passes.
void commitPoint(std::string_view name);
// Replaces the hook (empty: none); not for use while a commit runs.
void setCommitHook(std::function<void(std::string_view)> hook);

// Whether an entry of a staged name is this process's account's own (a
// link never is).
bool ownStagedEntry(const std::filesystem::path& path);

// What a kill between Stage and Commit leaves behind: temporary files of
// the staged naming, older than any deployment runs. Newer ones may be
// another deployment's at work.
void removeStaleTemps(const std::filesystem::path& dir);

// Who may read a written file on Windows: its folder's readers, only the
// system, the administrators and the current account, or whoever could
// read the file it replaces.
enum class fileRules { Inherited, OwnerOnly, KeptFromReplaced };
// A replaced file keeps its rules whatever mode is asked for; a new one is
// owner-only when mode gives group and others nothing.
fileRules rulesFor(bool replacing, mode_t mode);

// Makes the renames into dir durable where the system needs a step for it.
void syncFolder(const std::filesystem::path& dir);

// A failed file operation (op is "mkdir", "open", "write", "close",
// "chown", "chmod", "sync", "rename" or "rules", the access rules of
// Windows) on the path as shown: "mkdir PATH: TEXT" in English, the step in the reader's language, the system's own
// text (cause) as the last part.
Error fileOpError(std::string_view op, std::string_view shown_path, Error cause);

// Creates one folder with mode; false when something is there already.
// The error is the operating system's, as "mkdir PATH: TEXT".
quorvane::Result<bool> makeFolder(const std::filesystem::path& dir, mode_t mode);

}  // namespace quorvane::deploy
