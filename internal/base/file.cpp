#include "base/file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/strings.h"

namespace quorvane::base {
namespace {

Result<void> WriteAtomicWithBits(const std::filesystem::path& path, std::string_view data, unsigned bits) {
  auto dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::string tmpl = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return SystemError("create temporary file for " + Quote(path.string()), errno);
  auto fail = [&](std::string_view step) {
    int err = errno;
    ::close(fd);
    ::unlink(tmpl.c_str());
    return SystemError(std::string(step) + " " + Quote(path.string()), err);
  };
  if (::fchmod(fd, bits) != 0) return fail("set mode of");
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync");
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return SystemError("close " + Quote(path.string()), err);
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return SystemError("rename into " + Quote(path.string()), err);
  }
  // The rename is durable only once the folder is synced.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

}  // namespace

Result<void> WriteFileAtomic(const std::filesystem::path& path, std::string_view data, FileMode mode) {
  return WriteAtomicWithBits(path, data, ModeBits(mode));
}

Result<void> ReplaceFileKeepingMode(const std::filesystem::path& path, std::string_view data, FileMode mode) {
  struct stat st{};
  unsigned bits = ModeBits(mode);
  if (::stat(path.c_str(), &st) == 0) bits = st.st_mode & 07777;
  return WriteAtomicWithBits(path, data, bits);
}

Result<void> MkdirOwnerOnly(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error("create folder " + Quote(dir.string()) + ": " + ec.message());
  if (::chmod(dir.c_str(), 0700) != 0) {
    return SystemError("set mode of folder " + Quote(dir.string()), errno);
  }
  return Ok();
}

Result<void> MakeFolders(const std::filesystem::path& dir) {
  std::filesystem::path at;
  for (const auto& part : dir) {
    at /= part;
    if (::mkdir(at.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return SystemError(at.string(), errno);
  }
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Error(dir.string() + ": not a folder");
  return Ok();
}

int MakeTempFile(const std::filesystem::path& dir, std::string_view prefix, std::filesystem::path& path) {
  std::string tmpl = (dir / (std::string(prefix) + "XXXXXX")).string();
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // mode 0600
  if (fd >= 0) path = tmpl;
  return fd;
}

int WriteAccess(const std::filesystem::path& path) {
  std::error_code ec;
  const int wanted = std::filesystem::is_directory(path, ec) ? W_OK | X_OK : R_OK | W_OK;
  return ::faccessat(AT_FDCWD, path.c_str(), wanted, AT_EACCESS) == 0 ? 0 : errno;
}

Result<FileVersion> ReadFileVersion(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return SystemError("stat " + path.string(), errno);
  return FileVersion{.Size = static_cast<std::uintmax_t>(st.st_size),
                     .ModifiedNS = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                     .ID = static_cast<std::uint64_t>(st.st_ino),
                     .Device = static_cast<std::uint64_t>(st.st_dev),
                     .Regular = S_ISREG(st.st_mode)};
}

Result<std::string> ReadFile(const std::filesystem::path& path, std::size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SystemError("open " + Quote(path.string()), errno);
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return SystemError("read " + Quote(path.string()), err);
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
      ::close(fd);
      return Error("read " + Quote(path.string()) + ": file is larger than " + std::to_string(max_bytes) + " bytes");
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// POSIX file calls have no such limit.
std::filesystem::path LongPath(const std::filesystem::path& path) { return path; }

Result<TempDir> TempDir::Make(std::string_view prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + std::string(prefix) + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return Error("create temporary folder: " + ErrnoText(errno));
  return TempDir(tmpl);
}

}  // namespace quorvane::base
