#include <gtest/gtest.h>

#include <chrono>

#include "base/timefmt.h"
#include "setupui/setupui.h"
#include "setupui/setupui_internal.h"

namespace quorvane::setupui {
namespace {

using std::chrono::milliseconds;

base::Time Start() { return *base::ParseRFC3339("2026-03-01T10:00:00Z"); }

// Snapshots every 16 ms, as the window's timer does, for the given time.
struct Ticker {
  state& st;
  base::Time now;
  view last;
  bool close = false;

  void Run(milliseconds d) {
    for (auto left = d; left > milliseconds(0); left -= milliseconds(16)) {
      now += milliseconds(16);
      std::tie(last, close) = st.advance(now, "en", 1);
    }
  }
};

TEST(BarTest, LowerFractionChangesOnlyTheText) {
  state st(Start());
  Ticker t{st, Start()};
  st.begin("winsetup.copying", 0.5, t.now);
  t.Run(milliseconds(20000));
  EXPECT_NEAR(t.last.progress, 0.5, 1e-3);
  st.begin("winsetup.configuring", 0.3, t.now);
  t.Run(milliseconds(5000));
  EXPECT_EQ(t.last.status, "winsetup.configuring");
  EXPECT_NEAR(t.last.progress, 0.5, 1e-3);
}

TEST(BarTest, FractionAboveOneCountsAsOne) {
  state st(Start());
  Ticker t{st, Start()};
  st.begin("winsetup.copying", 7, t.now);
  t.Run(milliseconds(30000));
  EXPECT_NEAR(t.last.progress, 1.0, 1e-3);
  EXPECT_LE(t.last.progress, 1.0);
}

TEST(BarTest, NeverFallsAndNeverOutrunsTheFullWidthIn1200ms) {
  state st(Start());
  Ticker t{st, Start()};
  st.finish("winsetup.done", "", t.now);
  double prev = 0;
  int ticks = 0;
  while (t.last.progress < 1 && ticks < 1000) {
    t.Run(milliseconds(16));
    ++ticks;
    const double elapsed = 0.016 * ticks;
    EXPECT_LE(t.last.progress, elapsed / 1.2 + 1e-9) << "after " << elapsed << " s";
    EXPECT_GE(t.last.progress, prev);
    prev = t.last.progress;
  }
  EXPECT_EQ(t.last.progress, 1.0);
  EXPECT_GE(ticks * 16, 1200);
}

TEST(StateTest, ClosesAfterTheBarIsFullNotAfterFinish) {
  const struct {
    std::string_view name, result;
    milliseconds wait;
  } kCases[] = {
      {.name = "done", .result = "winsetup.done", .wait = milliseconds(1500)},
      {.name = "newer keeps the window longer", .result = "winsetup.newer", .wait = milliseconds(3000)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    state st(Start());
    Ticker t{st, Start()};
    st.begin("winsetup.copying", 0.2, t.now);
    t.Run(milliseconds(500));
    const base::Time finished = t.now;
    st.finish(c.result, "", t.now);
    while (t.last.progress < 1) {
      t.Run(milliseconds(16));
      ASSERT_FALSE(t.close);
    }
    const base::Time full = t.now;
    ASSERT_GT(full - finished, milliseconds(500)) << "the bar needs time to run to the end";
    while (t.now - full < c.wait) {
      EXPECT_FALSE(t.close) << "closed early";
      t.Run(milliseconds(16));
    }
    EXPECT_TRUE(t.close);
  }
}

TEST(StateTest, AFinishWithAnAddressStaysUntilClosed) {
  state st(Start());
  Ticker t{st, Start()};
  st.finish("winsetup.done_no_browser", "https://localhost:8443/", t.now);
  t.Run(milliseconds(10000));
  EXPECT_EQ(t.last.progress, 1);
  EXPECT_FALSE(t.close) << "the address is read before the window goes";
  EXPECT_TRUE(t.last.held);
  EXPECT_FALSE(t.last.failed);
  EXPECT_EQ(t.last.address, "https://localhost:8443/");
  EXPECT_TRUE(st.closable());
  st.fail("winsetup.failed_broken");
  t.Run(milliseconds(16));
  EXPECT_EQ(t.last.address, "") << "a failure's text takes no address";
}

TEST(StateTest, ReportsAfterFinishAreIgnoredButFailWins) {
  state st(Start());
  Ticker t{st, Start()};
  st.finish("winsetup.done", "", t.now);
  st.begin("winsetup.copying", 0.1, t.now);
  t.Run(milliseconds(16));
  EXPECT_EQ(t.last.status, "winsetup.done");
  EXPECT_FALSE(st.closable());

  st.fail("winsetup.failed_kept");
  st.finish("winsetup.updated", "", t.now);
  st.begin("winsetup.copying", 0.9, t.now);
  t.Run(milliseconds(10000));
  EXPECT_EQ(t.last.status, "winsetup.failed_kept");
  EXPECT_TRUE(t.last.failed);
  EXPECT_FALSE(t.close) << "a failed window stays until the user closes it";
  EXPECT_TRUE(st.closable());
}

TEST(StateTest, OpensCheckingWithAnEmptyBarAndRunsTheSheenEvery1600ms) {
  state st(Start());
  auto [first, close] = st.advance(Start(), "de", 1.5);
  EXPECT_EQ(first.status, "winsetup.checking");
  EXPECT_EQ(first.progress, 0);
  EXPECT_EQ(first.lang, "de");
  EXPECT_EQ(first.scale, 1.5);
  EXPECT_FALSE(close);
  EXPECT_DOUBLE_EQ(st.advance(Start() + milliseconds(400), "de", 1).first.sheen, 0.25);
  EXPECT_DOUBLE_EQ(st.advance(Start() + milliseconds(2000), "de", 1).first.sheen, 0.25);
  EXPECT_DOUBLE_EQ(st.advance(Start() + milliseconds(3200), "de", 1).first.sheen, 0);
}

TEST(LangOfTest, GermanForEveryGermanLocale) {
  const struct {
    std::string_view locale, want;
  } kCases[] = {
      {"de-DE", "de"}, {"de-CH", "de"}, {"DE-at", "de"}, {"de", "de"},
      {"fr-FR", "en"}, {"en-US", "en"}, {"", "en"},       {"d", "en"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.locale);
    EXPECT_EQ(LangOf(c.locale), c.want);
  }
}

}  // namespace
}  // namespace quorvane::setupui
