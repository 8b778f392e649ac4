#include "selfupdate/window.h"

#include <gtest/gtest.h>

#include "i18n/message.h"

namespace quorvane::selfupdate {
namespace {

TEST(ModeTest, ParsesTheThreeModes) {
  const struct {
    std::string_view name, text;
    std::string_view want;  // empty: err.update.mode
  } cases[] = {
      {.name = "notify with spaces", .text = "  notify ", .want = "notify"},
      {.name = "empty", .text = "", .want = "auto"},
      {.name = "upper case", .text = "OFF", .want = "off"},
      {.name = "manual", .text = "manual", .want = ""},
      {.name = "untrimmed argument", .text = " manual ", .want = ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = ParseMode(c.text);
    if (!c.want.empty()) {
      ASSERT_TRUE(m);
      EXPECT_EQ(*m, c.want);
      continue;
    }
    ASSERT_FALSE(m);
    const auto* loc = i18n::AsLocalized(m.error());
    ASSERT_NE(loc, nullptr);
    EXPECT_EQ(loc->Key, "err.update.mode");
    EXPECT_EQ(loc->Args.at(0).String(), c.text);
    EXPECT_EQ(m.error().Message(), "invalid update mode \"" + std::string(c.text) + "\" (use auto, notify or off)");
  }
}

TEST(WindowTest, Parses) {
  const struct {
    std::string_view name, text;
    std::optional<Window> want;  // nullopt: err.update.window
    std::string_view printed;
  } cases[] = {
      {.name = "empty", .text = "  ", .want = Window{}, .printed = ""},
      {.name = "plain", .text = "02:00-05:00", .want = Window{.From = 120, .To = 300, .Set = true},
       .printed = "02:00-05:00"},
      {.name = "short digits", .text = "2:5-3:0", .want = Window{.From = 125, .To = 180, .Set = true},
       .printed = "02:05-03:00"},
      {.name = "spaces around each time", .text = "  02:00 - 05:00  ",
       .want = Window{.From = 120, .To = 300, .Set = true}, .printed = "02:00-05:00"},
      {.name = "plus sign before the hour", .text = "+2:00-05:00", .want = Window{.From = 120, .To = 300, .Set = true},
       .printed = "02:00-05:00"},
      {.name = "wraps", .text = "22:00-02:00", .want = Window{.From = 1320, .To = 120, .Set = true},
       .printed = "22:00-02:00"},
      {.name = "equal ends", .text = "02:00-02:00"},
      {.name = "hour 24", .text = "24:00-01:00"},
      {.name = "minute 60", .text = "02:60-03:00"},
      {.name = "no colons", .text = "0200-0300"},
      {.name = "one time", .text = "02:00"},
      {.name = "minus sign before the hour", .text = "-2:00-05:00"},
      {.name = "blank before the colon", .text = "02 :00-05:00"},
      {.name = "blank after the colon", .text = "02: 00-05:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = ParseWindow(c.text);
    if (c.want) {
      ASSERT_TRUE(w);
      EXPECT_EQ(*w, *c.want);
      EXPECT_EQ(w->String(), c.printed);
      continue;
    }
    ASSERT_FALSE(w);
    const auto* loc = i18n::AsLocalized(w.error());
    ASSERT_NE(loc, nullptr);
    EXPECT_EQ(loc->Key, "err.update.window");
    EXPECT_EQ(w.error().Message(), "invalid update window \"" + std::string(c.text) + "\" (use HH:MM-HH:MM)");
  }
}

TEST(WindowTest, Contains) {
  auto at = [](int hour, int minute, int second = 0) {
    return base::CivilTime{.Year = 2026, .Month = 5, .Day = 1, .Hour = hour, .Minute = minute, .Second = second};
  };
  const Window day{.From = 120, .To = 300, .Set = true};
  const Window night{.From = 1320, .To = 120, .Set = true};
  const struct {
    std::string_view name;
    Window w;
    base::CivilTime t;
    bool want;
  } cases[] = {
      {.name = "start is inside", .w = day, .t = at(2, 0), .want = true},
      {.name = "last minute", .w = day, .t = at(4, 59, 59), .want = true},
      {.name = "end is outside", .w = day, .t = at(5, 0), .want = false},
      {.name = "before", .w = day, .t = at(1, 59), .want = false},
      {.name = "wrapping, before midnight", .w = night, .t = at(23, 30), .want = true},
      {.name = "wrapping, after midnight, seconds ignored", .w = night, .t = at(1, 59, 59), .want = true},
      {.name = "wrapping, end", .w = night, .t = at(2, 0), .want = false},
      {.name = "wrapping, just before start", .w = night, .t = at(21, 59, 59), .want = false},
      {.name = "wrapping, start", .w = night, .t = at(22, 0), .want = true},
      {.name = "unset", .w = Window{}, .t = at(13, 0), .want = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.w.Contains(c.t), c.want);
  }
  EXPECT_TRUE(Window{}.Contains(base::Time{}));
}

}  // namespace
}  // namespace quorvane::selfupdate
