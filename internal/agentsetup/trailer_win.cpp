#include <windows.h>

#include <fmt/format.h>

#include "agentsetup/trailer.h"
#include "base/file.h"
#include "base/wintext.h"

namespace quorvane::agentsetup {

Result<std::optional<std::string>> ExtractFromFile(const std::filesystem::path& path) {
  // Shared for reading, writing and deletion: the running program reads
  // its own file, which the system holds open.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Error(fmt::format("open {}: {}", base::UTF8Of(path), base::LastErrorText()));
  struct HandleCloser {
    HANDLE h;
    ~HandleCloser() { CloseHandle(h); }
  } closer{h};
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(h, &size)) return Error(fmt::format("stat {}: {}", base::UTF8Of(path), base::LastErrorText()));
  const auto total = static_cast<std::uint64_t>(size.QuadPart);
  const std::size_t window = total < kMaxTrailerWindow ? static_cast<std::size_t>(total) : kMaxTrailerWindow;
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(total - window);
  if (!SetFilePointerEx(h, at, nullptr, FILE_BEGIN)) {
    return Error(fmt::format("read {}: {}", base::UTF8Of(path), base::LastErrorText()));
  }
  std::string tail(window, '\0');
  std::size_t done = 0;
  while (done < window) {
    DWORD got = 0;
    if (!ReadFile(h, tail.data() + done, static_cast<DWORD>(window - done), &got, nullptr)) {
      return Error(fmt::format("read {}: {}", base::UTF8Of(path), base::LastErrorText()));
    }
    if (got == 0) break;  // the file shrank while we read
    done += got;
  }
  tail.resize(done);
  return Extract(tail);
}

}  // namespace quorvane::agentsetup
