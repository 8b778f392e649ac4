#pragma once

// Included by selfupdate/*.cpp only: the file operations the swap, the state
// file and the rollbacks share.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvane::selfupdate {

// An error of a system call on a path, as "op path: reason".
Error sysError(std::string_view op, const std::filesystem::path& path, int err);

// A new file in dir named prefix plus a random part, opened for writing
// (close-on-exec, mode 0600 until changed). Returns the descriptor and name.
struct TempFile {
  int FD = -1;
  std::filesystem::path Path;
};
Result<TempFile> createTemp(const std::filesystem::path& dir, std::string_view prefix);

// Writes all of data to fd, syncs it and closes it (also on failure).
Result<void> writeSyncClose(int fd, const std::filesystem::path& path, std::string_view data);

// Makes renames and links in dir durable; failures are ignored, as the
// operation itself has succeeded.
void syncFolder(const std::filesystem::path& dir);

// lstat: whether an entry of any kind exists at path.
bool entryExists(const std::filesystem::path& path);

// Removes path, ignoring a missing one and any other error.
void removeQuietly(const std::filesystem::path& path);

// The folder of a program path ("." for a bare name).
std::filesystem::path folderOf(const std::filesystem::path& program);

// The path with a suffix appended to its last part.
std::filesystem::path withSuffix(const std::filesystem::path& p, std::string_view suffix);

// The system calls on entries the swap, the state file and the rollbacks
// make, each as its POSIX form: 0, or -1 with errno set. renameEntry
// replaces an existing target on every platform.
int openForReading(const std::filesystem::path& path);
int renameEntry(const std::filesystem::path& from, const std::filesystem::path& to);
int linkEntry(const std::filesystem::path& existing, const std::filesystem::path& name);
int unlinkEntry(const std::filesystem::path& path);
int setMode(const std::filesystem::path& path, unsigned mode);
int setModeFD(int fd, unsigned mode);
long writeSome(int fd, const char* data, std::size_t n);
int syncFD(int fd);
int closeFD(int fd);

// The running program's file as the system tells it; empty when it does not.
std::filesystem::path runningProgram();

// SHA-256 of a file's content as 64 lower-case hexadecimal characters,
// streamed; the open or read error otherwise.
Result<std::string> fileSHA256(const std::filesystem::path& path);

}  // namespace quorvane::selfupdate
