#include "base/wait_testing.h"

#include <dirent.h>

#include <thread>

#include "base/duration.h"

namespace quorvane::base::testing {

::testing::AssertionResult Eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                                      std::string_view what) {
  // The steady clock, not an injected one: the limit guards against a hang
  // in real time, whatever clock the code under test runs on.
  auto give_up = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= give_up) {
      return ::testing::AssertionFailure() << "gave up after " << FormatDuration(limit) << " waiting until " << what;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult Eventually(const std::function<bool()>& condition, std::string_view what) {
  return Eventually(condition, kWaitLimit, what);
}

int ThreadCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') n++;
    }
    ::closedir(d);
  }
  return n;
}

}  // namespace quorvane::base::testing
