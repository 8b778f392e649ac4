#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "base/file.h"
#include "base/strings.h"
#include "winacl/trust_internal.h"
#include "winacl/winacl.h"

namespace quorvane::winacl {
namespace {

Error errnoAt(std::string_view path, int err) { return Error::Wrap(path, Error(base::ErrnoText(err))); }

Result<uid_t> uidOf(const std::string& account) {
  unsigned long long n = 0;
  auto [ptr, ec] = std::from_chars(account.data(), account.data() + account.size(), n);
  if (ec == std::errc() && ptr == account.data() + account.size() && n <= 0xfffffffeULL) {
    return static_cast<uid_t>(n);
  }
  struct passwd pw{};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  int rc = ::getpwnam_r(account.c_str(), &pw, buf.data(), buf.size(), &found);
  if (rc != 0) return Error(base::ErrnoText(rc));
  if (found == nullptr) return Error("no such user");
  return pw.pw_uid;
}

// "alice (1000)", or the bare ID when the system has no name for it.
std::string userName(uid_t uid) {
  struct passwd pw{};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    return std::string(pw.pw_name) + " (" + std::to_string(uid) + ")";
  }
  return std::to_string(uid);
}

std::string groupName(gid_t gid) {
  struct group gr{};
  struct group* found = nullptr;
  std::vector<char> buf(16384);
  if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    return std::string(gr.gr_name) + " (" + std::to_string(gid) + ")";
  }
  return std::to_string(gid);
}

// Linux keeps no access rules of this package's kind: files that hold
// secrets or state are owner-only by mode instead.
class UnixPlatform final : public Platform {
 public:
  Report Dir(std::string_view path, const Options& options) override {
    Report report;
    if (!options.Fix || !options.Create) return report;
    std::string p(path);
    struct stat st{};
    if (::lstat(p.c_str(), &st) == 0 || errno != ENOENT) return report;
    if (auto made = base::MkdirOwnerOnly(p); !made) {
      report.Errs.push_back(std::move(made).error());
      return report;
    }
    report.Checked = 1;
    return report;
  }

  Report File(std::string_view, std::string_view, const Options&) override { return {}; }

  bool Elevated() override { return ::geteuid() == 0; }

  Result<void> CreatePrivate(std::string_view path) override {
    std::string p(path);
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) return Ok();
      return errnoAt(path, errno);
    }
    ::close(fd);
    return Ok();
  }

  Result<void> Private(std::string_view path) override {
    std::string p(path);
    // Opened without following a link, so the mode lands on this very entry
    // even if the path is swapped meanwhile.
    int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ELOOP) return Error::Wrap(path, Error(ErrLink));
      return errnoAt(path, errno);
    }
    struct stat st{};
    int rc = ::fstat(fd, &st);
    if (rc == 0) rc = ::fchmod(fd, S_ISDIR(st.st_mode) ? 0700 : 0600);
    int err = errno;
    ::close(fd);
    if (rc != 0) return errnoAt(path, err);
    return Ok();
  }

  Result<void> KeepAccess(std::string_view, std::string_view) override { return Ok(); }

  // The same refusals as on Windows in this system's terms: no link, no
  // folder, no second hard link; owned by root or one of the accounts (user
  // names or decimal user IDs); writable by nobody but its owner.
  Result<void> TrustedProgram(std::string_view path, const std::vector<std::string>& accounts) override {
    std::vector<uid_t> owners{0};
    for (const auto& account : accounts) {
      if (account.empty()) continue;
      auto uid = uidOf(account);
      if (!uid) return Error::Wrap("account " + base::Quote(account), std::move(uid).error());
      owners.push_back(*uid);
    }
    std::string p(path);
    int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ELOOP) return notTrusted(path, "a link or a folder, no file of its own");
      return errnoAt(path, errno);
    }
    struct stat st{};
    int rc = ::fstat(fd, &st);
    int err = errno;
    ::close(fd);
    if (rc != 0) return errnoAt(path, err);
    if (!S_ISREG(st.st_mode) || st.st_nlink > 1) return notTrusted(path, "a link or a folder, no file of its own");
    if (std::find(owners.begin(), owners.end(), st.st_uid) == owners.end()) {
      return notTrusted(path, "it belongs to " + userName(st.st_uid) + ", not to root");
    }
    if ((st.st_mode & S_IWOTH) != 0) return notTrusted(path, "everyone may write it");
    if ((st.st_mode & S_IWGRP) != 0) return notTrusted(path, "the group " + groupName(st.st_gid) + " may write it");
    return Ok();
  }

  std::string ServiceAccount(std::string_view) override { return ""; }
};

}  // namespace

std::unique_ptr<Platform> NewUnixPlatform() { return std::make_unique<UnixPlatform>(); }

}  // namespace quorvane::winacl
