#include "tui/log_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane::tui {
namespace {

TEST(LogBufferTest, WritesKeepNonEmptyLines) {
  const struct {
    std::string_view name;
    std::size_t max;
    std::vector<std::string> writes;
    std::vector<std::string> want;
  } kCases[] = {
      {.name = "two lines around an empty one", .max = 5, .writes = {"a\n\nb\n"}, .want = {"a", "b"}},
      {.name = "line breaks alone", .max = 5, .writes = {"\n\n\n"}, .want = {}},
      {.name = "carriage returns stay", .max = 5, .writes = {"a\r\n"}, .want = {"a\r"}},
      {.name = "oldest dropped", .max = 2, .writes = {"1\n", "2\n", "3\n"}, .want = {"2", "3"}},
      {.name = "one write past the limit", .max = 2, .writes = {"1\n2\n3\n4"}, .want = {"3", "4"}},
      {.name = "no room", .max = 0, .writes = {"1\n"}, .want = {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto buf = NewLogBuffer(c.max);
    for (const auto& w : c.writes) buf->Write(w);
    EXPECT_EQ(buf->Lines(), c.want);
  }
}

TEST(LogBufferTest, FullBufferDropsOneOldestPerLine) {
  auto buf = NewLogBuffer(500);
  for (int i = 0; i < 500; ++i) buf->Write("line " + std::to_string(i) + "\n");
  buf->Write("newest\n");
  const auto lines = buf->Lines();
  ASSERT_EQ(lines.size(), 500u);
  EXPECT_EQ(lines.front(), "line 1");
  EXPECT_EQ(lines.back(), "newest");
}

}  // namespace
}  // namespace quorvane::tui
