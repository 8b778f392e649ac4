#pragma once

// The build's own file system and system calls under a scan: POSIX in
// host_fs_unix.cpp, Win32 in host_fs_win.cpp. Paths are the file system's
// (already mapped through the scan's root), in UTF-8. Included by
// discover/*.cpp only.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace quorvane::discover {

struct listener;

// What the file system says of one path.
struct hostStat {
  bool dir = false;
  bool regular = false;
  // A symbolic link (a reparse point on Windows); only without following.
  bool link = false;
  std::uint64_t size = 0;
  base::Time mtime{};
};

// The status of path, the final link followed when follow is set; none when
// it is not there or cannot be read.
std::optional<hostStat> statHost(const std::string& path, bool follow);

// Whether this system lets us run the file (its execute bit for us on Unix;
// every file on Windows, which runs files by their extension).
bool hostMayExecute(const std::string& path);

// One file opened for reading (never blocking on a FIFO), closed when
// destroyed. Errors are the system's text alone; callers name the step.
class hostFile {
 public:
  static Result<hostFile> Open(const std::string& path);
  hostFile(hostFile&& other) noexcept;
  hostFile& operator=(hostFile&&) = delete;
  hostFile(const hostFile&) = delete;
  ~hostFile();

  // The status of the opened file itself, so a swap after a check of the
  // path cannot slip past it.
  Result<hostStat> Stat() const;
  // Reads at most n bytes; 0 at the end, or when a non-blocking source has
  // nothing more now.
  Result<std::size_t> Read(char* buf, std::size_t n);

 private:
  explicit hostFile(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;
};

// What a folder listing knows of an entry without another call.
enum class entryKind { Folder, NotFolder, Unknown };

// Calls each(name, kind) for every entry of folder but "." and "..";
// false when the folder cannot be listed.
bool listHostFolder(const std::string& folder, const std::function<void(std::string_view, entryKind)>& each);

// The target a link at path names: as stored on Unix; on Windows the final
// path it leads to, which is all the system reports. Errors are the
// system's text.
Result<std::string> readHostLink(const std::string& path);

// The DER of the leaf certificate a TLS server at ip and port presents,
// trying until deadline; none when there is none by then.
std::optional<std::string> presentedLeaf(const base::Context& ctx, const std::string& ip, int port,
                                         std::chrono::steady_clock::time_point deadline);

#if defined(_WIN32)
// The listening TCP sockets of this host, IPv4 then IPv6, each with its
// process's name and program file and, for a process started with
// "-Dkc.home.dir=", the at most 400 characters after it and the process
// owner's SID. A process that cannot be opened leaves its fields empty.
Result<std::vector<listener>> hostTCPListeners();

// What a listener reports of its process; empty fields for what cannot be read.
struct hostProcess {
  std::string name;
  std::string path;
  std::string kc;
  std::string sid;
};
// name: the name the process table holds for pid.
hostProcess hostProcessInfo(int pid, std::string name);
#endif

// The name of a signal that ended a program, lower case ("killed").
std::string hostSignalText(int signal);

}  // namespace quorvane::discover
