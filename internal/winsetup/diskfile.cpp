#include "winsetup/diskfile.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#else
#include <unistd.h>
#endif

#include "base/file.h"

namespace quorvane::winsetup {

namespace {

#ifdef _WIN32
int openNew(const std::filesystem::path& p) {
  return _wopen(p.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
}
long writeSome(int fd, const char* data, std::size_t n) {
  return _write(fd, data, static_cast<unsigned>(n > (1u << 30) ? (1u << 30) : n));
}
int syncFile(int fd) { return _commit(fd); }
int closeFile(int fd) { return _close(fd); }
#else
int openNew(const std::filesystem::path& p) { return ::open(p.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644); }
long writeSome(int fd, const char* data, std::size_t n) { return ::write(fd, data, n); }
int syncFile(int fd) { return ::fsync(fd); }
int closeFile(int fd) { return ::close(fd); }
#endif

Error osError(std::string_view op, const std::filesystem::path& p, int err) {
  return Error(std::string(op) + " " + base::UTF8Of(p) + ": " + std::strerror(err));
}

}  // namespace

Result<void> writeNewFile(const std::filesystem::path& path, Reader& src) {
  const int fd = openNew(path);
  if (fd < 0) return osError("create", path, errno);
  auto copied = copyAll(src, [&](std::span<const char> piece) -> Result<void> {
    while (!piece.empty()) {
      const long n = writeSome(fd, piece.data(), piece.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return osError("write", path, errno);
      }
      piece = piece.subspan(static_cast<std::size_t>(n));
    }
    return Ok();
  });
  if (!copied) {
    closeFile(fd);
    return copied.error();
  }
  if (syncFile(fd) != 0) {
    const int err = errno;
    closeFile(fd);
    return osError("sync", path, err);
  }
  if (closeFile(fd) != 0) return osError("close", path, errno);
  return Ok();
}

}  // namespace quorvane::winsetup
