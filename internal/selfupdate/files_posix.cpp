#include "selfupdate/files_internal.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/file.h"
#include "base/random.h"
#include "ossl/ossl.h"

namespace quorvane::selfupdate {

Result<TempFile> createTemp(const std::filesystem::path& dir, std::string_view prefix) {
  for (int tries = 0;; tries++) {
    QV_ASSIGN_OR_RETURN(std::string random, base::RandomBytes(8));
    std::filesystem::path path = dir / (std::string(prefix) + ossl::Hex(random, ossl::HexCase::Lower));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return TempFile{.FD = fd, .Path = std::move(path)};
    if (errno != EEXIST || tries >= 8) return sysError("create", path, errno);
  }
}

long writeSome(int fd, const char* data, std::size_t n) { return static_cast<long>(::write(fd, data, n)); }

int syncFD(int fd) { return ::fsync(fd); }

int closeFD(int fd) { return ::close(fd); }

void syncFolder(const std::filesystem::path& dir) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  ::fsync(dfd);
  ::close(dfd);
}

bool entryExists(const std::filesystem::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

void removeQuietly(const std::filesystem::path& path) { ::unlink(path.c_str()); }

std::filesystem::path runningProgram() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

int openForReading(const std::filesystem::path& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }

int renameEntry(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::rename(from.c_str(), to.c_str());
}

int linkEntry(const std::filesystem::path& existing, const std::filesystem::path& name) {
  return ::link(existing.c_str(), name.c_str());
}

int unlinkEntry(const std::filesystem::path& path) { return ::unlink(path.c_str()); }

int setMode(const std::filesystem::path& path, unsigned mode) { return ::chmod(path.c_str(), mode); }

int setModeFD(int fd, unsigned mode) { return ::fchmod(fd, mode); }

}  // namespace quorvane::selfupdate
