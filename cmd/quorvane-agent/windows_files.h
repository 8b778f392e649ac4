#pragma once

// The Windows file and process operations the update swap and the removal
// of the agent use, apart from the agent's own types so that they build
// and are tested on their own.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvane::agentcmd {

// The Windows file and process operations of the swap and the removal.
// Paths are Windows paths; errors carry the system's text. Thread-safe.
class winFiles {
 public:
  virtual ~winFiles() = default;
  virtual bool Exists(std::string_view path) = 0;
  // Renames, replacing an existing target. A running program may be
  // renamed, though not deleted.
  virtual Result<void> Move(std::string_view from, std::string_view to) = 0;
  virtual Result<void> Copy(std::string_view from, std::string_view to) = 0;
  // Deletes a file; a missing one is no error.
  virtual Result<void> Remove(std::string_view path) = 0;
  // Deletes an empty folder.
  virtual Result<void> RemoveFolder(std::string_view path) = 0;
  // Has the system delete a file or an empty folder at its next start.
  virtual Result<void> RemoveAtReboot(std::string_view path) = 0;
  // Whether the process ended (or was never there) within limit.
  virtual bool WaitProcessEnd(std::uint32_t pid, std::chrono::milliseconds limit) = 0;
  virtual std::uint32_t ProcessID() = 0;
  // The folder for temporary files, without a trailing backslash.
  virtual std::string TempFolder() = 0;
};

// This computer's file operations over Win32 (Windows builds).
std::unique_ptr<winFiles> NewWin32Files();

}  // namespace quorvane::agentcmd
