// The console's figures of this process on Windows, from the process and
// thread information the system keeps.
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <algorithm>

#include "console.h"

namespace quorvane::servercmd {

std::optional<double> processCPUSeconds() {
  FILETIME created, exited, kernel, user;
  if (!::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user)) return std::nullopt;
  auto ticks = [](const FILETIME& f) { return (static_cast<std::uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime; };
  // FILETIME counts 100 ns steps.
  return static_cast<double>(ticks(kernel) + ticks(user)) / 1e7;
}

double residentMiB() {
  PROCESS_MEMORY_COUNTERS counters{};
  if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return static_cast<double>(counters.WorkingSetSize) / (1024.0 * 1024.0);
}

std::int64_t threadCount() {
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 1;
  const DWORD self = ::GetCurrentProcessId();
  std::int64_t n = 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == self) n++;
  }
  ::CloseHandle(snapshot);
  return std::max<std::int64_t>(n, 1);
}

long onlineCPUs() {
  SYSTEM_INFO info{};
  ::GetSystemInfo(&info);
  return static_cast<long>(info.dwNumberOfProcessors);
}

}  // namespace quorvane::servercmd
