// Streamed answers over a real loopback connection: how they end and
// whether the connection carries another request after them, and writers
// that wait for room without holding a thread.

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/mutex.h"
#include "base/wait_testing.h"
#include "httpd/raw_client_testing.h"
#include "httpd/router.h"
#include "httpd/server.h"

namespace quorvane::httpd {
namespace {

using std::chrono::milliseconds;

// The body of a chunked answer (what follows its head), decoded; nullopt
// when the framing is broken or the terminal chunk is missing.
std::optional<std::string> DecodeChunks(std::string_view body) {
  std::string out;
  while (true) {
    auto eol = body.find("\r\n");
    if (eol == std::string_view::npos) return std::nullopt;
    std::size_t size = std::stoul(std::string(body.substr(0, eol)), nullptr, 16);
    body.remove_prefix(eol + 2);
    if (size == 0) return body == "\r\n" ? std::optional(out) : std::nullopt;
    if (body.size() < size + 2 || body.substr(size, 2) != "\r\n") return std::nullopt;
    out += body.substr(0, size);
    body.remove_prefix(size + 2);
  }
}

bool OnWorkerThread() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return std::string_view(name) == "httpd-worker";
}

// Writes its parts as fast as the stream takes them and waits for room in
// between, then closes the stream.
struct PacedWriter : std::enable_shared_from_this<PacedWriter> {
  std::shared_ptr<Stream> stream;
  int next = 0;
  int total = 0;
  std::atomic<int>* off_worker = nullptr;

  void Continue() {
    if (!OnWorkerThread()) (*off_worker)++;
    for (; next < total; next++) {
      if (!stream->Write(fmt::format("part-{};", next))) {
        stream->WhenRoom([self = shared_from_this()] { self->Continue(); });
        return;
      }
    }
    stream->Close();
  }
};

class StreamedAnswerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto parts = [](Response& res) {
      auto s = res.StartStream();
      s->Write("one,");
      s->Write("two");
      s->Close();
    };
    router_.Handle("GET /parts-close", [parts](Request&, Response& res) {
      res.Header().Set("Connection", "close");
      parts(res);
    });
    router_.Handle("GET /parts", [parts](Request&, Response& res) { parts(res); });
    router_.Handle("GET /parts-abort", [](Request&, Response& res) {
      auto s = res.StartStream();
      s->Write("one,");
      s->Abort();
      s->Write("two");
    });
    router_.Handle("GET /paced", [this](Request&, Response& res) {
      auto w = std::make_shared<PacedWriter>();
      w->stream = res.StartStream({.MaxPending = 1});
      w->total = 200;
      w->off_worker = &off_worker_;
      w->Continue();
    });
    router_.Handle("GET /hold", [this](Request&, Response& res) {
      auto s = res.StartStream();
      {
        // Kept before the client can read anything of it.
        base::MutexLock lock(mu_);
        held_ = s;
      }
      s->Write("open");
    });
    router_.Handle("GET /busy", [this](Request&, Response& res) {
      busy_ = true;
      // Longer than the test waits for what it checks meanwhile.
      (void)base::testing::Eventually([this] { return release_busy_.load(); }, 2 * base::testing::kWaitLimit,
                                      "the test lets the handler go");
      res.Write("done");
    });
    ServerOptions options{.Addr = "127.0.0.1:0", .Handler = router_.AsHandler(), .Runtime = &runtime_};
    // The I/O thread answers it itself, which keeps that thread busy.
    options.RunInline = [](const Request& req) { return req.Path() == "/busy"; };
    auto s = Server::Listen(std::move(options));
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
  }

  void TearDown() override {
    release_busy_ = true;
    server_.reset();
  }

  std::shared_ptr<Stream> Held() {
    base::MutexLock lock(mu_);
    return held_;
  }

  // One I/O thread: every connection shares it.
  Runtime runtime_{RuntimeOptions{.IOThreads = 1, .Workers = 4, .MaxQueued = 64}};
  Router router_;
  std::unique_ptr<Server> server_;
  std::atomic<int> off_worker_{0};
  std::atomic<bool> busy_{false};
  std::atomic<bool> release_busy_{false};
  base::Mutex mu_;
  std::shared_ptr<Stream> held_ QV_GUARDED_BY(mu_);
};

// A client that asked for the connection to close reads to the end of the
// connection: it must come right after the last part, and the head must
// say so, as it does for an answer sent whole.
TEST_F(StreamedAnswerTest, EndsTheConnectionAfterTheLastPartWhenAskedTo) {
  const struct {
    std::string_view name;
    std::string_view request;
    bool chunked;
  } kCases[] = {
      {"the client asks for close", "GET /parts HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", true},
      {"the handler says close", "GET /parts-close HTTP/1.1\r\nHost: t\r\n\r\n", true},
      {"HTTP/1.0", "GET /parts HTTP/1.0\r\n\r\n", false},
      {"HTTP/1.0 asking for keep-alive", "GET /parts HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RawClient client(server_->Port());
    ASSERT_TRUE(client.Send(c.request));
    EXPECT_TRUE(client.ClosedWithin(milliseconds(5000))) << client.Received();
    const std::string& got = client.Received();
    auto end = got.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << got;
    std::string head = got.substr(0, end + 2);
    std::string body = got.substr(end + 4);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
    auto close = head.find("\r\nConnection: close\r\n");
    EXPECT_NE(close, std::string::npos) << head;
    EXPECT_EQ(close, head.rfind("\r\nConnection: close\r\n")) << "said once: " << head;
    EXPECT_EQ(head.find("Transfer-Encoding: chunked") != std::string::npos, c.chunked) << head;
    EXPECT_EQ(c.chunked ? DecodeChunks(body) : std::optional(body), "one,two") << body;
  }
}

// A stream ended as failed: the client gets what was sent before and then
// the connection's end, with no last chunk, so it cannot take the body for
// whole; a request waiting behind it on the connection gets no answer.
TEST_F(StreamedAnswerTest, AbortedStreamCutsTheAnswerOff) {
  RawClient client(server_->Port());
  ASSERT_TRUE(client.Send("GET /parts-abort HTTP/1.1\r\nHost: t\r\n\r\nGET /parts HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_TRUE(client.ClosedWithin(milliseconds(5000))) << client.Received();
  const std::string& got = client.Received();
  ASSERT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\n4\r\none,\r\n")) << got;
  EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << "the request behind it was answered: " << got;
}

TEST_F(StreamedAnswerTest, KeptAliveStreamLeavesTheConnectionOpen) {
  RawClient client(server_->Port());
  ASSERT_TRUE(client.Send("GET /parts HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(client.ReadUntil("0\r\n\r\n")) << client.Received();
  EXPECT_EQ(client.Received().find("Connection: close"), std::string::npos) << client.Received();
  // The connection carries the next request, which then ends it.
  ASSERT_TRUE(client.Send("GET /parts HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  EXPECT_TRUE(client.ClosedWithin(milliseconds(5000)));
  const std::string& got = client.Received();
  EXPECT_NE(got.find("HTTP/1.1 200 OK", got.find("0\r\n\r\n")), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("one,\r\n3\r\ntwo\r\n0\r\n\r\n")) << got;
}

// MaxPending 1 makes the writer wait for room after nearly every part.
TEST_F(StreamedAnswerTest, WriterWaitingForRoomSendsEveryPartInOrderFromWorkers) {
  RawClient client(server_->Port());
  ASSERT_TRUE(client.Send("GET /paced HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(client.ReadUntil("\r\n0\r\n\r\n", milliseconds(10000))) << client.Received().size();
  std::string want;
  for (int i = 0; i < 200; i++) want += fmt::format("part-{};", i);
  const std::string& got = client.Received();
  EXPECT_EQ(DecodeChunks(std::string_view(got).substr(got.find("\r\n\r\n") + 4)), want);
  EXPECT_EQ(off_worker_, 0) << "writers are user code and run on workers";
}

// A writer waiting for room does not wait for the connection's thread,
// which may be busy with another connection's request.
TEST_F(StreamedAnswerTest, RoomCallbackRunsWhileTheConnectionsThreadIsBusy) {
  RawClient streaming(server_->Port());
  ASSERT_TRUE(streaming.Send("GET /hold HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(streaming.ReadUntil("open\r\n"));
  RawClient busy(server_->Port());
  ASSERT_TRUE(busy.Send("GET /busy HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(base::testing::Eventually([&] { return busy_.load(); }, "the I/O thread runs the busy handler"));
  std::atomic<bool> ran{false};
  Held()->WhenRoom([&ran] { ran = true; });
  EXPECT_TRUE(base::testing::Eventually([&] { return ran.load(); }, "the callback runs on a worker"));
  release_busy_ = true;
  EXPECT_TRUE(busy.ReadUntil("done"));
}

// Once the client has gone and the connection ended the stream, a callback
// is dropped instead of run against it.
TEST_F(StreamedAnswerTest, RoomCallbackAfterTheClientLeftIsDropped) {
  {
    RawClient client(server_->Port());
    ASSERT_TRUE(client.Send("GET /hold HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_TRUE(client.ReadUntil("open\r\n"));
  }
  auto stream = Held();
  ASSERT_TRUE(base::testing::Eventually(
      [&] { return stream->Context().Done() && server_->Stats().LongLived == 0; }, "the connection ends the stream"));
  auto token = std::make_shared<int>(0);
  std::atomic<bool> ran{false};
  stream->WhenRoom([token, &ran] { ran = true; });
  EXPECT_TRUE(base::testing::Eventually([&] { return token.use_count() == 1; }, "the callback is let go"));
  EXPECT_FALSE(ran);
  EXPECT_FALSE(stream->Write("late"));
}

}  // namespace
}  // namespace quorvane::httpd
