#include "tui/loop_internal.h"

#include <gtest/gtest.h>

#include <future>

#include "base/wait_testing.h"
#include "tui/console_testing.h"

namespace quorvane::tui {
namespace {

using testing::fakeTerminal;

class LoopTest : public ::testing::Test {
 protected:
  LoopTest() : clock_(testing::At("2026-03-01T12:00:00Z")) {
    m_.api = &api_;
  }

  // Runs the loop on a thread of its own.
  std::future<Result<void>> start(const base::Context& ctx, loopLimits limits = {}) {
    return std::async(std::launch::async, [this, ctx, limits] { return runLoop(ctx, m_, term_, clock_, limits); });
  }

  static Result<void> finish(std::future<Result<void>>& f) {
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the loop did not end";
      std::abort();  // a loop still running would use the fixture after it is gone
    }
    return f.get();
  }

  testing::fakeAPI api_;
  base::FakeClock clock_;
  fakeTerminal term_;
  model m_;
};

TEST_F(LoopTest, QuitRestoresTheTerminal) {
  const struct {
    std::string_view name;
    std::string keys;
  } kCases[] = {
      {.name = "q", .keys = "q"},
      {.name = "ctrl+c", .keys = "\x03"},
      {.name = "lone esc after its wait", .keys = "\x1b"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fakeTerminal term;
    auto f = std::async(std::launch::async, [&] { return runLoop(base::Context::Background(), m_, term, clock_); });
    ASSERT_TRUE(term.WaitFor("Dashboard"));
    term.Type(c.keys);
    auto done = finish(f);
    EXPECT_TRUE(done.has_value());
    EXPECT_EQ(term.entered, 1);
    EXPECT_EQ(term.restored, 1);
  }
}

TEST_F(LoopTest, StopSignalEndsTheLoop) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto f = start(ctx);
  ASSERT_TRUE(term_.WaitFor("Dashboard"));
  cancel();
  EXPECT_TRUE(finish(f).has_value());
  EXPECT_EQ(term_.restored, 1);
}

TEST_F(LoopTest, TerminalGoingAwayEndsTheLoop) {
  auto f = start(base::Context::Background());
  ASSERT_TRUE(term_.WaitFor("Dashboard"));
  term_.Close();
  auto done = finish(f);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().Message(), "the terminal went away");
  EXPECT_EQ(term_.restored, 1);
}

TEST_F(LoopTest, FetchedDataAndTicksReachTheScreen) {
  api_.certs = {testing::cert("shop.example", "active")};
  auto f = start(base::Context::Background());
  ASSERT_TRUE(term_.WaitFor("1 certificate(s)"));
  // The tick waits on the clock; once it sleeps, two seconds pass.
  ASSERT_TRUE(base::testing::Eventually([&] { return clock_.Sleepers() > 0; }, "the tick sleeps"));
  clock_.Advance(std::chrono::seconds(2));
  ASSERT_TRUE(term_.WaitFor("refreshed "));
  term_.Type("2");
  ASSERT_TRUE(term_.WaitFor("shop.example"));
  term_.Type("q");
  EXPECT_TRUE(finish(f).has_value());
}

TEST_F(LoopTest, ResizeRedrawsEverything) {
  auto f = start(base::Context::Background());
  ASSERT_TRUE(term_.WaitFor("Dashboard"));
  const std::size_t before = term_.Written().size();
  term_.Resize({100, 30});
  ASSERT_TRUE(base::testing::Eventually([&] { return term_.Written().find("\x1b[2J", before) != std::string::npos; },
                                         "a cleared screen"));
  ASSERT_TRUE(base::testing::Eventually(
      [&] { return term_.Written().find("\x1b[30;1H", before) != std::string::npos; }, "the 30th row drawn"));
  term_.Type("q");
  EXPECT_TRUE(finish(f).has_value());
}

TEST_F(LoopTest, HangingStoreKeepsWorkersBoundedAndQuitsAtOnce) {
  api_.hang = true;
  auto f = start(base::Context::Background(), {.Workers = 2, .MaxQueued = 4});
  ASSERT_TRUE(term_.WaitFor("Dashboard"));
  ASSERT_TRUE(base::testing::Eventually([&] { return api_.running.load() == 2; }, "two hung calls"));
  // Refreshes pile up behind the hung calls without more workers.
  for (int i = 0; i < 50; ++i) term_.Type("2");
  term_.Type("q");
  EXPECT_TRUE(finish(f).has_value());
  EXPECT_EQ(term_.restored, 1);
  EXPECT_LE(api_.mostRunning.load(), 2);
  EXPECT_EQ(api_.running.load(), 0);
}

TEST_F(LoopTest, ResolverThatNeverAnswersLeavesTheConsoleResponsive) {
  testing::fakeDNS dns;
  dns.hang = true;
  dns.selected = {"127.0.0.1:1"};
  m_.dns = &dns;
  m_.dnsRows = loadDNSRows(m_);
  auto f = start(base::Context::Background());
  ASSERT_TRUE(term_.WaitFor("Dashboard"));
  term_.Type("4");
  ASSERT_TRUE(term_.WaitFor("DNS-01 resolvers"));
  term_.Type("t");
  ASSERT_TRUE(term_.WaitFor("testing..."));
  ASSERT_TRUE(base::testing::Eventually([&] { return dns.probing.load(); }, "the probe to hang"));
  // Keys still work while the probe waits; quitting ends it.
  term_.Type("7");
  ASSERT_TRUE(term_.WaitFor("Live logs"));
  term_.Type("q");
  EXPECT_TRUE(finish(f).has_value());
  ASSERT_TRUE(dns.limit);
  EXPECT_LE(*dns.limit, std::chrono::seconds(20));
}

TEST_F(LoopTest, IdleLoopWaitsWithoutATimeOut) {
  auto f = start(base::Context::Background());
  ASSERT_TRUE(term_.WaitFor("0 certificate(s)"));
  ASSERT_TRUE(base::testing::Eventually([&] { return term_.LastTimeout().count() < 0; }, "a read without time-out"));
  // A lone ESC makes the next read wait only for the rest of a sequence.
  term_.Type("\x1b[");
  ASSERT_TRUE(base::testing::Eventually([&] { return term_.LastTimeout().count() == 40; }, "a read for the rest"));
  term_.Type("A");
  term_.Type("q");
  EXPECT_TRUE(finish(f).has_value());
}

}  // namespace
}  // namespace quorvane::tui
