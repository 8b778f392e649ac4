#include "base/handle_win.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <utility>

namespace quorvane::base {
namespace {

// Whether a raw handle is still open in this process.
bool handleOpen(HANDLE h) {
  DWORD flags = 0;
  return ::GetHandleInformation(h, &flags) != 0;
}

TEST(WinHandleTest, BothFailureValuesAreNoHandle) {
  // INVALID_HANDLE_VALUE is also the current process's pseudo handle:
  // closing it as if it were owned would be a fault.
  for (HANDLE none : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
    WinHandle h(none);
    EXPECT_FALSE(h.Valid());
    EXPECT_EQ(h.Get(), nullptr);
    EXPECT_TRUE(h.Close()) << "nothing held, nothing to fail";
  }
}

TEST(WinHandleTest, ClosesOnceWhereverItMoved) {
  HANDLE raw = ::CreateEventW(nullptr, TRUE, TRUE, nullptr);
  ASSERT_NE(raw, nullptr);
  WinHandle kept;
  {
    WinHandle made(raw);
    WinHandle moved(std::move(made));
    EXPECT_FALSE(made.Valid());
    kept = std::move(moved);
  }
  // The two that ended held nothing any more.
  ASSERT_TRUE(kept.Valid());
  EXPECT_TRUE(handleOpen(raw));
  EXPECT_EQ(::WaitForSingleObject(kept.Get(), 0), WAIT_OBJECT_0);
  EXPECT_TRUE(kept.Close());
  EXPECT_FALSE(kept.Valid());
  EXPECT_FALSE(handleOpen(raw));
  EXPECT_TRUE(kept.Close());
}

TEST(WinHandleTest, OutTakesAHandleBackAndDropsTheOldOne) {
  WinHandle read, write;
  ASSERT_TRUE(::CreatePipe(read.Out(), write.Out(), nullptr, 0));
  ASSERT_TRUE(read.Valid() && write.Valid());
  HANDLE old_read = read.Get();
  WinHandle again_write;
  ASSERT_TRUE(::CreatePipe(read.Out(), again_write.Out(), nullptr, 0));
  // The system may hand the freed value out again for one of the new ends.
  EXPECT_TRUE(!handleOpen(old_read) || old_read == read.Get() || old_read == again_write.Get());
  DWORD wrote = 0;
  ASSERT_TRUE(::WriteFile(again_write.Get(), "x", 1, &wrote, nullptr));
  char got = 0;
  DWORD n = 0;
  ASSERT_TRUE(::ReadFile(read.Get(), &got, 1, &n, nullptr));
  EXPECT_EQ(got, 'x');
}

}  // namespace
}  // namespace quorvane::base
