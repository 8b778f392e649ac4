// The console's figures of this process on Linux, from /proc.
#include <unistd.h>

#include <algorithm>

#include "base/file.h"
#include "base/strings.h"
#include "console.h"

namespace quorvane::servercmd {
namespace {

// Fields of /proc/self/stat after the command name; empty when unreadable.
std::vector<std::string> procStatFields() {
  auto text = base::ReadFile("/proc/self/stat");
  if (!text) return {};
  // The command name is in parentheses and may hold blanks.
  auto close = text->rfind(')');
  if (close == std::string::npos) return {};
  std::vector<std::string> out;
  for (auto f : base::Split(base::TrimSpace(std::string_view(*text).substr(close + 1)), " ")) {
    if (!f.empty()) out.emplace_back(f);
  }
  return out;
}

}  // namespace

// The process's user and system CPU time in seconds.
std::optional<double> processCPUSeconds() {
  auto f = procStatFields();
  // utime and stime are the 14th and 15th fields of the whole line.
  if (f.size() < 13) return std::nullopt;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (ticks <= 0) return std::nullopt;
  try {
    return static_cast<double>(std::stoull(f[11]) + std::stoull(f[12])) / static_cast<double>(ticks);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

double residentMiB() {
  auto text = base::ReadFile("/proc/self/statm");
  if (!text) return 0;
  auto f = base::Split(base::TrimSpace(*text), " ");
  if (f.size() < 2) return 0;
  try {
    const double pages = static_cast<double>(std::stoull(std::string(f[1])));
    return pages * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
  } catch (const std::exception&) {
    return 0;
  }
}

std::int64_t threadCount() {
  auto text = base::ReadFile("/proc/self/status");
  std::int64_t n = 0;
  if (text) {
    for (auto line : base::Split(*text, "\n")) {
      if (!line.starts_with("Threads:")) continue;
      try {
        n = std::stoll(std::string(base::TrimSpace(line.substr(8))));
      } catch (const std::exception&) {
        n = 0;
      }
    }
  }
  return std::max<std::int64_t>(n, 1);
}

long onlineCPUs() { return ::sysconf(_SC_NPROCESSORS_ONLN); }

}  // namespace quorvane::servercmd
