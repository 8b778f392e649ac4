// The live-event hub with its delivery task: publishing hands over and
// returns, each stream gets the events in publish order from its
// subscription on, a stalled stream stays bounded, many publishers lose
// nothing, and the task writes what is queued and is joined at the stop.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/wait_testing.h"
#include "base/wake.h"
#include "httpd/exchange_testing.h"
#include "httpd/response.h"
#include "web/core/http.h"

namespace quorvane::web {
namespace {

using namespace std::chrono_literals;
using base::testing::Eventually;
using base::testing::kWaitLimit;

std::string Event(std::string_view name) { return fmt::format("event: {}\ndata: 1\n\n", name); }

// A stream that takes every write and records it with the thread that wrote
// it. With a gate, each write first waits until the gate opens.
class RecordingStream final : public httpd::Stream {
 public:
  explicit RecordingStream(bool gated = false) : open_(!gated) {}

  bool Write(std::string data) override {
    std::unique_lock lock(mu_);
    entered_++;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    writes_.push_back(std::move(data));
    threads_.push_back(std::this_thread::get_id());
    return true;
  }
  void Close() override {}
  void Abort() override {}
  const base::Context& Context() const override { return ctx_; }
  // Every write is taken: there is never a wait for room.
  void WhenRoom(std::function<void()> fn) override { fn(); }

  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Some write waits at the gate (or has passed it).
  bool Entered() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWaitLimit, [&] { return entered_ > 0; });
  }
  std::vector<std::string> Writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  std::vector<std::thread::id> Threads() const {
    std::lock_guard lock(mu_);
    return threads_;
  }

 private:
  base::Context ctx_ = base::Context::Background();
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool open_;
  int entered_ = 0;
  std::vector<std::string> writes_;
  std::vector<std::thread::id> threads_;
};

// A hub whose delivery task runs until the fixture stops it.
class EventDeliveryTest : public ::testing::Test {
 protected:
  EventDeliveryTest() : EventDeliveryTest(base::WithCancel(base::Context::Background())) {}
  explicit EventDeliveryTest(std::pair<base::Context, base::CancelFunc> c)
      : ctx_(std::move(c.first)), cancel_(std::move(c.second)) {
    hub_->start(ctx_, tasks_);
  }
  ~EventDeliveryTest() override { Stop(); }

  // Opens every gate first, so a test that failed early does not hang here.
  void Stop() {
    cancel_();
    for (const auto& s : streams_) s->Open();
    tasks_.Wait();
  }
  std::shared_ptr<RecordingStream> Subscribe(bool gated = false) {
    auto s = std::make_shared<RecordingStream>(gated);
    streams_.push_back(s);
    hub_->subscribe(s);
    return s;
  }

  std::shared_ptr<eventHub> hub_ = std::make_shared<eventHub>();
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::TaskGroup tasks_;
  std::vector<std::shared_ptr<RecordingStream>> streams_;
};

TEST_F(EventDeliveryTest, PublishReturnsWhileAStreamHoldsTheDelivery) {
  auto gated = Subscribe(true);
  auto after = Subscribe();
  hub_->publish("a");
  ASSERT_TRUE(gated->Entered()) << "the task writes the first event";

  // The task is stuck in a write: publishing still only hands over. On a
  // thread of its own, so a publish that waited fails the test, not hangs it.
  std::atomic<bool> returned{false};
  std::thread::id publisher_id;
  std::thread publisher([&] {
    publisher_id = std::this_thread::get_id();
    hub_->publish("b");
    hub_->publish("c");
    returned = true;
  });
  bool handed_over = Eventually([&] { return returned.load(); }, "publish returns");
  gated->Open();
  publisher.join();
  EXPECT_TRUE(handed_over);

  ASSERT_TRUE(hub_->waitDeliveredForTest(kWaitLimit));
  const std::vector<std::string> want = {Event("a"), Event("b"), Event("c")};
  EXPECT_EQ(gated->Writes(), want);
  EXPECT_EQ(after->Writes(), want);
  for (auto id : after->Threads()) {
    EXPECT_NE(id, std::this_thread::get_id()) << "written on the publishing thread";
    EXPECT_NE(id, publisher_id) << "written on the publishing thread";
  }
}

TEST_F(EventDeliveryTest, AStreamGetsTheEventsPublishedAfterItSubscribed) {
  auto gated = Subscribe(true);
  hub_->publish("before");
  ASSERT_TRUE(gated->Entered());
  // "queued" waits behind the stuck write when the next stream subscribes.
  hub_->publish("queued");
  auto late = Subscribe();
  hub_->publish("after");
  gated->Open();
  ASSERT_TRUE(hub_->waitDeliveredForTest(kWaitLimit));
  EXPECT_EQ(gated->Writes(), (std::vector<std::string>{Event("before"), Event("queued"), Event("after")}));
  EXPECT_EQ(late->Writes(), std::vector<std::string>{Event("after")});
}

TEST_F(EventDeliveryTest, AStalledStreamKeepsItsQueueAndTheOthersGetEverything) {
  // As the event route opens its streams: the connected comment first.
  httpd::TestExchange stalled({.Target = "/events"});
  stalled.HoldStreamWrites(true);
  stalled.Serve([&](httpd::Request&, httpd::Response& w) {
    auto s = w.StartStream({.MaxPending = eventHub::kQueue + 1});
    s->Write(": connected\n\n");
    hub_->subscribe(s);
  });
  auto reader = Subscribe();

  constexpr int kEvents = 1000;
  std::vector<std::string> want;
  for (int i = 0; i < kEvents; i++) {
    hub_->publish(fmt::format("e{}", i));
    want.push_back(Event(fmt::format("e{}", i)));
  }
  ASSERT_TRUE(hub_->waitDeliveredForTest(kWaitLimit));
  EXPECT_EQ(reader->Writes(), want);
  EXPECT_EQ(stalled.Body(), "");

  // What the stalled stream held: the comment and the first eight, no more.
  stalled.HoldStreamWrites(false);
  std::string held = ": connected\n\n";
  for (std::size_t i = 0; i < eventHub::kQueue; i++) held += want[i];
  EXPECT_EQ(stalled.Body(), held);

  // Read again, it gets what is published next.
  hub_->publish("next");
  ASSERT_TRUE(hub_->waitDeliveredForTest(kWaitLimit));
  EXPECT_EQ(stalled.Body(), held + Event("next"));
}

TEST_F(EventDeliveryTest, ManyPublishersLoseNothingAndEveryStreamSeesOneOrder) {
  constexpr int kPublishers = 8;
  constexpr int kEach = 500;
  std::vector<std::shared_ptr<RecordingStream>> streams;
  for (int i = 0; i < 3; i++) streams.push_back(Subscribe());

  std::atomic<bool> go{false};
  std::vector<std::thread> publishers;
  for (int p = 0; p < kPublishers; p++) {
    publishers.emplace_back([&, p] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kEach; i++) hub_->publish(fmt::format("p{}-{}", p, i));
    });
  }
  go = true;
  for (auto& t : publishers) t.join();
  ASSERT_TRUE(hub_->waitDeliveredForTest(kWaitLimit));

  const std::vector<std::string> first = streams[0]->Writes();
  ASSERT_EQ(first.size(), static_cast<std::size_t>(kPublishers * kEach));
  // Each publisher's events in the order it published them.
  std::vector<int> next(kPublishers, 0);
  for (const auto& w : first) {
    int p = 0, i = 0;
    ASSERT_EQ(std::sscanf(w.c_str(), "event: p%d-%d\n", &p, &i), 2) << w;
    ASSERT_EQ(i, next[static_cast<std::size_t>(p)]) << "publisher " << p;
    next[static_cast<std::size_t>(p)]++;
  }
  for (std::size_t s = 1; s < streams.size(); s++) EXPECT_EQ(streams[s]->Writes(), first) << "stream " << s;
}

TEST_F(EventDeliveryTest, StopWritesWhatWasQueuedAndJoinsTheTask) {
  auto gated = Subscribe(true);
  hub_->publish("a");
  ASSERT_TRUE(gated->Entered());
  hub_->publish("b");
  hub_->publish("c");
  cancel_();
  gated->Open();
  tasks_.Wait();
  EXPECT_EQ(gated->Writes(), (std::vector<std::string>{Event("a"), Event("b"), Event("c")}));

  // Without the task, publishing writes on the caller's thread.
  hub_->publish("d");
  ASSERT_EQ(gated->Writes().size(), 4u);
  EXPECT_EQ(gated->Writes()[3], Event("d"));
  EXPECT_EQ(gated->Threads()[3], std::this_thread::get_id());
}

}  // namespace
}  // namespace quorvane::web
