#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <future>

#include "base/timefmt.h"
#include "i18n/catalog.h"
#include "setupui/setupui.h"
#include "setupui/setupui_internal.h"

namespace quorvane::setupui {
namespace {

using std::chrono::milliseconds;

// The process-wide class registration of a simulated window system.
struct Registration {
  std::mutex mu;
  bool fails = false;
  int attempts = 0;
  std::optional<Result<void>> answer;
};

// A window host whose message loop runs the test's calls on the window's thread.
class SimHost final : public windowHost {
 public:
  explicit SimHost(Registration& reg, int dpi = 96) : reg_(reg), dpi_(dpi) {}

  Result<void> registerBoxClass() override {
    std::lock_guard lock(reg_.mu);
    if (!reg_.answer) {
      ++reg_.attempts;
      reg_.answer = reg_.fails ? Result<void>(Error("class exists")) : Ok();
    }
    return *reg_.answer;
  }

  void loop(Box::Impl& box, const std::function<void(Result<void>)>& ready) override {
    box.place(dpi_);
    ready(Ok());
    for (;;) {
      std::function<Action(Box::Impl&)> task;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !queue_.empty(); });
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      if (task(box) == Action::Destroy) break;
    }
    std::lock_guard lock(mu_);
    closed_ = true;
  }

  void postReplace() override {
    push([this](Box::Impl& b) {
      b.place(dpi_);
      ++replaced_;
      return Action::None;
    });
  }

  // Runs fn on the window's thread and returns its answer.
  template <class F>
  auto Call(F fn) {
    using R = decltype(fn(std::declval<Box::Impl&>()));
    std::promise<R> done;
    auto answer = done.get_future();
    push([&](Box::Impl& b) {
      R r = fn(b);
      Action a = Action::None;
      if constexpr (std::is_same_v<R, Action>) a = r;
      done.set_value(std::move(r));
      return a;
    });
    return answer.get();
  }

  int Replaced() {
    return Call([this](Box::Impl&) { return replaced_; });
  }

 private:
  void push(std::function<Action(Box::Impl&)> task) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(task));
    cv_.notify_one();
  }

  Registration& reg_;
  int dpi_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<Action(Box::Impl&)>> queue_;
  bool closed_ = false;
  int replaced_ = 0;
};

class BoxTest : public ::testing::Test {
 protected:
  std::unique_ptr<Box> OpenBox(Deps d = {}, int dpi = 96) {
    if (d.Now == nullptr) d.Now = &clock_;
    if (d.Lang.empty()) d.Lang = "en";
    auto host = std::make_unique<SimHost>(reg_, dpi);
    host_ = host.get();
    auto box = openWith(std::move(d), std::move(host), EmbeddedAssets(), newSystemFont());
    EXPECT_TRUE(box) << box.error().Message();
    return box ? std::move(*box) : nullptr;
  }
  Action Timer() {
    return host_->Call([](Box::Impl& b) { return b.onTimer(); });
  }

  base::FakeClock clock_{*base::ParseRFC3339("2026-03-01T10:00:00Z")};
  Registration reg_;
  SimHost* host_ = nullptr;
};

TEST_F(BoxTest, CloseRequestsWorkOnlyAfterAFailure) {
  auto box = OpenBox();
  ASSERT_TRUE(box);
  auto close_request = [&] { return host_->Call([](Box::Impl& b) { return b.onCloseRequest(); }); };
  auto key = [&](bool enter_or_escape) {
    return host_->Call([=](Box::Impl& b) { return b.onKeyDown(enter_or_escape); });
  };
  box->Begin("winsetup.copying", 0.3);
  EXPECT_EQ(close_request(), Action::None);
  EXPECT_EQ(key(true), Action::None);
  box->Finish("winsetup.done");
  EXPECT_EQ(close_request(), Action::None);
  EXPECT_EQ(key(true), Action::None);

  EXPECT_EQ(host_->Call([](Box::Impl& b) { return b.size().second; }), 240);
  box->Fail("winsetup.failed_kept");
  EXPECT_EQ(host_->Replaced(), 1) << "a failure re-places the window";
  EXPECT_EQ(host_->Call([](Box::Impl& b) { return b.size(); }), (std::pair{480, 296}));
  EXPECT_EQ(key(false), Action::None) << "other keys are swallowed";
  EXPECT_EQ(key(true), Action::Destroy);
  box->Wait();
  // Reports after the window has closed are accepted and change nothing visible.
  box->Begin("winsetup.copying", 0.9);
  box->Fail("winsetup.failed_back");
  box->Finish("winsetup.done");
}

TEST_F(BoxTest, ClosesByItselfAfterTheBarIsFull) {
  auto box = OpenBox();
  ASSERT_TRUE(box);
  box->Finish("winsetup.done");
  const base::Time finished = clock_.Now();
  std::optional<base::Time> full;
  Action a = Action::None;
  for (int i = 0; i < 1000 && a != Action::Destroy; ++i) {
    clock_.Advance(milliseconds(16));
    a = Timer();
    if (!full && host_->Call([](Box::Impl& b) { return b.last().progress; }) >= 1) full = clock_.Now();
  }
  ASSERT_EQ(a, Action::Destroy);
  ASSERT_TRUE(full);
  EXPECT_GE(clock_.Now() - *full, milliseconds(1500));
  EXPECT_LT(clock_.Now() - *full, milliseconds(1500 + 16));
  EXPECT_GT(clock_.Now() - finished, milliseconds(1500 + 500));
  box->Wait();
}

TEST_F(BoxTest, ButtonsAndDragging) {
  std::promise<void> opened_log;
  auto opened = opened_log.get_future();
  Deps d;
  d.OnOpenLog = [&] { opened_log.set_value(); };
  auto box = OpenBox(std::move(d));
  ASSERT_TRUE(box);
  EXPECT_EQ(host_->Call([](Box::Impl& b) { return b.onHitTest(300, 270); }), HitArea::Caption)
      << "no buttons while running";
  box->Fail("winsetup.failed_fresh");
  ASSERT_EQ(Timer(), Action::Redraw);
  const auto buttons = host_->Call([](Box::Impl& b) { return b.drawing().buttons(b.last()); });
  ASSERT_EQ(buttons.size(), 2u);
  const Rect close = buttons[0].rect, log = buttons[1].rect;
  auto centre = [](Rect r) { return std::pair{r.Left + r.Width() / 2, r.Top + r.Height() / 2}; };

  const struct {
    std::string_view name;
    int x, y;
    HitArea want;
  } kHits[] = {
      {.name = "on Close", .x = centre(close).first, .y = centre(close).second, .want = HitArea::Client},
      {.name = "on Open log", .x = centre(log).first, .y = centre(log).second, .want = HitArea::Client},
      {.name = "left and top edges are inside", .x = close.Left, .y = close.Top, .want = HitArea::Client},
      {.name = "right edge is outside", .x = close.Right, .y = close.Top, .want = HitArea::Caption},
      {.name = "bottom edge is outside", .x = close.Left, .y = close.Bottom, .want = HitArea::Caption},
      {.name = "the header drags", .x = 240, .y = 40, .want = HitArea::Caption},
  };
  for (const auto& c : kHits) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(host_->Call([&](Box::Impl& b) { return b.onHitTest(c.x, c.y); }), c.want);
  }

  EXPECT_EQ(host_->Call([&](Box::Impl& b) { return b.onLeftButtonUp(centre(log).first, centre(log).second); }),
            Action::None);
  opened.wait();
  EXPECT_EQ(host_->Call([](Box::Impl& b) { return b.onLeftButtonUp(240, 40); }), Action::None);
  EXPECT_EQ(host_->Call([&](Box::Impl& b) { return b.onLeftButtonUp(centre(close).first, centre(close).second); }),
            Action::Destroy);
  box->Wait();
}

TEST_F(BoxTest, ResolutionChanges) {
  auto box = OpenBox({}, 144);
  ASSERT_TRUE(box);
  EXPECT_EQ(host_->Call([](Box::Impl& b) { return b.size().first; }), 720);
  EXPECT_EQ(host_->Call([](Box::Impl& b) { return b.onDPIChanged(96 | (96 << 16)); }), (std::pair{480, 240}));
  EXPECT_EQ(host_->Call([](Box::Impl& b) { return b.onDPIChanged(192); }).first, 960);
  EXPECT_EQ(host_->Call([](Box::Impl& b) { return b.place(0); }).first, 480) << "no resolution reads as scale 1";
  ASSERT_EQ(Timer(), Action::Redraw);
  // The pixels handed to the system are blue, green, red and opaque.
  box->Fail("winsetup.failed_kept");
  ASSERT_EQ(Timer(), Action::Redraw);
  const auto pixel = host_->Call([](Box::Impl& b) {
    const auto& px = b.paintPixels();
    // The middle of the bar at the box's scale (the re-placement after the failure took the monitor's again).
    const auto y = static_cast<std::size_t>(roundHalfAway(188 * b.last().scale));
    const auto w = static_cast<std::size_t>(b.size().first);
    const std::size_t at = (y * w + w / 2) * 4;
    return std::vector<std::uint8_t>(px.begin() + static_cast<long>(at), px.begin() + static_cast<long>(at) + 4);
  });
  EXPECT_EQ(pixel, (std::vector<std::uint8_t>{0x26, 0x26, 0xDC, 0xFF}));
  EXPECT_EQ(host_->Call([](Box::Impl& b) { return b.onKeyDown(true); }), Action::Destroy);
  box->Wait();
}

TEST_F(BoxTest, LanguageOfTheBox) {
  {
    Deps d;
    d.Lang = "fr";
    auto box = OpenBox(std::move(d));
    ASSERT_TRUE(box);
    const auto lines = host_->Call([](Box::Impl& b) {
      b.onTimer();
      return b.drawing().lines(b.last());
    });
    EXPECT_EQ(lines, std::vector<std::string>{i18n::T("en", "winsetup.checking")})
        << "a language without a catalogue shows the English texts";
    box->Fail("winsetup.failed_kept");
    EXPECT_EQ(host_->Call([](Box::Impl& b) { return b.onCloseRequest(); }), Action::Destroy);
  }
  ::setenv("LC_ALL", "de_CH.UTF-8", 1);
  Deps d;
  d.Now = &clock_;
  auto host = std::make_unique<SimHost>(reg_);
  SimHost* sim = host.get();
  auto box = openWith(std::move(d), std::move(host), EmbeddedAssets(), newSystemFont());
  ::unsetenv("LC_ALL");
  ASSERT_TRUE(box) << box.error().Message();
  EXPECT_EQ(sim->Call([](Box::Impl& b) { return b.lang(); }), "de");
  (*box)->Fail("winsetup.failed_kept");
  EXPECT_EQ(sim->Call([](Box::Impl& b) { return b.onCloseRequest(); }), Action::Destroy);
}

TEST_F(BoxTest, AFailedRegistrationIsRememberedForTheProcess) {
  reg_.fails = true;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto box = openWith(Deps{.Lang = "en", .Now = &clock_}, std::make_unique<SimHost>(reg_), EmbeddedAssets(),
                        newSystemFont());
    ASSERT_FALSE(box);
    EXPECT_EQ(box.error().Message(), "RegisterClassEx: class exists");
  }
  EXPECT_EQ(reg_.attempts, 1);
}

TEST(OpenTest, NoWindowOnThisSystem) {
  auto box = Open({});
  ASSERT_FALSE(box);
  EXPECT_EQ(box.error().Message(), "RegisterClassEx: no window system on this platform");
}

}  // namespace
}  // namespace quorvane::setupui
