#include "winsetup/setuplog.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/file.h"
#include "base/timefmt.h"

#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#else
#include <unistd.h>
#endif

namespace quorvane::winsetup {

namespace {

// A new file only: an earlier log that could not be moved aside is never
// appended to or written through a link.
Result<std::FILE*> createNew(std::string_view path) {
#ifdef _WIN32
  const std::wstring wide = base::PathFromUTF8(path).wstring();
  int fd = ::_wopen(wide.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
  if (fd < 0) return Error("open " + std::string(path) + ": " + base::ErrnoText(errno));
  std::FILE* f = ::_fdopen(fd, "wb");
  if (f == nullptr) ::_close(fd);
#else
  int fd = ::open(std::string(path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error("open " + std::string(path) + ": " + base::ErrnoText(errno));
  std::FILE* f = ::fdopen(fd, "wb");
  if (f == nullptr) ::close(fd);
#endif
  if (f == nullptr) return Error("open " + std::string(path) + ": " + base::ErrnoText(errno));
  return f;
}

bool writeAll(std::FILE* f, std::string_view bytes) {
  return std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size() && std::fflush(f) == 0;
}

}  // namespace

Log::~Log() { Close(); }

void Log::Write(std::string_view line) {
  base::MutexLock lock(mu_);
  if (file_ != nullptr) {
    // A full disk loses the line; the run goes on and reports its outcome.
    (void)writeAll(file_, line);
    return;
  }
  mem_.append(line);
}

std::string Log::Path() const {
  base::MutexLock lock(mu_);
  return path_;
}

Result<void> Log::Open(std::string_view path) {
  const std::filesystem::path p = base::PathFromUTF8(path);
  std::filesystem::path older = p;
  older += ".1";
  std::error_code ec;
  std::filesystem::remove(older, ec);
  std::filesystem::rename(p, older, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) std::filesystem::remove(p, ec);
  QV_ASSIGN_OR_RETURN(std::FILE * f, createNew(path));
  base::MutexLock lock(mu_);
  if (!writeAll(f, mem_)) {
    const int err = errno;
    std::fclose(f);
    return Error("write " + std::string(path) + ": " + base::ErrnoText(err));
  }
  if (file_ != nullptr) std::fclose(file_);
  mem_.clear();
  file_ = f;
  path_ = std::string(path);
  return Ok();
}

void Log::Close() {
  base::MutexLock lock(mu_);
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
}

std::string TimedLogPath(std::string_view folder, std::string_view prefix, base::Time now) {
  const auto c = base::ToUTC(now);
  const std::string name =
      fmt::format("{}-{:04}{:02}{:02}-{:02}{:02}{:02}.log", prefix, c.Year, c.Month, c.Day, c.Hour, c.Minute, c.Second);
  return base::UTF8Of(base::PathFromUTF8(folder) / base::PathFromUTF8(name));
}

}  // namespace quorvane::winsetup
