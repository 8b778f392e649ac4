// The Win32 session under wine: how a started program is asked to show its
// window, as the program itself reads it back from its start-up information.
#include <windows.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/wait_testing.h"
#include "winsetup/desktop.h"

namespace quorvane::winsetup {
namespace {

TEST(Win32DesktopTest, StartShowsOrHidesTheProgramsWindow) {
  const struct {
    Show show;
    std::string want;  // the wShowWindow the child reads
  } kCases[] = {
      {Show::Shown, std::to_string(SW_SHOWNORMAL)},
      {Show::Hidden, std::to_string(SW_HIDE)},
  };
  auto desktop = NewWin32Desktop();
  auto tmp = base::TempDir::Make("desktop").value();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    const std::string report = base::UTF8Of(tmp.Path() / ("shows-" + c.want + ".txt"));
    auto started = desktop->Start(QV_BASE_CHILD, {"shows", report}, base::UTF8Of(tmp.Path()), c.show);
    ASSERT_TRUE(started) << started.error().Message();
    std::string got;
    EXPECT_TRUE(base::testing::Eventually(
        [&] {
          got = base::ReadFile(base::PathFromUTF8(report)).value_or("");
          return !got.empty();
        },
        "the child reports how it was started"));
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace quorvane::winsetup
