#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/file.h"
#include "i18n/message.h"
#include "webroot/webroot.h"
#include "webroot/webroot_internal.h"

namespace quorvane::webroot {
namespace {

class FD {
 public:
  explicit FD(int fd = -1) : fd_(fd) {}
  FD(FD&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FD& operator=(FD&& o) noexcept {
    if (this != &o) {
      Close();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  FD(const FD&) = delete;
  ~FD() { Close(); }
  int Get() const { return fd_; }
  bool OK() const { return fd_ >= 0; }

 private:
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_;
};

Error Errno(std::string_view op, const std::filesystem::path& path, int err) {
  return opError(op, path, Error(base::ErrnoText(err)));
}

// Opens a folder below dir without following a symbolic link; ELOOP or
// ENOTDIR when the entry is a link or no folder.
FD OpenDirNoFollow(int dir, const char* name) {
  return FD(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

Result<void> WriteAllFD(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(base::ErrnoText(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

// Leaves a "web.config" that exists in the folder as it is, else writes ours.
Result<void> ensureIISConfig(int dir, const std::filesystem::path& folder) {
  std::filesystem::path file = folder / "web.config";
  struct stat st {};
  if (::fstatat(dir, "web.config", &st, AT_SYMLINK_NOFOLLOW) == 0) return Ok();
  FD fd(::openat(dir, "web.config", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd.OK()) {
    if (errno == EEXIST) return Ok();  // another order wrote the same bytes just now
    return i18n::Wrap(Errno("open", file, errno), "err.webroot.write", file.string());
  }
  if (auto r = WriteAllFD(fd.Get(), kIISConfig); !r) {
    return i18n::Wrap(std::move(r).error(), "err.webroot.write", file.string());
  }
  return Ok();
}

}  // namespace

Result<void> writeChallenge(std::string_view root, std::string_view token, std::string_view key_auth, bool iis) {
  QV_ASSIGN_OR_RETURN(std::filesystem::path file, challengePath(root, token));
  std::filesystem::path root_path = std::filesystem::path(std::string(root)).lexically_normal();
  std::string root_text(root);
  struct stat st {};
  if (::stat(root_text.c_str(), &st) != 0) return i18n::Wrap(Errno("stat", root_path, errno), "err.webroot.root", root_text);
  if (!S_ISDIR(st.st_mode)) return i18n::E("err.cert.webroot_not_dir", root_text);

  // The web root itself is the operator's choice and may be a link; below
  // it nothing is followed.
  std::filesystem::path folder = file.parent_path();
  FD dir(::open(root_text.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.OK()) return i18n::Wrap(Errno("open", root_path, errno), "err.webroot.root", root_text);
  std::filesystem::path walked = root_path;
  for (const char* name : kChallengeDirs) {
    walked /= name;
    if (::mkdirat(dir.Get(), name, 0755) != 0 && errno != EEXIST) {
      return i18n::Wrap(Errno("mkdir", walked, errno), "err.webroot.create", folder.string());
    }
    FD next = OpenDirNoFollow(dir.Get(), name);
    if (!next.OK()) {
      int err = errno;
      if (err == ELOOP || err == ENOTDIR) {
        return i18n::E("err.webroot.not_plain", folder.string(), walked.string());
      }
      return i18n::Wrap(Errno("open", walked, err), "err.webroot.create", folder.string());
    }
    dir = std::move(next);
  }
  if (iis) QV_RETURN_IF_ERROR(ensureIISConfig(dir.Get(), folder));

  std::string name = file.filename().string();
  FD out(::openat(dir.Get(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out.OK()) return i18n::Wrap(Errno("open", file, errno), "err.webroot.write_file");
  if (auto r = WriteAllFD(out.Get(), key_auth); !r) return i18n::Wrap(std::move(r).error(), "err.webroot.write_file");
  return Ok();
}

Result<void> Remove(std::string_view root, std::string_view token) {
  QV_ASSIGN_OR_RETURN(std::filesystem::path file, challengePath(root, token));
  std::string root_text(root);
  FD dir(::open(root_text.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.OK()) {
    if (errno == ENOENT) return Ok();
    return i18n::Wrap(Errno("open", root_text, errno), "err.webroot.remove_file");
  }
  for (const char* name : kChallengeDirs) {
    FD next = OpenDirNoFollow(dir.Get(), name);
    if (!next.OK()) {
      if (errno == ENOENT) return Ok();
      return i18n::Wrap(Errno("open", file.parent_path(), errno), "err.webroot.remove_file");
    }
    dir = std::move(next);
  }
  // unlinkat removes a link itself, never what it points to.
  if (::unlinkat(dir.Get(), file.filename().c_str(), 0) != 0 && errno != ENOENT) {
    return i18n::Wrap(Errno("remove", file, errno), "err.webroot.remove_file");
  }
  return Ok();
}

}  // namespace quorvane::webroot
