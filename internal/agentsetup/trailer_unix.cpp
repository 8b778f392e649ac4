#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agentsetup/trailer.h"
#include "base/file.h"

namespace quorvane::agentsetup {

Result<std::optional<std::string>> ExtractFromFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(fmt::format("open {}: {}", path.string(), base::ErrnoText(errno)));
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error(fmt::format("stat {}: {}", path.string(), base::ErrnoText(errno)));
  auto size = static_cast<std::size_t>(st.st_size);
  std::size_t window = size < kMaxTrailerWindow ? size : kMaxTrailerWindow;
  std::string tail(window, '\0');
  std::size_t done = 0;
  while (done < window) {
    ssize_t got = ::pread(fd, tail.data() + done, window - done, static_cast<off_t>(size - window + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Error(fmt::format("read {}: {}", path.string(), base::ErrnoText(errno)));
    if (got == 0) break;  // the file shrank while we read
    done += static_cast<std::size_t>(got);
  }
  tail.resize(done);
  return Extract(tail);
}

}  // namespace quorvane::agentsetup
