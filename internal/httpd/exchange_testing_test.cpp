#include "httpd/exchange_testing.h"

#include <gtest/gtest.h>

namespace quorvane::httpd {
namespace {

TEST(TestExchangeTest, StreamWritesBeyondMaxPendingAreDroppedWhileTheClientReadsNothing) {
  TestExchange ex({.Target = "/events"});
  std::shared_ptr<Stream> stream;
  ex.Serve([&](Request&, Response& res) {
    res.Header().Set("Content-Type", "text/event-stream");
    stream = res.StartStream({.MaxPending = 8});
  });
  ex.HoldStreamWrites(true);
  int accepted = 0;
  for (int i = 0; i < 10; i++) accepted += stream->Write(std::to_string(i));
  EXPECT_EQ(accepted, 8);
  EXPECT_EQ(ex.Body(), "");
  ex.HoldStreamWrites(false);
  EXPECT_EQ(ex.Body(), "01234567");
  EXPECT_EQ(ex.Header().Get("Content-Type"), "text/event-stream");
  EXPECT_FALSE(ex.Done());
  ex.Disconnect();
  EXPECT_TRUE(stream->Context().Done());
  EXPECT_FALSE(stream->Write("late"));
  EXPECT_TRUE(ex.Done());
}

TEST(TestExchangeTest, DeferredResponsesCompleteLaterOrAreDropped) {
  TestExchange later({.Target = "/poll"});
  later.Serve([](Request&, Response& res) {
    res.Header().Set("Content-Type", "application/json");
    res.Defer().CompleteAfter(std::chrono::milliseconds(20), [](Response& r) { r.Write("[]"); });
  });
  EXPECT_FALSE(later.Done());
  ASSERT_TRUE(later.Wait(std::chrono::seconds(5)));
  EXPECT_EQ(later.Status(), 200);
  EXPECT_EQ(later.Body(), "[]");
  EXPECT_EQ(later.Header().Get("Content-Type"), "application/json");

  Deferred kept;
  TestExchange gone({.Target = "/poll"});
  gone.Serve([&](Request&, Response& res) { kept = res.Defer(); });
  gone.Disconnect();
  EXPECT_TRUE(kept.Context().Done());
  EXPECT_FALSE(kept.Complete([](Response& r) { r.Write("too late"); }));
  EXPECT_TRUE(gone.Done());
}

}  // namespace
}  // namespace quorvane::httpd
