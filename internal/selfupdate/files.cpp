#include "selfupdate/files_internal.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "base/file.h"
#include "base/random.h"
#include "base/strings.h"
#include "ossl/ossl.h"

namespace quorvane::selfupdate {

Error sysError(std::string_view op, const std::filesystem::path& path, int err) {
  return Error(std::string(op) + " " + path.string() + ": " + base::ErrnoText(err));
}

Result<TempFile> createTemp(const std::filesystem::path& dir, std::string_view prefix) {
  for (int tries = 0;; tries++) {
    QV_ASSIGN_OR_RETURN(std::string random, base::RandomBytes(8));
    std::filesystem::path path = dir / (std::string(prefix) + ossl::Hex(random, ossl::HexCase::Lower));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return TempFile{.FD = fd, .Path = std::move(path)};
    if (errno != EEXIST || tries >= 8) return sysError("create", path, errno);
  }
}

Result<void> writeSyncClose(int fd, const std::filesystem::path& path, std::string_view data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return sysError("write", path, err);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return sysError("sync", path, err);
  }
  if (::close(fd) != 0) return sysError("close", path, errno);
  return Ok();
}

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

std::filesystem::path folderOf(const std::filesystem::path& program) {
  auto dir = program.parent_path();
  return dir.empty() ? std::filesystem::path(".") : dir;
}

std::filesystem::path withSuffix(const std::filesystem::path& p, std::string_view suffix) {
  std::filesystem::path out = p;
  out += std::string(suffix);
  return out;
}

Result<std::string> fileSHA256(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysError("open", path, errno);
  struct closer {
    int fd;
    EVP_MD_CTX* md;
    ~closer() {
      ::close(fd);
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
