#include "winsetup/winpath.h"

#include <gtest/gtest.h>

namespace quorvane::winsetup {
namespace {

TEST(WinPathTest, CleanParentAndBase) {
  const struct {
    std::string_view name, input, clean, parent, base;
  } kCases[] = {
      {.name = "drive path", .input = "C:\\Program Files\\Quorvane", .clean = "C:\\Program Files\\Quorvane", .parent = "C:\\Program Files", .base = "Quorvane"},
      {.name = "forward slashes", .input = "C:/a//b/./c/..", .clean = "C:\\a\\b", .parent = "C:\\a", .base = "b"},
      {.name = "drive root", .input = "D:\\", .clean = "D:\\", .parent = "D:\\", .base = "\\"},
      {.name = "dot dot above the root", .input = "C:\\..\\x", .clean = "C:\\x", .parent = "C:\\", .base = "x"},
      {.name = "share", .input = "\\\\srv\\share\\q", .clean = "\\\\srv\\share\\q", .parent = "\\\\srv\\share\\", .base = "q"},
      {.name = "relative", .input = "a\\..\\..\\b", .clean = "..\\b", .parent = "..", .base = "b"},
      {.name = "empty", .input = "", .clean = ".", .parent = ".", .base = "."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cleanPath(c.input), c.clean);
    EXPECT_EQ(parentOf(c.input), c.parent);
    EXPECT_EQ(baseOf(c.input), c.base);
  }
}

TEST(WinPathTest, SameFileAndWithin) {
  const struct {
    std::string_view name, a, b;
    bool same, within;
  } kCases[] = {
      {.name = "letter case", .a = "c:\\program files\\QUORVANE\\x.exe", .b = "C:/Program Files/Quorvane/X.EXE", .same = true, .within = false},
      {.name = "inside", .a = "C:\\Q\\data\\x", .b = "c:\\q\\", .same = false, .within = true},
      {.name = "folder itself", .a = "C:\\Q\\", .b = "C:\\Q", .same = true, .within = false},
      {.name = "prefix is not inside", .a = "C:\\Quorvane2\\x", .b = "C:\\Quorvane", .same = false, .within = false},
      {.name = "dot dot back out", .a = "C:\\Q\\..\\R\\x", .b = "C:\\Q", .same = false, .within = false},
      {.name = "other drive", .a = "D:\\Q\\x", .b = "C:\\Q", .same = false, .within = false},
      {.name = "relative against absolute", .a = "Q\\x", .b = "C:\\Q", .same = false, .within = false},
      {.name = "relative above", .a = "..\\x", .b = ".", .same = false, .within = false},
      {.name = "relative inside", .a = "a\\b", .b = "a", .same = false, .within = true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sameFile(c.a, c.b), c.same);
    EXPECT_EQ(within(c.a, c.b), c.within);
  }
  EXPECT_TRUE(isAbsPath("C:\\x"));
  EXPECT_TRUE(isAbsPath("\\\\srv\\share"));
  EXPECT_FALSE(isAbsPath("C:x"));
  EXPECT_FALSE(isAbsPath("\\x"));
}

}  // namespace
}  // namespace quorvane::winsetup
