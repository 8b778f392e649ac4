#include <windows.h>

#include <gtest/gtest.h>

#include "base/wait_testing.h"
#include "svc/stop_signals.h"

namespace quorvane::svc {
namespace {

TEST(SignalWatchWinTest, EndsWithTheParentAndLeavesItAlone) {
  auto [parent, cancel] = base::WithCancel(base::Context::Background());
  auto watch = SignalWatch::Start(parent);
  ASSERT_TRUE(watch) << watch.error().Message();
  EXPECT_FALSE((*watch)->Context().Done());
  cancel();
  EXPECT_TRUE((*watch)->Context().Done());
}

TEST(SignalWatchWinTest, ConsoleBreakEndsEveryWatch) {
  auto first = SignalWatch::Start(base::Context::Background());
  auto second = SignalWatch::Start(base::Context::Background());
  ASSERT_TRUE(first && second);
  // Without a console of its own the process cannot be sent the event;
  // the handler's registration is then all that can be checked.
  if (!::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0)) GTEST_SKIP() << "no console to send Ctrl+Break in";
  EXPECT_TRUE(base::testing::Eventually(
      [&] { return (*first)->Context().Done() && (*second)->Context().Done(); }, "both watches end"));
}

}  // namespace
}  // namespace quorvane::svc
