#include "base/context.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace quorvane::base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  auto bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  bool called = false;
  auto reg = bg.OnDone([&] { called = true; });
  EXPECT_FALSE(called);
}

TEST(ContextTest, CancelReachesChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  cancel_child();
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  ASSERT_TRUE(grandchild.Err());
  EXPECT_TRUE(grandchild.Err()->Is(ErrCanceled));
  EXPECT_EQ(child.Check().error().Message(), "context canceled");
  cancel_parent();
  cancel_grandchild();
}

TEST(ContextTest, DeadlineEndsAndFiresCallback) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  std::atomic<bool> fired{false};
  auto reg = ctx.OnDone([&] { fired = true; });
  EXPECT_TRUE(ctx.WaitFor(10s));
  EXPECT_TRUE(ctx.Err()->Is(ErrDeadlineExceeded));
  // Waiters wake before the callbacks run; dropping the registration waits for a running one.
  reg.Reset();
  EXPECT_TRUE(fired.load());
  cancel();
  // A later cancel does not change why it ended.
  EXPECT_TRUE(ctx.Err()->Is(ErrDeadlineExceeded));
}

TEST(ContextTest, ChildKeepsEarlierParentDeadline) {
  auto [parent, c1] = WithTimeout(Context::Background(), 1h);
  auto [child, c2] = WithTimeout(parent, 10h);
  ASSERT_TRUE(child.Deadline());
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  auto [already, c3] = WithTimeout(parent, -1s);
  EXPECT_TRUE(already.Done());
  c1();
  c2();
  c3();
}

TEST(ContextTest, OnDoneAfterEndRunsAtOnce) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  int calls = 0;
  auto reg = ctx.OnDone([&] { calls++; });
  EXPECT_EQ(calls, 1);
}

TEST(ContextTest, ResetRegistrationIsNotCalled) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int calls = 0;
  {
    auto reg = ctx.OnDone([&] { calls++; });
  }
  cancel();
  EXPECT_EQ(calls, 0);
}

TEST(ContextTest, WithoutCancelKeepsValuesDropsCancel) {
  static const int key = 0;
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto valued = WithValue(ctx, &key, std::string("de"));
  auto detached = WithoutCancel(valued);
  cancel();
  EXPECT_TRUE(valued.Done());
  EXPECT_FALSE(detached.Done());
  ASSERT_NE(detached.Value<std::string>(&key), nullptr);
  EXPECT_EQ(*detached.Value<std::string>(&key), "de");
  // A value of another type under the same key is not returned.
  EXPECT_EQ(detached.Value<int>(&key), nullptr);
}

TEST(ContextTest, ValuesShadowAlongChain) {
  static const int lang = 0, user = 0;
  auto a = WithValue(Context::Background(), &lang, std::string("en"));
  auto b = WithValue(a, &user, std::string("admin"));
  auto c = WithValue(b, &lang, std::string("de"));
  EXPECT_EQ(*c.Value<std::string>(&lang), "de");
  EXPECT_EQ(*c.Value<std::string>(&user), "admin");
  EXPECT_EQ(*b.Value<std::string>(&lang), "en");
  EXPECT_FALSE(b.Done());
}

TEST(ContextTest, ConcurrentCancelAndRegister) {
  for (int round = 0; round < 50; round++) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::atomic<int> calls{0};
    std::vector<DoneRegistration> regs;
    std::thread t([c = cancel] { c(); });
    for (int i = 0; i < 20; i++) regs.push_back(ctx.OnDone([&] { calls++; }));
    t.join();
    EXPECT_EQ(calls.load(), 20);
  }
}

}  // namespace
}  // namespace quorvane::base
