// The parts of files_internal.h every platform shares; files_posix.cpp and
// files_win.cpp hold the system calls.
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "base/file.h"
#include "ossl/ossl.h"
#include "selfupdate/files_internal.h"

namespace quorvane::selfupdate {

Error sysError(std::string_view op, const std::filesystem::path& path, int err) {
  return Error(std::string(op) + " " + base::UTF8Of(path) + ": " + base::ErrnoText(err));
}

std::filesystem::path folderOf(const std::filesystem::path& program) {
  auto dir = program.parent_path();
  return dir.empty() ? std::filesystem::path(".") : dir;
}

std::filesystem::path withSuffix(const std::filesystem::path& p, std::string_view suffix) {
  std::filesystem::path out = p;
  out += std::string(suffix);
  return out;
}

Result<void> writeSyncClose(int fd, const std::filesystem::path& path, std::string_view data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    long n = writeSome(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      closeFD(fd);
      return sysError("write", path, err);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (syncFD(fd) != 0) {
    int err = errno;
    closeFD(fd);
    return sysError("sync", path, err);
  }
  if (closeFD(fd) != 0) return sysError("close", path, errno);
  return Ok();
}

Result<std::string> fileSHA256(const std::filesystem::path& path) {
  int fd = openForReading(path);
  if (fd < 0) return sysError("open", path, errno);
  struct closer {
    int fd;
    EVP_MD_CTX* md;
    ~closer() {
      closeFD(fd);
      EVP_MD_CTX_free(md);
    }
  } c{fd, EVP_MD_CTX_new()};
  if (c.md == nullptr || EVP_DigestInit_ex(c.md, EVP_sha256(), nullptr) != 1) return Error("sha256: no digest");
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("read", path, errno);
    }
    if (n == 0) break;
    EVP_DigestUpdate(c.md, buf, static_cast<std::size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(c.md, digest, &len) != 1) return Error("sha256: digest failed");
  return ossl::Hex(std::string_view(reinterpret_cast<const char*>(digest), len), ossl::HexCase::Lower);
}

}  // namespace quorvane::selfupdate
