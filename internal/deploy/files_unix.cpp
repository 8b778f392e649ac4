// The POSIX form of the deployment's file handling: modes, owners, fsync
// and rename.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/file.h"
#include "deploy/deploy_internal.h"
#include "deploy/files_internal.h"
#include "deploy/gitea_deployer_internal.h"

namespace quorvane::deploy {
namespace {

Error SysError(std::string_view op, const std::filesystem::path& path, int err) {
  return fileOpError(op, path.string(), Error(base::ErrnoText(err)));
}

quorvane::Result<void> WriteAll(int fd, std::string_view data, const std::filesystem::path& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write", path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

}  // namespace

void syncFolder(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

quorvane::Result<bool> makeFolder(const std::filesystem::path& dir, mode_t mode) {
  if (::mkdir(dir.c_str(), mode) == 0) return true;
  if (errno == EEXIST) return false;
  return SysError("mkdir", dir, errno);
}

quorvane::Result<void> writeInPlace(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return SysError("open", path, errno);
  auto written = WriteAll(fd, data, path);
  if (::close(fd) != 0 && written) return SysError("close", path, errno);
  return written;
}

quorvane::Result<void> renameReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Error(base::ErrnoText(errno));
  return Ok();
}

quorvane::Result<std::optional<fileHead>> readFileHead(const std::filesystem::path& path, std::size_t limit) {
  // O_NONBLOCK: a FIFO put in the file's place must not hold the deployment.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<fileHead>{};
    return Error(base::ErrnoText(errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Error(base::ErrnoText(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error(S_ISDIR(st.st_mode) ? base::ErrnoText(EISDIR) : std::string("not a regular file"));
  }
  fileHead head;
  head.data.resize(limit + 1);
  std::size_t got = 0;
  while (got < head.data.size()) {
    ssize_t n = ::read(fd, head.data.data() + got, head.data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Error(base::ErrnoText(err));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  head.more = got > limit;
  head.data.resize(std::min(got, limit));
  return std::optional<fileHead>(std::move(head));
}

// Gives path the owner and group of reference; failures are ignored (the
// agent may not be allowed to, and the files still work for root). A link
// at path keeps its target's owner: whoever may write the folder could
// otherwise swap the fresh file for a link to any file of the host.
void chownLike(const std::filesystem::path& path, const std::filesystem::path& reference) {
  struct stat st {};
  if (::stat(reference.c_str(), &st) != 0) return;
  while (::fchownat(AT_FDCWD, path.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0 && errno == EINTR) {
  }
}

std::string signalText(int signal) {
  std::string name = ::strsignal(signal);
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return name;
}

quorvane::Result<void> fileSet::Stage(const std::filesystem::path& path, std::string_view data, mode_t mode,
                                      const wrapFn& wrap) {
  const std::filesystem::path target = fileBehind(path);
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  struct stat old {};
  const bool replacing = ::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  const mode_t bits = replacing ? (old.st_mode & 07777) : mode;
  std::filesystem::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
    QV_ASSIGN_OR_RETURN(std::string name, randomFileName());
    temp = stagedTempPath(dir, name);
    // Owner-only until the content is complete; the final mode comes last.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return wrap(SysError("open", temp, errno));
  }
  if (fd < 0) return wrap(SysError("open", temp, EEXIST));
  auto fail = [&](Error err) -> quorvane::Result<void> {
    ::close(fd);
    ::unlink(temp.c_str());
    return wrap(std::move(err));
  };
  if (auto w = WriteAll(fd, data, temp); !w) return fail(w.error());
  // The owner before the mode: a change of owner clears set-id bits. Only
  // root may give a file to another user; without that right the group is
  // kept where it can be, and otherwise the new file is ours.
  if (replacing && (old.st_uid != ::geteuid() || old.st_gid != ::getegid())) {
    if (::fchown(fd, old.st_uid, old.st_gid) != 0 && ::fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0 &&
        errno != EPERM) {
      return fail(SysError("chown", temp, errno));
    }
  }
  if (::fchmod(fd, bits) != 0) return fail(SysError("chmod", temp, errno));
  // Content, owner and mode on the disk before the rename can show them.
  if (::fsync(fd) != 0) return fail(SysError("sync", temp, errno));
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return wrap(SysError("close", temp, err));
  }
  staged_.push_back(staged{.target = target, .temp = std::move(temp), .data = data, .mode = bits, .wrap = wrap});
  return Ok();
}

quorvane::Result<void> fileSet::Place(const staged& s) {
  if (::rename(s.temp.c_str(), s.target.c_str()) == 0) return Ok();
  if (errno != EBUSY) return SysError("rename", s.target, errno);
  ::unlink(s.temp.c_str());
  return writeInPlace(s.target, s.data, s.mode);
}

}  // namespace quorvane::deploy
