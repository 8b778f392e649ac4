#pragma once

#include <cstdint>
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

// Paths hold UTF-8 in this program's strings. A std::filesystem::path made
// from a narrow string reads it in the system's code page on Windows (and
// its c_str() is wide there): these two convert at the edge on every platform.
std::filesystem::path PathFromUTF8(std::string_view utf8);
std::string UTF8Of(const std::filesystem::path& path);

// The form of path that Windows' file calls take beyond MAX_PATH: from 248
// characters on (CreateDirectoryW's limit, the lowest) its absolute form with
// the \\?\ prefix, \\?\UNC\ for a share; shorter paths, prefixed ones and
// those without a drive or share unchanged. Elsewhere path unchanged. Every
// Win32 file call of a path from outside goes through it.
std::filesystem::path LongPath(const std::filesystem::path& path);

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

// The Windows access rules (SDDL) of an owner-only file or folder: full
// access for the system, the administrators and account (left out when
// empty), nothing from the folder above; a folder's rules pass on to what it
// holds. Every place that makes a file or folder private uses these.
std::string OwnerOnlyRules(bool folder, std::string_view account);

// Creates dir and its missing parents, each new one owner-only (0700);
// folders that exist keep their rules. Fails when dir is no folder.
Result<void> MakeFolders(const std::filesystem::path& dir);

// Creates a new owner-only file in dir named prefix plus six random
// characters, open for writing and not inherited by children. Its
// descriptor, with the name in path; -1 with errno set otherwise.
int MakeTempFile(const std::filesystem::path& dir, std::string_view prefix, std::filesystem::path& path);

// Whether this process may change what path names: create and remove
// entries in a folder, read and write a file. 0, or the errno of the
// refusal. On POSIX the effective IDs decide, as for the process's own mkdir
// and open; on Windows, whose C library reads no access list, a temporary
// file is made in the folder and removed, or the file opened for both.
int WriteAccess(const std::filesystem::path& path);

// Reads a whole file, refusing files over max_bytes.
Result<std::string> ReadFile(const std::filesystem::path& path, std::size_t max_bytes = 64u << 20);

// Removes the files in dir named prefix and exactly suffix_size characters
// more: the temporary files of writes a kill cut short. Links and folders of
// such names stay. Returns how many went.
int RemoveLeftTemps(const std::filesystem::path& dir, std::string_view prefix, std::size_t suffix_size);

// RemoveLeftTemps for the temporary files a self-update makes beside the
// program (".quorvane-update-" and ".quorvane-state-", 16 hexadecimal digits).
int RemoveUpdateTemps(const std::filesystem::path& program);

// What tells one version of a file from the next: its size, modification
// time and identity (inode and device, or on Windows its file index and
// volume), so a file replaced by a rename within the file system's
// timestamp step, with the same size, still differs. Follows links; the
// error reads "stat <path>: <reason>".
struct FileVersion {
  std::uintmax_t Size = 0;
  std::int64_t ModifiedNS = 0;
  std::uint64_t ID = 0;
  std::uint64_t Device = 0;
  bool Regular = false;
};
Result<FileVersion> ReadFileVersion(const std::filesystem::path& path);

// Errno as text, like "permission denied".
std::string ErrnoText(int err);

// Causes the system reports that a user can act on: pages say them in their
// language and keep the system's words as the detail.
inline constexpr Sentinel ErrNotExist{"no such file or directory"};
inline constexpr Sentinel ErrConnRefused{"connection refused"};

// "what: " and the errno's text, tagged with its cause where it is one of those.
Error SystemError(std::string_view what, int err);
#ifdef _WIN32
// The same for a Win32 error code.
Error WinSystemError(std::string_view what, unsigned long code);
#endif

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
