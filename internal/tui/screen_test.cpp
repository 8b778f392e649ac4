#include "tui/screen.h"

#include <gtest/gtest.h>

#include "tui/text.h"

namespace quorvane::tui {
namespace {

constexpr Style kRed{.FG = 0xf87171};
constexpr Style kBar{.FG = 0x94a3b8, .BG = 0x1e293b, .Bold = true, .Underline = true};

TEST(TextTest, WidthsCutsAndPadding) {
  const struct {
    std::string_view name;
    std::string text;
    int width;
  } kCases[] = {
      {.name = "ascii", .text = "abc", .width = 3},
      {.name = "box drawing", .text = "╭─╮", .width = 3},
      {.name = "wide characters", .text = "日本", .width = 4},
      {.name = "combining mark", .text = "e\xcc\x81", .width = 1},
      {.name = "controls take a cell each once replaced", .text = "a\x1b\x07\x7f", .width = 4},
      {.name = "invalid bytes", .text = "\xff\xfe", .width = 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DisplayWidth(c.text), c.width);
    EXPECT_EQ(DisplayWidth(padRight(Text(c.text), 6)), std::max(6, c.width));
  }
  EXPECT_EQ(padRight(Text("toolong"), 3).Plain(), "toolong");
  EXPECT_EQ(cutBytes("aé", 2), "a");
  EXPECT_EQ(cutBytes("a€b", 3), "a");
  EXPECT_EQ(cutBytes("a€b", 4), "a€");
  EXPECT_EQ(cutBytes("ab", 5), "ab");
}

TEST(TextTest, InnerStylesWinOverOuter) {
  const Text t = (Text("a") + Text("b", kRed)).Styled(Style{.FG = 0x3b82f6, .Bold = true});
  ASSERT_EQ(t.Spans().size(), 2u);
  EXPECT_EQ(t.Spans()[0].Attr, (Style{.FG = 0x3b82f6, .Bold = true}));
  EXPECT_EQ(t.Spans()[1].Attr, (Style{.FG = 0xf87171, .Bold = true}));
}

TEST(GridTest, LayoutCutsAndSanitises) {
  const Grid g = Grid::Of(Text("hello world\n") + Text("x\x1b[2J\x9b", kRed) + "\n日本語\nlast\nbeyond", 6, 4);
  // Cut at the width; Line trims the trailing blank.
  EXPECT_EQ(g.Line(0), "hello");
  EXPECT_EQ(g.At(0, 5).Bytes, " ");
  EXPECT_EQ(g.Line(1), "x\xEF\xBF\xBD[2J\xEF\xBF\xBD");
  EXPECT_EQ(g.At(1, 0).Attr, kRed);
  // A wide character that does not fit the last column leaves a blank.
  EXPECT_EQ(g.Line(2), "日本語");
  EXPECT_EQ(g.At(2, 1).Bytes, "");
  EXPECT_EQ(g.Line(3), "last");
}

TEST(RendererTest, FramesSendOnlyWhatChanged) {
  Renderer r;
  const Grid a = Grid::Of(Text("one\ntwo\n") + Text("bar", kBar), 10, 3);
  const std::string first = r.Frame(a);
  EXPECT_EQ(first.rfind("\x1b[0m\x1b[2J", 0), 0u);
  EXPECT_NE(first.find("\x1b[3;1H\x1b[0;1;4;38;2;148;163;184;48;2;30;41;59mbar"), std::string::npos);
  EXPECT_EQ(r.Frame(a), "");
  const Grid b = Grid::Of(Text("one\nTWO\n") + Text("bar", kBar), 10, 3);
  EXPECT_EQ(r.Frame(b), "\x1b[2;1H\x1b[0mTWO\x1b[0m\x1b[K");
  // A new size or an invalidation redraws every row.
  const Grid wide = Grid::Of(Text("one\nTWO\n") + Text("bar", kBar), 12, 3);
  const std::string resized = r.Frame(wide);
  EXPECT_NE(resized.find("\x1b[2J"), std::string::npos);
  EXPECT_NE(resized.find("\x1b[1;1H"), std::string::npos);
  r.Invalidate();
  EXPECT_NE(r.Frame(wide).find("\x1b[3;1H"), std::string::npos);
}

TEST(RendererTest, FullRowNeedsNoErase) {
  Renderer r;
  const std::string out = r.Frame(Grid::Of(Text("abcd"), 4, 1));
  EXPECT_EQ(out, "\x1b[0m\x1b[2J\x1b[1;1H\x1b[0mabcd\x1b[0m");
}

}  // namespace
}  // namespace quorvane::tui
