#include <gtest/gtest.h>

#include "config/update_parsers.h"
#include "i18n/message.h"

namespace quorvane::config {
namespace {

TEST(ParseModeTest, Modes) {
  EXPECT_EQ(*ParseMode(""), "auto");
  EXPECT_EQ(*ParseMode("  Notify "), "notify");
  EXPECT_EQ(*ParseMode("OFF"), "off");
  auto bad = ParseMode(" sometimes ");
  ASSERT_FALSE(bad);
  const auto* loc = i18n::AsLocalized(bad.error());
  ASSERT_NE(loc, nullptr);
  EXPECT_EQ(loc->Key, "err.update.mode");
  EXPECT_EQ(loc->Args.at(0).String(), " sometimes ");  // as passed, unstripped
}

TEST(ParseWindowTest, Windows) {
  EXPECT_EQ(*ParseWindow("  "), Window{});
  EXPECT_EQ(*ParseWindow(" 22:30 - 05:00 "), (Window{.Start = 22 * 60 + 30, .End = 5 * 60, .Set = true}));
  EXPECT_EQ(*ParseWindow("0:0-23:59"), (Window{.Start = 0, .End = 23 * 60 + 59, .Set = true}));
  for (std::string_view bad : {"22:30", "22-05", "24:00-01:00", "01:60-02:00", "aa:00-01:00", "03:00-03:00", "-1:00-02:00"}) {
    SCOPED_TRACE(bad);
    auto r = ParseWindow(std::string(" ") + std::string(bad) + " ");
    ASSERT_FALSE(r);
    const auto* loc = i18n::AsLocalized(r.error());
    ASSERT_NE(loc, nullptr);
    EXPECT_EQ(loc->Key, "err.update.window");
    EXPECT_EQ(loc->Args.at(0).String(), bad);  // stripped
  }
}

}  // namespace
}  // namespace quorvane::config
