#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvane::base {

// Who may read a written file.
enum class FileMode {
  OwnerOnly,   // 0600: secrets and state
  Public,      // 0644: delivered certificates and other public files
  Executable,  // 0755: programs
};

unsigned ModeBits(FileMode mode);

// Writes data to a temporary file in the same folder (mode set before the
// first byte), syncs it and renames it over path, so readers see the old or
// the new content and never a part. The temporary file is removed on failure.
Result<void> WriteFileAtomic(const std::filesystem::path& path, std::string_view data, FileMode mode);

// As WriteFileAtomic, but keeps the permission bits of an existing file at path
// (new files get mode).
Result<void> ReplaceFileKeepingMode(const std::filesystem::path& path, std::string_view data, FileMode mode);

// Creates the folder and missing parents; the folder itself gets 0700 and an
// existing one is narrowed to 0700.
Result<void> MkdirOwnerOnly(const std::filesystem::path& dir);

// Reads a whole file, refusing files over max_bytes.
Result<std::string> ReadFile(const std::filesystem::path& path, std::size_t max_bytes = 64u << 20);

// Removes the files in dir named prefix and exactly suffix_size characters
// more: the temporary files of writes a kill cut short. Links and folders of
// such names stay. Returns how many went.
int RemoveLeftTemps(const std::filesystem::path& dir, std::string_view prefix, std::size_t suffix_size);

// RemoveLeftTemps for the temporary files a self-update makes beside the
// program (".quorvane-update-" and ".quorvane-state-", 16 hexadecimal digits).
int RemoveUpdateTemps(const std::filesystem::path& program);

// Errno as text, like "permission denied".
std::string ErrnoText(int err);

// A temporary folder removed with everything in it on destruction.
class TempDir {
 public:
  static Result<TempDir> Make(std::string_view prefix = "quorvane");
  TempDir(TempDir&&) noexcept;
  TempDir& operator=(TempDir&&) = delete;
  TempDir(const TempDir&) = delete;
  ~TempDir();
  const std::filesystem::path& Path() const { return path_; }

 private:
  explicit TempDir(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

}  // namespace quorvane::base
