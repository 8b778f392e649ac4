// The POSIX form of the deployment's file handling: modes, owners, fsync
// and rename.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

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

bool ownStagedEntry(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode) && st.st_uid == ::geteuid();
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

namespace {

std::string AccountText(uid_t uid) { return std::to_string(uid); }

// What sits at a key's path, without following a link there.
keyPathFacts KeyFacts(const std::filesystem::path& path, const std::filesystem::path& dir) {
  keyPathFacts at{.self = AccountText(::geteuid())};
  struct stat st {}, folder {};
  if (::lstat(path.c_str(), &st) != 0) return at;
  at.entry = S_ISLNK(st.st_mode)   ? keyPathFacts::Entry::Link
             : S_ISREG(st.st_mode) ? keyPathFacts::Entry::File
                                   : keyPathFacts::Entry::Other;
  at.owner = AccountText(st.st_uid);
  at.mode = st.st_mode & 07777;
  if (::stat(dir.c_str(), &folder) == 0) at.folder_owner = AccountText(folder.st_uid);
  return at;
}

constexpr std::string_view kRoot[] = {"0"};

}  // namespace

quorvane::Result<void> fileSet::StageAs(const std::filesystem::path& path, std::string_view data, mode_t mode,
                                        const wrapFn& wrap, bool key) {
  const std::filesystem::path target = key ? path : fileBehind(path);
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  staged s{.target = target, .data = data, .mode = mode, .wrap = wrap, .key = key};
  if (key) {
    auto place = keyPlacementFor(path, KeyFacts(target, dir), kRoot);
    if (!place) return wrap(std::move(place).error());
    s.mode = place->mode;
    struct stat old {};
    if (place->replacing && ::lstat(target.c_str(), &old) == 0) s.uid = old.st_uid, s.gid = old.st_gid;
  } else if (struct stat old {}; ::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
    s.mode = old.st_mode & 07777;
    s.uid = old.st_uid;
    s.gid = old.st_gid;
  }
  for (int attempt = 0; attempt < 100 && s.fd < 0; attempt++) {
    QV_ASSIGN_OR_RETURN(std::string name, randomFileName());
    s.temp = stagedTempPath(dir, name);
    // Owner-only while staged: Finish gives the final owner and mode.
    s.fd = ::open(s.temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (s.fd < 0 && errno != EEXIST) return wrap(SysError("open", s.temp, errno));
  }
  if (s.fd < 0) return wrap(SysError("open", s.temp, EEXIST));
  if (auto w = WriteAll(s.fd, data, s.temp); !w) {
    Discard(s);
    return wrap(w.error());
  }
  staged_.push_back(std::move(s));
  return Ok();
}

quorvane::Result<void> fileSet::Finish(staged& s) {
  // The owner before the mode: a change of owner clears set-id bits. Only
  // root may give a file to another user; without that right the group is
  // kept where it can be, and otherwise the new file is ours.
  const bool other_owner = s.uid >= 0 && static_cast<uid_t>(s.uid) != ::geteuid();
  const bool other_group = s.gid >= 0 && static_cast<gid_t>(s.gid) != ::getegid();
  if (other_owner || other_group) {
    const auto uid = static_cast<uid_t>(s.uid), no_uid = static_cast<uid_t>(-1);
    const auto gid = static_cast<gid_t>(s.gid);
    if (::fchown(s.fd, uid, gid) != 0 && ::fchown(s.fd, no_uid, gid) != 0 && errno != EPERM) {
      return SysError("chown", s.temp, errno);
    }
  }
  if (::fchmod(s.fd, s.mode) != 0) return SysError("chmod", s.temp, errno);
  // Content, owner and mode on the disk before the rename can show them.
  if (::fsync(s.fd) != 0) return SysError("sync", s.temp, errno);
  const int fd = std::exchange(s.fd, -1);
  if (::close(fd) != 0) return SysError("close", s.temp, errno);
  return Ok();
}

void fileSet::Discard(staged& s) {
  if (s.fd >= 0) ::close(std::exchange(s.fd, -1));
  if (!s.temp.empty()) ::unlink(s.temp.c_str());
  s.temp.clear();
}

quorvane::Result<void> fileSet::Place(const staged& s) {
  if (::rename(s.temp.c_str(), s.target.c_str()) == 0) return Ok();
  if (errno != EBUSY) return SysError("rename", s.target, errno);
  ::unlink(s.temp.c_str());
  return writeInPlace(s.target, s.data, s.mode);
}

quorvane::Result<bool> fileSet::SwapFolder(std::vector<staged>& set) {
  const std::optional<std::filesystem::path> dir = OwnFolder(set);
  if (!dir) return false;
  const std::filesystem::path parent = dir->parent_path().empty() ? "." : dir->parent_path();
  struct stat folder {}, above {};
  if (::lstat(dir->c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode) || ::stat(parent.c_str(), &above) != 0 ||
      folder.st_dev != above.st_dev) {
    return false;  // a link, or a mount point that cannot be renamed
  }
  std::filesystem::path sibling;
  for (int attempt = 0; attempt < 100 && sibling.empty(); attempt++) {
    QV_ASSIGN_OR_RETURN(std::string name, randomFileName());
    sibling = stagedTempPath(parent, name);
    if (::mkdir(sibling.c_str(), 0700) == 0) break;
    if (errno != EEXIST) return false;  // no right to the parent: the files go one by one
    sibling.clear();
  }
  if (sibling.empty()) return false;
  std::vector<std::filesystem::path> staged_at;
  auto undo = [&] {
    for (std::size_t i = 0; i < staged_at.size(); i++) {
      if (::rename(set[i].temp.c_str(), staged_at[i].c_str()) == 0) set[i].temp = staged_at[i];
    }
    std::error_code ec;
    std::filesystem::remove_all(sibling, ec);
    return false;
  };
  for (auto& s : set) {
    const std::filesystem::path moved = sibling / s.target.filename();
    if (::rename(s.temp.c_str(), moved.c_str()) != 0) return undo();
    staged_at.push_back(std::exchange(s.temp, moved));
  }
  // The files take their final owners and modes inside the owner-only folder.
  for (auto& s : set) {
    if (auto finished = Finish(s); !finished) {
      undo();
      return s.wrap(std::move(finished).error());
    }
  }
  // The folder's own owner and mode, so that the swap changes only the files.
  const int fd = ::open(sibling.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return undo();
  const bool same_owner = folder.st_uid == ::geteuid() && folder.st_gid == ::getegid();
  const bool given = (same_owner || ::fchown(fd, folder.st_uid, folder.st_gid) == 0) &&
                     ::fchmod(fd, folder.st_mode & 07777) == 0 && ::fsync(fd) == 0;
  ::close(fd);
  if (!given) return undo();
  commitPoint("swap");
  if (::renameat2(AT_FDCWD, sibling.c_str(), AT_FDCWD, dir->c_str(), RENAME_EXCHANGE) != 0) return undo();
  for (auto& s : set) s.temp.clear();
  syncFolder(parent);
  commitPoint("sweep");
  std::error_code ec;
  std::filesystem::remove_all(sibling, ec);  // now the old set
  return true;
}

}  // namespace quorvane::deploy
