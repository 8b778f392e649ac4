#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/file.h"
#include "winacl/winacl.h"

namespace quorvane::winacl {
namespace {

Error errnoAt(std::string_view path, int err) { return Error::Wrap(path, Error(base::ErrnoText(err))); }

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

  Result<void> TrustedProgram(std::string_view, const std::vector<std::string>&) override { return Ok(); }

  std::string ServiceAccount(std::string_view) override { return ""; }
};

}  // namespace

std::unique_ptr<Platform> NewUnixPlatform() { return std::make_unique<UnixPlatform>(); }

}  // namespace quorvane::winacl
