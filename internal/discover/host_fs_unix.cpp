#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/file.h"
#include "base/strings.h"
#include "discover/containers_internal.h"
#include "discover/host_fs.h"
#include "discover/scan_internal.h"
#include "netscan/netscan.h"

namespace quorvane::discover {
namespace {

hostStat FromStat(const struct stat& st) {
  const auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return hostStat{.dir = S_ISDIR(st.st_mode),
                  .regular = S_ISREG(st.st_mode),
                  .link = S_ISLNK(st.st_mode),
                  .size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0,
                  .mtime = base::Time(std::chrono::duration_cast<base::Time::duration>(since))};
}

}  // namespace

std::optional<hostStat> statHost(const std::string& path, bool follow) {
  struct stat st {};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return std::nullopt;
  return FromStat(st);
}

bool hostMayExecute(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

Result<hostFile> hostFile::Open(const std::string& path) {
  // Non-blocking, so a FIFO named like a configuration file cannot hold the scan.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Error(base::ErrnoText(errno));
  return hostFile(fd);
}

hostFile::hostFile(hostFile&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

hostFile::~hostFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

Result<hostStat> hostFile::Stat() const {
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) return Error(base::ErrnoText(errno));
  return FromStat(st);
}

Result<std::size_t> hostFile::Read(char* buf, std::size_t n) {
  while (true) {
    ssize_t got = ::read(static_cast<int>(handle_), buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return std::size_t{0};
    return Error(base::ErrnoText(errno));
  }
}

bool listHostFolder(const std::string& folder, const std::function<void(std::string_view, entryKind)>& each) {
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return false;
  while (dirent* ent = ::readdir(d)) {
    std::string_view name(ent->d_name);
    if (name == "." || name == "..") continue;
    each(name, ent->d_type == DT_DIR       ? entryKind::Folder
               : ent->d_type == DT_UNKNOWN ? entryKind::Unknown
                                           : entryKind::NotFolder);
  }
  ::closedir(d);
  return true;
}

Result<std::string> readHostLink(const std::string& path) {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  if (n < 0) return Error(base::ErrnoText(errno));
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

Result<unixStat> sysLstat(const std::string& path) {
  struct stat s {};
  if (::lstat(path.c_str(), &s) != 0) {
    Error err("lstat " + path + ": " + base::ErrnoText(errno));
    if (errno == ENOENT || errno == ENOTDIR) err.Tag(errNotExist);
    return err;
  }
  unixStat st;
  st.uid = s.st_uid;
  st.gid = s.st_gid;
  st.perm = s.st_mode & 0777;
  st.link = S_ISLNK(s.st_mode);
  if (st.link) return st;
  // The permission bits do not tell everything: an access ACL may let
  // named users and groups write.
  constexpr const char* kACL = "system.posix_acl_access";
  std::string buf(256, '\0');
  for (int tries = 0; tries < 3; tries++) {
    ssize_t n = ::lgetxattr(path.c_str(), kACL, buf.data(), buf.size());
    if (n >= 0) {
      buf.resize(static_cast<std::size_t>(n));
      parseAccessACL(buf, st);
      return st;
    }
    if (errno == ENODATA || errno == ENOTSUP) return st;
    if (errno != ERANGE) return Error("read access list of " + path + ": " + base::ErrnoText(errno));
    ssize_t need = ::lgetxattr(path.c_str(), kACL, nullptr, 0);
    if (need < 0) return Error("read access list of " + path + ": " + base::ErrnoText(errno));
    buf.assign(static_cast<std::size_t>(need) + 64, '\0');
  }
  return Error("read access list of " + path + ": it keeps changing");
}

std::optional<std::string> presentedLeaf(const base::Context& ctx, const std::string& ip, int port,
                                         std::chrono::steady_clock::time_point deadline) {
  return netscan::PresentedLeaf(ctx, netscan::SystemDialer(), ip, port, deadline);
}

std::string hostSignalText(int signal) { return base::ToLowerASCII(::strsignal(signal)); }

}  // namespace quorvane::discover
