#include "agentsetup/trailer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"

namespace quorvane::agentsetup {

Result<std::string> Append(std::string_view program, std::string_view config) {
  if (config.empty() || config.size() > kMaxConfigBytes) {
    return Error(fmt::format("configuration of {} bytes, want 1 to {}", config.size(), kMaxConfigBytes));
  }
  std::string out;
  out.reserve(program.size() + config.size() + kTrailerBytes);
  out.append(program).append(config);
  std::uint64_t n = config.size();
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
  out.append(kMarker);
  return out;
}

Result<std::optional<std::string>> Extract(std::string_view data) {
  if (data.size() < kTrailerBytes || !data.ends_with(kMarker)) return std::optional<std::string>{};
  std::size_t length_at = data.size() - kTrailerBytes;
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < 8; i++) n = (n << 8) | static_cast<unsigned char>(data[length_at + i]);
  if (n == 0 || n > kMaxConfigBytes || n > length_at) {
    return Error("setup package: damaged configuration trailer");
  }
  return std::optional<std::string>(data.substr(length_at - n, n));
}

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
