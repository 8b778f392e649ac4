#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "i18n/catalog.h"
#include "setupui/setupui_internal.h"

namespace quorvane::setupui {
namespace {

art MakeArt() {
  auto a = newArt(EmbeddedAssets(), newSystemFont());
  EXPECT_TRUE(a) << a.error().Message();
  return std::move(*a);
}

view View(double scale, std::string status, bool failed = false, double progress = 0, std::string lang = "en") {
  view v;
  v.scale = scale;
  v.lang = std::move(lang);
  v.status = std::move(status);
  v.failed = failed;
  v.held = failed;
  v.progress = progress;
  return v;
}

// A finished view whose text shows an address and waits to be closed.
view WithAddress(view v, std::string address) {
  v.address = std::move(address);
  v.held = true;
  return v;
}

bool IsWhite(RGB c) { return c == kBackground; }

TEST(ArtTest, WindowSizeAndButtons) {
  art a = MakeArt();
  EXPECT_EQ(a.size(View(1, "winsetup.copying")), (std::pair{480, 240}));
  EXPECT_TRUE(a.buttons(View(1, "winsetup.copying")).empty());

  const view failed = View(1, "winsetup.copying", true);
  EXPECT_EQ(a.size(failed), (std::pair{480, 296}));
  const auto bs = a.buttons(failed);
  ASSERT_EQ(bs.size(), 2u);
  EXPECT_EQ(bs[0].text, "winsetup.close");
  EXPECT_EQ(bs[1].text, "winsetup.open_log");
  for (const auto& b : bs) {
    EXPECT_EQ(b.rect.Height(), 40);
    EXPECT_EQ(b.rect.Bottom, 296 - 20);
  }
  EXPECT_EQ(bs[0].rect.Right, 480 - 24);
  EXPECT_EQ(bs[1].rect.Right, bs[0].rect.Left - 8);
  const double close_label = a.measure(i18n::T("en", "winsetup.close"), 13);
  EXPECT_EQ(bs[0].rect.Width(), 32 + static_cast<int>(std::ceil(close_label)));

  EXPECT_EQ(a.size(View(1.5, "winsetup.copying")).first, 720);

  const view held = WithAddress(View(1, "winsetup.done_no_browser", false, 1), "https://localhost:8443/");
  EXPECT_EQ(a.buttons(held).size(), 2u) << "a window that waits to be closed offers its buttons";
  EXPECT_GT(a.size(held).second, 222 + 56);
}

TEST(ArtTest, TrackAtOneAndAHalf) {
  art a = MakeArt();
  const Image img = a.frame(View(1.5, "winsetup.copying"));
  // The track runs from x 36 to 684 and from y 276 to 288 (right and bottom outside).
  EXPECT_EQ(img.ColourAt(360, 276), kTrack);
  EXPECT_EQ(img.ColourAt(360, 287), kTrack);
  EXPECT_TRUE(IsWhite(img.ColourAt(360, 275)));
  EXPECT_TRUE(IsWhite(img.ColourAt(360, 288)));
  EXPECT_TRUE(IsWhite(img.ColourAt(35, 282)));
  EXPECT_TRUE(IsWhite(img.ColourAt(684, 282)));
  EXPECT_FALSE(IsWhite(img.ColourAt(36, 282)));
  EXPECT_FALSE(IsWhite(img.ColourAt(683, 282)));
}

TEST(ArtTest, BarFills) {
  art a = MakeArt();
  const struct {
    std::string_view name;
    view v;
    int x;
    RGB want;
  } kCases[] = {
      {.name = "a tiny progress is a round dot as wide as the bar is high",
       .v = View(1, "winsetup.copying", false, 0.001), .x = 28, .want = sheenPaint(24, 48).at(28)},
      {.name = "past the dot the track shows", .v = View(1, "winsetup.copying", false, 0.001), .x = 40, .want = kTrack},
      {.name = "full without failure is plain blue", .v = View(1, "winsetup.copying", false, 1), .x = 240, .want = kFill},
      {.name = "failed is a full red bar whatever the progress", .v = View(1, "winsetup.copying", true, 0.2), .x = 440,
       .want = kFailure},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(a.frame(c.v).ColourAt(c.x, 188), c.want);
  }
  // The dot ends where its round end does: 8 pixels from the track's start.
  const Image dot = a.frame(View(1, "winsetup.copying", false, 0.001));
  EXPECT_EQ(dot.ColourAt(33, 188), kTrack);
}

TEST(ArtTest, SheenFollowsItsFormula) {
  const sheenPaint p(100, 48);
  auto want = [](double t, std::uint8_t c) {
    return static_cast<std::uint8_t>(std::floor((255 - c) * 0.35 * std::exp(-t * t) + c));
  };
  EXPECT_EQ(p.at(100), (RGB{91, 140, 165}));
  EXPECT_EQ(p.at(100), (RGB{want(0, 4), want(0, 79), want(0, 118)}));
  EXPECT_EQ(p.at(148), (RGB{want(1, 4), want(1, 79), want(1, 118)}));
  EXPECT_EQ(p.at(148), (RGB{36, 101, 135}));

  // In a frame: half the bar filled, the sheen half way along the fill.
  art a = MakeArt();
  view v = View(1, "winsetup.copying", false, 0.5);
  v.sheen = 0.5;
  const int fill = 216, centre = 24 + fill / 2;
  EXPECT_EQ(a.frame(v).ColourAt(centre, 188), sheenPaint(centre, 48).at(centre));
}

TEST(ArtTest, OnlyTheBarIsRedrawnForProgressAndSheen) {
  art a = MakeArt();
  view v = View(1, "winsetup.copying", false, 0.2);
  const Image first = a.frame(v);
  v.progress = 0.6;
  v.sheen = 0.7;
  const Image second = a.frame(v);
  EXPECT_EQ(a.BaseDrawsForTest(), 1);
  // Everything above the bar is the same picture.
  for (int y = 0; y < 180; ++y) {
    for (int x = 0; x < first.W; ++x) ASSERT_EQ(first.ColourAt(x, y), second.ColourAt(x, y)) << x << "," << y;
  }
  const struct {
    std::string_view name;
    view v;
  } kRedraws[] = {
      {.name = "status", .v = View(1, "winsetup.starting", false, 0.6)},
      {.name = "address", .v = WithAddress(View(1, "winsetup.starting", false, 0.6), "http://127.0.0.1/")},
      {.name = "language", .v = View(1, "winsetup.starting", false, 0.6, "de")},
      {.name = "failed", .v = View(1, "winsetup.starting", true, 0.6, "de")},
      {.name = "scale", .v = View(2, "winsetup.starting", true, 0.6, "de")},
  };
  int want = 1;
  for (const auto& c : kRedraws) {
    SCOPED_TRACE(c.name);
    (void)a.frame(c.v);
    EXPECT_EQ(a.BaseDrawsForTest(), ++want);
  }
}

TEST(ArtTest, StatusLines) {
  art a = MakeArt();
  const std::string wide(200, 'W');
  const auto ls = a.lines(View(1, "ab " + wide + " cd"));
  ASSERT_EQ(ls.size(), 3u) << "an unknown key is drawn as itself, and a word wider than the limit stands alone";
  EXPECT_EQ(ls[0], "ab");
  EXPECT_EQ(ls[1], wide);
  EXPECT_EQ(ls[2], "cd");
  EXPECT_GT(a.measure(wide, 13), 432);

  EXPECT_EQ(a.lines(View(1, "")).size(), 1u);
  EXPECT_EQ(a.lines(View(1, "winsetup.copying")).size(), 1u);
  const auto with_address = a.lines(WithAddress(View(1, "winsetup.done_no_browser"), "https://localhost:8443/"));
  std::string text;
  for (const auto& line : with_address) text += (text.empty() ? "" : " ") + line;
  EXPECT_EQ(text, i18n::T("en", "winsetup.done_no_browser", "https://localhost:8443/"));
  EXPECT_NE(text.find("https://localhost:8443/"), std::string::npos) << text;

  const view german = View(1, "winsetup.failed_kept", false, 0, "de");
  const auto de = a.lines(german);
  ASSERT_EQ(de.size(), 2u);
  EXPECT_EQ(a.size(german).second, 222 + 36);
  for (const auto& line : de) EXPECT_LE(a.measure(line, 13), 432);

  // Each line is centred on its own: the ink's margins left and right match.
  const Image img = a.frame(german);
  for (std::size_t i = 0; i < de.size(); ++i) {
    SCOPED_TRACE(de[i]);
    const int baseline = 215 + 18 * static_cast<int>(i);
    int left = img.W, right = -1;
    for (int y = baseline - 12; y < baseline + 3; ++y) {
      for (int x = 2; x < img.W - 2; ++x) {
        if (img.ColourAt(x, y) != kBackground) {
          left = std::min(left, x);
          right = std::max(right, x);
        }
      }
    }
    ASSERT_GE(right, left);
    EXPECT_NEAR(left, img.W - 1 - right, 3);
  }
}

TEST(ArtTest, TextColoursAndMissingGlyphs) {
  art a = MakeArt();
  auto has = [](const Image& img, RGB c, int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      for (int x = 0; x < img.W; ++x) {
        if (img.ColourAt(x, y) == c) return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(has(a.frame(View(1, "winsetup.copying")), kStatus, 200, 220));
  EXPECT_FALSE(has(a.frame(View(1, "winsetup.copying")), kFailure, 200, 220));
  EXPECT_TRUE(has(a.frame(View(1, "winsetup.copying", true)), kFailure, 200, 220));
  // Characters the font lacks are left out, not drawn as boxes.
  EXPECT_EQ(a.measure("\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 13), 0);
  EXPECT_EQ(a.measure("a\xF0\x9F\x98\x80", 13), a.measure("a", 13));
}

TEST(ArtTest, BorderAndButtonOutline) {
  art a = MakeArt();
  const view v = View(2, "winsetup.failed_kept", true);
  const Image img = a.frame(v);
  const auto [w, h] = a.size(v);
  ASSERT_EQ(img.W, w);
  ASSERT_EQ(img.H, h);
  for (auto [x, y] : {std::pair{0, 0}, {w / 2, 1}, {w - 1, h / 2}, {w / 2, h - 2}, {1, h / 2}}) {
    EXPECT_EQ(img.ColourAt(x, y), kBorder) << x << "," << y;
  }
  EXPECT_NE(img.ColourAt(w / 2, 2), kBorder);
  const auto bs = a.buttons(v);
  ASSERT_FALSE(bs.empty());
  const Rect r = bs[0].rect;
  const int mid = r.Left + r.Width() / 2;
  EXPECT_EQ(img.ColourAt(mid, r.Top), kBorder);
  EXPECT_EQ(img.ColourAt(mid, r.Top + 1), kBorder) << "two pixels thick at scale 2";
  EXPECT_EQ(img.ColourAt(mid, r.Top + 2), kBackground);
  EXPECT_EQ(img.ColourAt(mid, r.Bottom), kBackground);
}

TEST(ArtTest, LongStatusGrowsTheWindow) {
  art a = MakeArt();
  std::string text;
  while (text.size() < 10000) text += "Lorem ipsum dolor ";
  const view v = View(1, text);
  const auto ls = a.lines(v);
  EXPECT_GT(ls.size(), 50u);
  const Image img = a.frame(v);
  EXPECT_EQ(img.H, a.size(v).second);
  EXPECT_EQ(img.W, 480);
}

TEST(ArtTest, DamagedResourcesNameTheirPart) {
  const Assets good = EmbeddedAssets();
  const std::string garbage = "\x89PNG\r\n\x1a\n not really";
  const std::string cut_font(good.Font.substr(0, 100));
  const struct {
    std::string_view name;
    Assets assets;
    std::string_view prefix;
  } kCases[] = {
      {.name = "icon", .assets = {garbage, good.Wordmark, good.Dorvik, good.Font}, .prefix = "icon: "},
      {.name = "wordmark", .assets = {good.Icon, "", good.Dorvik, good.Font}, .prefix = "wordmark: "},
      {.name = "logo", .assets = {good.Icon, good.Wordmark, good.Dorvik.substr(0, 60), good.Font},
       .prefix = "dorvik logo: "},
      {.name = "font cut short", .assets = {good.Icon, good.Wordmark, good.Dorvik, cut_font}, .prefix = "font: "},
      {.name = "font of random bytes", .assets = {good.Icon, good.Wordmark, good.Dorvik, garbage}, .prefix = "font: "},
      {.name = "first damage wins", .assets = {good.Icon, garbage, garbage, garbage}, .prefix = "wordmark: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto a = newArt(c.assets, newSystemFont());
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().Message().substr(0, c.prefix.size()), c.prefix) << a.error().Message();
  }
}

TEST(ArtTest, EmbeddedResourcesHaveTheirSizes) {
  const Assets good = EmbeddedAssets();
  EXPECT_EQ(good.Font.size(), 258992u);
  auto a = newArt(good, newSystemFont());
  ASSERT_TRUE(a) << a.error().Message();
}

}  // namespace
}  // namespace quorvane::setupui
