#include "httpd/server.h"

#include <sys/socket.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <thread>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/file.h"
#include "base/wait_testing.h"
#include "base/mutex.h"
#include "httpd/router.h"
#include "httpd/exchange_testing.h"
#include "httpd/pki_testing.h"
#include "httpd/raw_client_testing.h"
#include "httpd/tls.h"
#include "httpd/tls_testing.h"
#include "logging/logging.h"

namespace quorvane::httpd {
namespace {

using std::chrono::milliseconds;

std::string Status(std::string_view response) { return std::string(response.substr(0, response.find("\r\n"))); }

// Sends request over TLS to 127.0.0.1:port, then, once arrived() holds,
// resets the connection without reading anything.
void TLSRequestThenReset(int port, std::string_view request, const std::function<bool()>& arrived) {
  RawClient tcp(port);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, tcp.FD());
  if (SSL_connect(ssl) == 1) {
    std::size_t n = 0;
    SSL_write_ex(ssl, request.data(), request.size(), &n);
    arrived();
  }
  ERR_clear_error();
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  tcp.Reset();
}

// Answers 413 when the body passes the limit, 400 when it cannot be read.
Handler Upload(std::size_t limit) {
  return [limit](Request& req, Response& res) {
    req.LimitBody(limit);
    auto body = req.ReadAllBody();
    if (!body) {
      TextError(res, body.error().Message(), body.error().Is(ErrBodyTooLarge) ? 413 : 400);
      return;
    }
    res.Write(fmt::format("got {}", body->size()));
  };
}

// Deferred requests waiting for a publish, and open event streams.
class Waiters {
 public:
  void Add(Deferred d) {
    base::MutexLock lock(mu_);
    deferred_.push_back(std::move(d));
  }
  void Add(std::shared_ptr<Stream> s) {
    base::MutexLock lock(mu_);
    streams_.push_back(std::move(s));
  }
  int Publish(std::string_view event) {
    std::vector<Deferred> deferred;
    std::vector<std::shared_ptr<Stream>> streams;
    {
      base::MutexLock lock(mu_);
      deferred.swap(deferred_);
      streams = streams_;
    }
    int n = 0;
    for (auto& d : deferred) n += d.Complete([&](Response& res) { res.Write(event); });
    for (auto& s : streams) n += s->Write(fmt::format("event: {}\ndata: 1\n\n", event));
    return n;
  }

 private:
  base::Mutex mu_;
  std::vector<Deferred> deferred_ QV_GUARDED_BY(mu_);
  std::vector<std::shared_ptr<Stream>> streams_ QV_GUARDED_BY(mu_);
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.Handle("GET /hello", [](Request&, Response& res) {
      res.Header().Set("Content-Type", "text/plain");
      res.Write("hello");
    });
    router_.Handle("POST /upload", Upload(100));
    router_.Handle("POST /multipart", [](Request& req, Response& res) {
      auto r = req.ParseMultipartForm(1 << 20);
      if (!r) {
        TextError(res, r.error().Message(), 400);
        return;
      }
      res.Write(std::string(req.PostFormValue("a")));
    });
    router_.Handle("GET /wait", [this](Request& req, Response& res) {
      waiting_++;
      bool ended = req.Context().WaitFor(std::chrono::seconds(10));
      if (ended) cancelled_++;
      res.Write("waited");
    });
    router_.Handle("GET /block", [this](Request&, Response& res) {
      base::MutexLock lock(block_mu_);
      blocked_++;
      while (!release_) block_cv_.wait(block_mu_);
      res.Write("released");
    });
    router_.Handle("GET /poll", [this](Request& req, Response& res) {
      res.Header().Set("Content-Type", "application/json");
      Deferred d = res.Defer();
      if (req.Query().Has("now")) {
        d.Complete([](Response& r) { r.Write("at once"); });
        return;
      }
      auto timeout = req.Query().Get("timeout");
      if (!timeout.empty()) {
        d.CompleteAfter(milliseconds(std::stoi(std::string(timeout))), [](Response& r) { r.Write("[]"); });
      }
      waiters_.Add(d);
    });
    router_.Handle("GET /events", [this](Request&, Response& res) {
      res.Header().Set("Content-Type", "text/event-stream");
      res.Header().Set("Cache-Control", "no-cache");
      auto s = res.StartStream({.MaxPending = 8});
      // Registered before the first line, so a client that has read it is
      // reached by the next publish.
      waiters_.Add(s);
      s->Write(": connected\n\n");
    });
    router_.Handle("GET /finite", [](Request&, Response& res) {
      auto s = res.StartStream();
      s->Write("one,");
      s->Write("two");
      s->Close();
    });
    router_.Handle("GET /inject", [](Request& req, Response& res) {
      res.Header().Set("X-Note", std::string(req.Query().Get("v")));
      res.Write("should not be sent");
    });
    router_.Handle("POST /count", [this](Request& req, Response& res) {
      counting_++;
      auto body = req.ReadAllBody();
      {
        base::MutexLock lock(block_mu_);
        count_error_ = body ? "" : body.error().Message();
      }
      counted_++;
      res.Write(body ? std::to_string(body->size()) : "failed");
    });
    router_.Handle("GET /shared", [this](Request&, Response& res) {
      res.Header().Set("Content-Type", "application/octet-stream");
      res.Write("dropped");
      res.WriteShared(shared_);
    });
    router_.Handle("GET /throw", [](Request&, Response&) { throw std::runtime_error("boom"); });
    Start({});
  }

  void TearDown() override {
    Release();
    server_.reset();
  }

  void Start(ServerOptions options) {
    server_.reset();
    options.Addr = "127.0.0.1:0";
    options.Handler = router_.AsHandler();
    options.Runtime = &runtime_;
    if (options.MaxHeaderBytes == (1u << 20)) options.MaxHeaderBytes = 4096;
    auto s = Server::Listen(std::move(options));
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
  }

  void Release() {
    base::MutexLock lock(block_mu_);
    release_ = true;
    block_cv_.notify_all();
  }

  std::string Get(const std::string& target) {
    RawClient c(server_->Port());
    c.Send("GET " + target + " HTTP/1.1\r\nHost: test\r\n\r\n");
    return c.ReadResponse();
  }

  std::shared_ptr<const std::string> shared_ = std::make_shared<const std::string>(std::string(300000, 's') + "end");
  Runtime runtime_{RuntimeOptions{.IOThreads = 2, .Workers = 4, .MaxQueued = 64}};
  Router router_;
  std::unique_ptr<Server> server_;
  Waiters waiters_;
  std::atomic<int> waiting_{0};
  std::atomic<int> counting_{0};  // /count handlers started
  std::atomic<int> counted_{0};   // and done
  std::atomic<int> cancelled_{0};
  base::Mutex block_mu_;
  std::condition_variable_any block_cv_;
  int blocked_ QV_GUARDED_BY(block_mu_) = 0;
  bool release_ QV_GUARDED_BY(block_mu_) = false;
  std::string count_error_ QV_GUARDED_BY(block_mu_);
};

TEST_F(ServerTest, ServesSeveralRequestsOnOneConnection) {
  RawClient c(server_->Port());
  ASSERT_TRUE(c.Connected());
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(c.Send("GET /hello HTTP/1.1\r\nHost: test\r\n\r\n"));
    std::string r = c.ReadResponse();
    EXPECT_EQ(Status(r), "HTTP/1.1 200 OK");
    EXPECT_NE(r.find("\r\nContent-Length: 5\r\n"), std::string::npos) << r;
    EXPECT_NE(r.find("\r\nDate: "), std::string::npos) << r;
    EXPECT_TRUE(r.ends_with("\r\n\r\nhello")) << r;
  }
  // Two requests in one write come back in order.
  ASSERT_TRUE(c.Send("GET /hello HTTP/1.1\r\nHost: test\r\n\r\nGET /nope HTTP/1.1\r\nHost: test\r\n\r\n"));
  EXPECT_EQ(Status(c.ReadResponse()), "HTTP/1.1 200 OK");
  EXPECT_EQ(Status(c.ReadResponse()), "HTTP/1.1 404 Not Found");
}

// A kept-alive connection reads the first bytes of its next request while it
// waits for it: a request that trickles in a byte at a time, a body sent in
// pieces and three requests in one packet all come back whole and in order,
// whether a worker or the I/O thread answers them.
TEST_F(ServerTest, TricklingAndPipelinedRequestsAreAnsweredInOrder) {
  const auto pause = [] { std::this_thread::sleep_for(milliseconds(2)); };
  for (bool on_io_thread : {false, true}) {
    SCOPED_TRACE(on_io_thread ? "inline" : "on a worker");
    ServerOptions options;
    if (on_io_thread) options.RunInline = [](const Request&) { return true; };
    Start(std::move(options));
    RawClient c(server_->Port());
    ASSERT_TRUE(c.Connected());
    for (int round = 0; round < 2; round++) {
      for (char ch : std::string_view("GET /hello HTTP/1.1\r\nHost: test\r\n\r\n")) {
        ASSERT_TRUE(c.Send(std::string_view(&ch, 1)));
        pause();
      }
      std::string r = c.ReadResponse();
      EXPECT_EQ(Status(r), "HTTP/1.1 200 OK") << r;
      EXPECT_TRUE(r.ends_with("\r\n\r\nhello")) << r;
    }
    for (std::string_view piece : {"POST /count HTTP/1.1\r\nHost: test\r\nContent-Length: 6\r\n\r\nab", "cd", "ef"}) {
      ASSERT_TRUE(c.Send(piece));
      pause();
    }
    EXPECT_TRUE(c.ReadResponse().ends_with("\r\n\r\n6"));
    ASSERT_TRUE(c.Send("GET /hello HTTP/1.1\r\nHost: test\r\n\r\nGET /nope HTTP/1.1\r\nHost: test\r\n\r\n"
                       "GET /shared HTTP/1.1\r\nHost: test\r\n\r\n"));
    EXPECT_TRUE(c.ReadResponse().ends_with("\r\n\r\nhello"));
    EXPECT_EQ(Status(c.ReadResponse()), "HTTP/1.1 404 Not Found");
    std::string shared = c.ReadResponse();
    EXPECT_EQ(Status(shared), "HTTP/1.1 200 OK");
    EXPECT_TRUE(shared.ends_with("\r\n\r\n" + *shared_)) << shared.size();
  }
}

TEST_F(ServerTest, HeadSendsLengthWithoutBody) {
  RawClient c(server_->Port());
  c.Send("HEAD /hello HTTP/1.1\r\nHost: test\r\n\r\nGET /hello HTTP/1.1\r\nHost: test\r\n\r\n");
  ASSERT_TRUE(c.ReadUntil("\r\n\r\nhello"));
  std::string head = c.Received().substr(0, c.Received().find("HTTP/1.1 200", 5));
  EXPECT_NE(head.find("Content-Length: 5\r\n"), std::string::npos) << head;
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
}

TEST_F(ServerTest, SharedBodyGoesOutWhole) {
  RawClient c(server_->Port());
  ASSERT_TRUE(c.Connected());
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(c.Send("GET /shared HTTP/1.1\r\nHost: test\r\n\r\n"));
    std::string r = c.ReadResponse();
    EXPECT_EQ(Status(r), "HTTP/1.1 200 OK");
    EXPECT_NE(r.find("\r\nContent-Length: 300003\r\n"), std::string::npos) << r.substr(0, 200);
    EXPECT_TRUE(r.ends_with("\r\n\r\n" + *shared_)) << r.size();
  }
  // HEAD announces the length and sends nothing of it.
  RawClient h(server_->Port());
  h.Send("HEAD /shared HTTP/1.1\r\nHost: test\r\n\r\nGET /hello HTTP/1.1\r\nHost: test\r\n\r\n");
  ASSERT_TRUE(h.ReadUntil("\r\n\r\nhello"));
  std::string head = h.Received().substr(0, h.Received().find("HTTP/1.1 200", 5));
  EXPECT_NE(head.find("Content-Length: 300003\r\n"), std::string::npos) << head;
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
  // No answer keeps the bytes once it has gone out.
  EXPECT_TRUE(base::testing::Eventually([&] { return shared_.use_count() == 1; }, "the answers let go of the body"));
}

TEST_F(ServerTest, HTTP10ClosesUnlessAskedToKeepAlive) {
  RawClient plain(server_->Port());
  plain.Send("GET /hello HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(plain.ClosedWithin(milliseconds(5000)));
  EXPECT_NE(plain.Received().find("Connection: close"), std::string::npos);
  RawClient kept(server_->Port());
  kept.Send("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  std::string r = kept.ReadResponse();
  EXPECT_NE(r.find("Connection: keep-alive"), std::string::npos) << r;
  kept.Send("GET /hello HTTP/1.0\r\n\r\n");
  EXPECT_EQ(Status(kept.ReadResponse()), "HTTP/1.1 200 OK");
}

TEST_F(ServerTest, BodyLimitAnswers413OnePastTheLimit) {
  const struct {
    std::string_view name;
    std::string request;
    std::string_view status;
    bool closes;
  } kCases[] = {
      {.name = "at the limit", .request = "POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'a'),
       .status = "HTTP/1.1 200 OK", .closes = false},
      {.name = "one past the limit",
       .request = "POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 101\r\n\r\n" + std::string(101, 'a'),
       .status = "HTTP/1.1 413 Request Entity Too Large", .closes = true},
      {.name = "chunked at the limit",
       .request = "POST /upload HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n32\r\n" + std::string(50, 'a') +
                  "\r\n32\r\n" + std::string(50, 'b') + "\r\n0\r\n\r\n",
       .status = "HTTP/1.1 200 OK", .closes = false},
      {.name = "chunked one past",
       .request = "POST /upload HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n65\r\n" + std::string(101, 'a') +
                  "\r\n0\r\n\r\n",
       .status = "HTTP/1.1 413 Request Entity Too Large", .closes = true},
      {.name = "much larger than the limit",
       .request = "POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 3000000\r\n\r\n" + std::string(3000000, 'a'),
       .status = "HTTP/1.1 413 Request Entity Too Large", .closes = true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RawClient client(server_->Port());
    std::thread sender([&] { client.Send(c.request); });
    std::string r = client.ReadResponse();
    EXPECT_EQ(Status(r), c.status) << r;
    if (c.closes) {
      EXPECT_NE(r.find("Connection: close"), std::string::npos) << r;
      EXPECT_NE(r.find("limit 100 bytes"), std::string::npos) << r;
      EXPECT_TRUE(client.ClosedWithin(milliseconds(5000)));
    }
    client.Close();
    sender.join();
  }
}

TEST_F(ServerTest, SendsContinueBeforeReadingTheBody) {
  RawClient c(server_->Port());
  c.Send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  ASSERT_TRUE(c.ReadUntil("HTTP/1.1 100 Continue\r\n\r\n"));
  c.Send("abcde");
  ASSERT_TRUE(c.ReadUntil("got 5"));

  // A body declared past the cap is refused before the client sends it.
  RawClient big(server_->Port());
  big.Send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 5000000\r\nExpect: 100-continue\r\n\r\n");
  std::string r = big.ReadResponse();
  EXPECT_EQ(Status(r), "HTTP/1.1 413 Request Entity Too Large") << r;
  EXPECT_EQ(r.find("100 Continue"), std::string::npos) << r;
  EXPECT_TRUE(big.ClosedWithin(milliseconds(5000)));
}

TEST_F(ServerTest, HostileInputGetsAnAnswerAndLeaksNoWorker) {
  const struct {
    std::string_view name;
    std::string request;
    std::string_view status;
  } kCases[] = {
      {.name = "garbage request line", .request = "HELLO\r\n\r\n", .status = "HTTP/1.1 400 Bad Request"},
      {.name = "binary junk", .request = std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + "\r\n\r\n",
       .status = "HTTP/1.1 400 Bad Request"},
      {.name = "invalid method characters", .request = "G(T / HTTP/1.1\r\nHost: t\r\n\r\n", .status = "HTTP/1.1 400 Bad Request"},
      {.name = "unknown method", .request = "FROB /hello HTTP/1.1\r\nHost: t\r\n\r\n", .status = "HTTP/1.1 405 Method Not Allowed"},
      {.name = "version 2.0", .request = "GET /hello HTTP/2.0\r\nHost: t\r\n\r\n", .status = "HTTP/1.1 400 Bad Request"},
      {.name = "version 1.2", .request = "GET /hello HTTP/1.2\r\nHost: t\r\n\r\n", .status = "HTTP/1.1 400 Bad Request"},
      {.name = "no version", .request = "GET /hello\r\nHost: t\r\n\r\n", .status = "HTTP/1.1 400 Bad Request"},
      {.name = "missing Host", .request = "GET /hello HTTP/1.1\r\n\r\n", .status = "HTTP/1.1 400 Bad Request"},
      {.name = "two Host headers", .request = "GET /hello HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
       .status = "HTTP/1.1 400 Bad Request"},
      {.name = "malformed Host", .request = "GET /hello HTTP/1.1\r\nHost: a b\r\n\r\n", .status = "HTTP/1.1 400 Bad Request"},
      {.name = "asterisk target", .request = "GET * HTTP/1.1\r\nHost: t\r\n\r\n", .status = "HTTP/1.1 400 Bad Request"},
      {.name = "bad escape in target", .request = "GET /hel%zzlo HTTP/1.1\r\nHost: t\r\n\r\n", .status = "HTTP/1.1 400 Bad Request"},
      {.name = "control character in header", .request = "GET /hello HTTP/1.1\r\nHost: t\r\nX: a\x01z\r\n\r\n",
       .status = "HTTP/1.1 400 Bad Request"},
      {.name = "header without colon", .request = "GET /hello HTTP/1.1\r\nHost: t\r\nBroken\r\n\r\n",
       .status = "HTTP/1.1 400 Bad Request"},
      {.name = "oversized header", .request = "GET /hello HTTP/1.1\r\nHost: t\r\nX: " + std::string(8000, 'h') + "\r\n\r\n",
       .status = "HTTP/1.1 431 Request Header Fields Too Large"},
      {.name = "oversized target", .request = "GET /" + std::string(8000, 'p') + " HTTP/1.1\r\nHost: t\r\n\r\n",
       .status = "HTTP/1.1 431 Request Header Fields Too Large"},
      {.name = "negative length", .request = "POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: -1\r\n\r\n",
       .status = "HTTP/1.1 400 Bad Request"},
      {.name = "two different lengths",
       .request = "POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       .status = "HTTP/1.1 400 Bad Request"},
      {.name = "length and chunked",
       .request = "POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       .status = "HTTP/1.1 400 Bad Request"},
      {.name = "unknown transfer coding", .request = "POST /upload HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n",
       .status = "HTTP/1.1 400 Bad Request"},
      {.name = "coding after chunked",
       .request = "POST /upload HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n",
       .status = "HTTP/1.1 400 Bad Request"},
      {.name = "broken chunk size",
       .request = "POST /upload HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
       .status = "HTTP/1.1 400 Bad Request"},
      {.name = "chunk longer than announced",
       .request = "POST /upload HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabcdef\r\n0\r\n\r\n",
       .status = "HTTP/1.1 400 Bad Request"},
      {.name = "truncated multipart",
       .request = "POST /multipart HTTP/1.1\r\nHost: t\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                  "Content-Length: 41\r\n\r\n--b\r\nContent-Disposition: form-data; name",
       .status = "HTTP/1.1 400 Bad Request"},
      {.name = "multipart without boundary",
       .request = "POST /multipart HTTP/1.1\r\nHost: t\r\nContent-Type: multipart/form-data\r\nContent-Length: 0\r\n\r\n",
       .status = "HTTP/1.1 400 Bad Request"},
      {.name = "handler throws", .request = "GET /throw HTTP/1.1\r\nHost: t\r\n\r\n", .status = "HTTP/1.1 500 Internal Server Error"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RawClient client(server_->Port());
    ASSERT_TRUE(client.Send(c.request));
    std::string r = client.ReadResponse(milliseconds(3000));
    EXPECT_EQ(Status(r), c.status) << r;
  }
  EXPECT_TRUE(base::testing::Eventually([&] { return runtime_.Stats().BusyWorkers == 0 && server_->Stats().Requests == 0; }, "every worker is free and no request is open"));
  EXPECT_EQ(Status(Get("/hello")), "HTTP/1.1 200 OK");
}

// Within a header budget of 1 MiB, one field name or value longer than the
// parser can hold in a field is still answered, not dropped.
TEST_F(ServerTest, OneHugeHeaderFieldIsAnswered) {
  Start(ServerOptions{.MaxHeaderBytes = 1u << 21});
  const struct {
    std::string_view name;
    std::string request, status;
  } kCases[] = {
      {.name = "value of 70,000 bytes", .request = "GET /hello HTTP/1.1\r\nHost: t\r\nX: " + std::string(70000, 'v') + "\r\n\r\n",
       .status = "HTTP/1.1 431 Request Header Fields Too Large"},
      {.name = "name of 70,000 bytes", .request = "GET /hello HTTP/1.1\r\nHost: t\r\n" + std::string(70000, 'n') + ": v\r\n\r\n",
       .status = "HTTP/1.1 431 Request Header Fields Too Large"},
      {.name = "value of 60,000 bytes", .request = "GET /hello HTTP/1.1\r\nHost: t\r\nX: " + std::string(60000, 'v') + "\r\n\r\n",
       .status = "HTTP/1.1 200 OK"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RawClient client(server_->Port());
    ASSERT_TRUE(client.Send(c.request));
    std::string r = client.ReadResponse(milliseconds(3000));
    EXPECT_EQ(Status(r), c.status) << r.substr(0, 200);
  }
  EXPECT_EQ(Status(Get("/hello")), "HTTP/1.1 200 OK");
}

TEST_F(ServerTest, TruncatedBodyFailsTheHandlersRead) {
  const struct {
    std::string_view name;
    std::size_t length, sent;
    bool handler_runs;  // the connection reads a short body before any worker does
  } kCases[] = {
      {.name = "short body", .length = 400, .sent = 60, .handler_runs = false},
      {.name = "long body", .length = 4u << 20, .sent = 1u << 20, .handler_runs = true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    int before = counted_;
    RawClient client(server_->Port());
    std::thread sender([&] {
      client.Send(fmt::format("POST /count HTTP/1.1\r\nHost: t\r\nContent-Length: {}\r\n\r\n", c.length) +
                  std::string(c.sent, 'a'));
    });
    if (c.handler_runs) {
      ASSERT_TRUE(base::testing::Eventually([&] { return counting_ == before + 1; }, "the handler has run"));
    } else {
      ASSERT_TRUE(base::testing::Eventually([&] { return server_->Stats().Requests == 1; }, "the server holds the request"));
    }
    sender.join();
    client.Close();
    EXPECT_TRUE(base::testing::Eventually([&] { return runtime_.Stats().BusyWorkers == 0 && server_->Stats().Requests == 0; }, "every worker is free and no request is open"));
    if (c.handler_runs) {
      ASSERT_EQ(counted_, before + 1);
      base::MutexLock lock(block_mu_);
      EXPECT_NE(count_error_.find("read request body"), std::string::npos) << count_error_;
    } else {
      EXPECT_EQ(counting_, before) << "no worker ran for a body that never came";
    }
  }
}

TEST_F(ServerTest, CutsSlowHeaderAtTheTimeout) {
  Start({.HeaderTimeout = milliseconds(300)});
  RawClient c(server_->Port());
  c.Send("GET /hello HTTP/1.1\r\nHost: t\r\n");  // the header never ends
  EXPECT_TRUE(c.ClosedWithin(milliseconds(10000)));
  EXPECT_EQ(c.Received(), "") << "the time-out closes without an answer";
  EXPECT_EQ(server_->Stats().Requests, 0);
}

TEST_F(ServerTest, ClosesIdleKeptAliveConnections) {
  Start({.IdleTimeout = milliseconds(300)});
  RawClient c(server_->Port());
  c.Send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(Status(c.ReadResponse()), "HTTP/1.1 200 OK");
  EXPECT_TRUE(c.ClosedWithin(milliseconds(10000)));
}

TEST_F(ServerTest, ClientThatGoesAwayCancelsTheContext) {
  RawClient c(server_->Port());
  c.Send("GET /wait HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(base::testing::Eventually([&] { return waiting_ == 1; }, "the handler waits"));
  c.Close();
  EXPECT_TRUE(base::testing::Eventually([&] { return cancelled_ == 1; }, "the handler sees the client go"));
}

TEST_F(ServerTest, LongPollsHoldNoWorker) {
  constexpr int kPolls = 40;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kPolls; i++) {
    clients.push_back(std::make_unique<RawClient>(server_->Port()));
    clients.back()->Send("GET /poll HTTP/1.1\r\nHost: t\r\n\r\n");
  }
  ASSERT_TRUE(base::testing::Eventually([&] { return server_->Stats().LongLived == kPolls; }, "every poll is long-lived"));
  EXPECT_EQ(runtime_.Stats().BusyWorkers, 0);
  // Ordinary requests still get through with four workers.
  EXPECT_EQ(Status(Get("/hello")), "HTTP/1.1 200 OK");
  EXPECT_EQ(waiters_.Publish("done"), kPolls);
  for (auto& c : clients) {
    std::string r = c->ReadResponse();
    EXPECT_EQ(Status(r), "HTTP/1.1 200 OK");
    EXPECT_TRUE(r.ends_with("\r\n\r\ndone")) << r;
    EXPECT_NE(r.find("Content-Type: application/json"), std::string::npos) << r;
  }
  // The connection carries the next request.
  clients[0]->Send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(Status(clients[0]->ReadResponse()), "HTTP/1.1 200 OK");
}

TEST_F(ServerTest, LongPollTimesOutWithItsOwnAnswer) {
  RawClient c(server_->Port());
  c.Send("GET /poll?timeout=200 HTTP/1.1\r\nHost: t\r\n\r\n");
  std::string r = c.ReadResponse();
  EXPECT_TRUE(r.ends_with("\r\n\r\n[]")) << "the time-out's own answer: " << r;
  // A completion after the timeout changes nothing.
  EXPECT_EQ(waiters_.Publish("late"), 0);
  // A handler may complete its deferred response before it returns.
  c.Send("GET /poll?now=1 HTTP/1.1\r\nHost: t\r\n\r\n");
  r = c.ReadResponse();
  EXPECT_TRUE(r.ends_with("\r\n\r\nat once")) << r;
}

TEST_F(ServerTest, StreamsEventsAsChunks) {
  RawClient a(server_->Port()), b(server_->Port());
  for (auto* c : {&a, &b}) c->Send("GET /events HTTP/1.1\r\nHost: t\r\n\r\n");
  for (auto* c : {&a, &b}) {
    ASSERT_TRUE(c->ReadUntil(": connected\n\n\r\n"));
    EXPECT_NE(c->Received().find("Transfer-Encoding: chunked"), std::string::npos);
    EXPECT_NE(c->Received().find("Content-Type: text/event-stream"), std::string::npos);
    EXPECT_EQ(c->Received().find("Content-Length"), std::string::npos);
  }
  EXPECT_EQ(waiters_.Publish("certificates"), 2);
  for (auto* c : {&a, &b}) EXPECT_TRUE(c->ReadUntil("event: certificates\ndata: 1\n\n\r\n"));
  a.Close();
  EXPECT_TRUE(base::testing::Eventually([&] { return server_->Stats().LongLived == 1; }, "the closed stream is gone"));
  EXPECT_EQ(waiters_.Publish("agents"), 1);
  EXPECT_TRUE(b.ReadUntil("event: agents\n"));
  // The handler's worker may still be on its way back after the first line.
  EXPECT_TRUE(base::testing::Eventually([&] { return runtime_.Stats().BusyWorkers == 0; },
                                        "the open stream holds no worker"));
}

TEST_F(ServerTest, ClosedStreamEndsTheBodyAndKeepsTheConnection) {
  RawClient c(server_->Port());
  c.Send("GET /finite HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(c.ReadUntil("4\r\none,\r\n3\r\ntwo\r\n0\r\n\r\n")) << c.Received();
  c.Send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_TRUE(c.ReadUntil("hello"));
}

TEST_F(ServerTest, ShutdownEndsLongPollsAndStreamsWithinTheDeadline) {
  std::vector<std::unique_ptr<RawClient>> clients;
  for (const char* target : {"/poll", "/poll", "/events", "/events"}) {
    clients.push_back(std::make_unique<RawClient>(server_->Port()));
    clients.back()->Send(fmt::format("GET {} HTTP/1.1\r\nHost: t\r\n\r\n", target));
  }
  RawClient idle(server_->Port());
  idle.Send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
  idle.ReadResponse();
  ASSERT_TRUE(base::testing::Eventually([&] { return server_->Stats().LongLived == 4; }, "four long-lived requests are open"));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  auto r = server_->Shutdown(ctx);
  EXPECT_TRUE(r) << "everything ended before the deadline: " << r.error().Message();
  for (auto& c : clients) EXPECT_TRUE(c->ClosedWithin(milliseconds(3000)));
  EXPECT_TRUE(idle.ClosedWithin(milliseconds(3000)));
  EXPECT_TRUE(clients[2]->Received().ends_with("0\r\n\r\n")) << "the stream ends cleanly";
  RawClient late(server_->Port());
  EXPECT_FALSE(late.Connected() && late.Send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n") && late.ReadUntil("hello"));
}

TEST_F(ServerTest, ShutdownLetsOrdinaryRequestsFinish) {
  RawClient c(server_->Port());
  c.Send("GET /block HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(base::testing::Eventually([&] {
    base::MutexLock lock(block_mu_);
    return blocked_ == 1;
  }, "the handler blocks"));
  const int port = server_->Port();
  std::thread releaser([&] {
    // Shutdown has begun once the listener refuses new connections.
    EXPECT_TRUE(base::testing::Eventually([&] { return !RawClient(port).Connected(); }, "the listener refuses new connections"));
    Release();
  });
  // Patient: the handler ends long before, and a loaded machine may pause.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::testing::kWaitLimit);
  EXPECT_TRUE(server_->Shutdown(ctx));
  releaser.join();
  // The answer is whole and the connection ends after it. Whether the answer
  // also says "Connection: close" depends on whether the connection's own
  // thread had seen the shutdown when the handler finished: the listener
  // closes on another thread.
  std::string r = c.ReadResponse();
  EXPECT_TRUE(r.ends_with("released")) << r;
  EXPECT_TRUE(c.ClosedWithin(milliseconds(3000)));
}

TEST_F(ServerTest, ShutdownPastTheDeadlineClosesWhatIsLeft) {
  RawClient c(server_->Port());
  c.Send("GET /wait HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(base::testing::Eventually([&] { return waiting_ == 1; }, "the handler waits"));
  RawClient blocked(server_->Port());
  blocked.Send("GET /block HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(base::testing::Eventually([&] {
    base::MutexLock lock(block_mu_);
    return blocked_ == 1;
  }, "the second handler blocks"));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), milliseconds(200));
  auto r = server_->Shutdown(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrDeadlineExceeded));
  EXPECT_TRUE(base::testing::Eventually([&] { return cancelled_ == 1; }, "the forced close cancels the request")) << "a forced close cancels the request";
  EXPECT_TRUE(c.ClosedWithin(milliseconds(3000)));
  EXPECT_TRUE(blocked.ClosedWithin(milliseconds(3000)));
}

TEST_F(ServerTest, RefusesLineBreaksInHeaderValues) {
  std::string r = Get("/inject?v=a%0d%0aSet-Cookie:%20evil=1");
  EXPECT_EQ(Status(r), "HTTP/1.1 500 Internal Server Error") << r;
  EXPECT_EQ(r.find("evil"), std::string::npos) << r;
  EXPECT_EQ(r.find("should not be sent"), std::string::npos) << r;
  EXPECT_EQ(Status(Get("/inject?v=fine")), "HTTP/1.1 200 OK");
}

TEST_F(ServerTest, BusyWorkersGive503) {
  Runtime small(RuntimeOptions{.IOThreads = 1, .Workers = 1, .MaxQueued = 1});
  auto s = Server::Listen({.Addr = "127.0.0.1:0", .Handler = router_.AsHandler(), .Runtime = &small});
  ASSERT_TRUE(s);
  RawClient first((*s)->Port()), queued((*s)->Port()), refused((*s)->Port());
  first.Send("GET /block HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(base::testing::Eventually([&] {
    base::MutexLock lock(block_mu_);
    return blocked_ == 1;
  }, "the first request blocks its worker"));
  queued.Send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(base::testing::Eventually([&] { return small.Stats().QueuedRequests == 1; }, "the second request is queued"));
  refused.Send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(Status(refused.ReadResponse()), "HTTP/1.1 503 Service Unavailable");
  Release();
  EXPECT_TRUE(first.ReadUntil("released"));
  EXPECT_TRUE(queued.ReadUntil("hello"));
  s->reset();
}

// Requests the listener runs inline are answered on the I/O thread while the
// one worker is held: plain and pipelined ones, one with its body read whole,
// a deferred answer and a stream. One whose body is still on its way waits for
// a worker like any other: its handler's reads would wait for the client.
TEST_F(ServerTest, InlineRequestsNeedNoWorker) {
  Runtime small(RuntimeOptions{.IOThreads = 1, .Workers = 1, .MaxQueued = 4});
  auto s = Server::Listen({.Addr = "127.0.0.1:0",
                           .Handler = router_.AsHandler(),
                           .RunInline = [](const Request& req) { return req.Path() != "/block"; },
                           .Runtime = &small});
  ASSERT_TRUE(s);
  RawClient holder((*s)->Port());
  holder.Send("GET /block HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(base::testing::Eventually([&] {
    base::MutexLock lock(block_mu_);
    return blocked_ == 1;
  }, "the request holds the one worker"));

  RawClient c((*s)->Port());
  c.Send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\nGET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
  for (int i = 0; i < 2; i++) {
    std::string r = c.ReadResponse();
    EXPECT_EQ(Status(r), "HTTP/1.1 200 OK") << r;
    EXPECT_TRUE(r.ends_with("\r\n\r\nhello")) << r;
  }
  c.Send("POST /count HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nabcde");
  EXPECT_TRUE(c.ReadResponse().ends_with("\r\n\r\n5"));

  RawClient poll((*s)->Port()), events((*s)->Port());
  poll.Send("GET /poll HTTP/1.1\r\nHost: t\r\n\r\n");
  events.Send("GET /events HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(events.ReadUntil(": connected\n\n\r\n"));
  ASSERT_TRUE(base::testing::Eventually([&] { return (*s)->Stats().LongLived == 2; }, "the poll and the stream wait"));
  EXPECT_EQ(waiters_.Publish("inline"), 2);
  EXPECT_TRUE(poll.ReadResponse().ends_with("\r\n\r\ninline"));
  EXPECT_TRUE(events.ReadUntil("event: inline\n"));

  RawClient upload((*s)->Port());
  upload.Send("POST /count HTTP/1.1\r\nHost: t\r\nContent-Length: 400000\r\n\r\n" + std::string(300000, 'x'));
  ASSERT_TRUE(base::testing::Eventually([&] { return small.Stats().QueuedRequests == 1; }, "the upload waits for a worker"));
  Release();
  EXPECT_TRUE(holder.ReadUntil("released"));
  upload.Send(std::string(100000, 'x'));
  EXPECT_TRUE(upload.ReadResponse().ends_with("\r\n\r\n400000"));
  s->reset();
}

// A long poll's time-out is due when it fires: it must neither wait behind
// requests queued for the workers nor be refused because they fill the queue.
TEST_F(ServerTest, LongPollTimeoutGoesAheadOfQueuedRequests) {
  Runtime small(RuntimeOptions{.IOThreads = 1, .Workers = 1, .MaxQueued = 1});
  base::Mutex mu;
  std::vector<std::string> order;  // under mu
  std::atomic<bool> at_gate{false}, gate_open{false};
  Router r;
  r.Handle("GET /poll", [&](Request&, Response& res) {
    Deferred d = res.Defer();
    at_gate = true;
    if (!base::testing::Eventually([&] { return gate_open.load(); }, "the test opens the gate")) return;
    d.CompleteAfter(milliseconds(1), [&](Response& w) {
      base::MutexLock lock(mu);
      order.push_back("time-out");
      w.Write("[]");
    });
    // The one worker stays here until the time-out's completion waits
    // beside the queued request.
    (void)base::testing::Eventually([&] { return small.Stats().QueuedRequests == 2; }, "the time-out is queued");
  });
  r.Handle("GET /note", [&](Request&, Response& res) {
    base::MutexLock lock(mu);
    order.push_back("request");
    res.Write("noted");
  });
  auto s = Server::Listen({.Addr = "127.0.0.1:0", .Handler = r.AsHandler(), .Runtime = &small});
  ASSERT_TRUE(s);
  RawClient poll((*s)->Port()), queued((*s)->Port());
  poll.Send("GET /poll HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(base::testing::Eventually([&] { return at_gate.load(); }, "the poll's handler holds the one worker"));
  queued.Send("GET /note HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(base::testing::Eventually([&] { return small.Stats().QueuedRequests == 1; }, "the request fills the queue"));
  gate_open = true;
  EXPECT_TRUE(poll.ReadResponse().ends_with("\r\n\r\n[]"));
  EXPECT_TRUE(queued.ReadUntil("noted"));
  {
    base::MutexLock lock(mu);
    EXPECT_EQ(order, (std::vector<std::string>{"time-out", "request"}));
  }
  s->reset();
}

TEST_F(ServerTest, ChunkedFramingCannotGrowTheReadBuffer) {
  const std::string head = "POST /upload HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  const struct {
    std::string_view name;
    std::string request;
  } kCases[] = {
      {.name = "chunk extension without end", .request = head + "1;" + std::string(1u << 20, 'x')},
      {.name = "long chunk extension", .request = head + "1;" + std::string(8000, 'x') + "\r\na\r\n0\r\n\r\n"},
      {.name = "trailer without end", .request = head + "1\r\na\r\n0\r\nX-Trailer: " + std::string(1u << 20, 't')},
      {.name = "chunk size line without end", .request = head + std::string(1u << 20, '0')},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RawClient client(server_->Port());
    std::thread sender([&] { client.Send(c.request); });
    std::string r = client.ReadResponse(milliseconds(5000));
    EXPECT_EQ(Status(r), "HTTP/1.1 400 Bad Request") << r.substr(0, 200);
    EXPECT_TRUE(client.ClosedWithin(milliseconds(5000)));
    client.Close();
    sender.join();
  }
  EXPECT_TRUE(base::testing::Eventually([&] { return runtime_.Stats().BusyWorkers == 0 && server_->Stats().Requests == 0; }, "every worker is free and no request is open"));
}

TEST_F(ServerTest, SlowBodiesHoldNoWorker) {
  Runtime small(RuntimeOptions{.IOThreads = 1, .Workers = 2, .MaxQueued = 8});
  auto s = Server::Listen({.Addr = "127.0.0.1:0", .Handler = router_.AsHandler(), .Runtime = &small});
  ASSERT_TRUE(s);
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 2; i++) {
    slow.push_back(std::make_unique<RawClient>((*s)->Port()));
    slow.back()->Send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\na");
  }
  ASSERT_TRUE(base::testing::Eventually([&] { return (*s)->Stats().Requests == 2; }, "both uploads are open"));
  RawClient quick((*s)->Port());
  quick.Send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(Status(quick.ReadResponse()), "HTTP/1.1 200 OK") << "a worker is free while two bodies trickle in";
  EXPECT_TRUE(base::testing::Eventually([&] { return small.Stats().BusyWorkers == 0; }, "every worker is free"));
  for (auto& c : slow) {
    c->Send("bcdefghij");
    EXPECT_TRUE(c->ReadUntil("got 10"));
  }
  s->reset();
}

TEST_F(ServerTest, SlowBodyMeetsOneDeadline) {
  // Every byte comes well within the read timeout; the body as a whole does not.
  Start({.BodyReadTimeout = std::chrono::seconds(30), .BodyTimeout = milliseconds(300)});
  RawClient c(server_->Port());
  ASSERT_TRUE(c.Send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n"));
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    for (int i = 0; i < 999 && !stop; i++) {
      if (!c.Send("a")) return;
      std::this_thread::sleep_for(milliseconds(10));  // the slow client's pace
    }
  });
  std::string r = c.ReadResponse(milliseconds(15000));
  stop = true;
  trickle.join();
  EXPECT_EQ(Status(r), "HTTP/1.1 408 Request Timeout") << r;
  EXPECT_TRUE(c.ClosedWithin(milliseconds(5000)));
  EXPECT_TRUE(base::testing::Eventually([&] { return server_->Stats().Requests == 0; }, "no request is open"));
}

TEST_F(ServerTest, RefusesConnectionsPastTheCaps) {
  Start({.MaxConnections = 3, .MaxConnectionsPerClient = 2});
  const int port = server_->Port();
  auto served = [](RawClient& c) {
    c.Send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
    return Status(c.ReadResponse()) == "HTTP/1.1 200 OK";
  };
  RawClient a1(port, "127.0.0.1"), a2(port, "127.0.0.1");
  EXPECT_TRUE(served(a1));
  EXPECT_TRUE(served(a2));
  RawClient a3(port, "127.0.0.1");
  std::string r = a3.ReadResponse();
  EXPECT_EQ(Status(r), "HTTP/1.1 503 Service Unavailable") << r;
  EXPECT_NE(r.find("too many connections from one address"), std::string::npos) << r;
  EXPECT_TRUE(a3.ClosedWithin(milliseconds(5000)));

  RawClient b1(port, "127.0.0.2");
  EXPECT_TRUE(served(b1)) << "another address has room";
  RawClient c1(port, "127.0.0.3");
  r = c1.ReadResponse();
  EXPECT_EQ(Status(r), "HTTP/1.1 503 Service Unavailable") << r;
  EXPECT_NE(r.find("too many connections"), std::string::npos) << r;
  EXPECT_EQ(r.find("from one address"), std::string::npos) << r;

  a1.Close();
  ASSERT_TRUE(base::testing::Eventually([&] { return server_->Stats().Connections == 2; }, "the closed connection is gone"));
  RawClient c2(port, "127.0.0.3");
  EXPECT_TRUE(served(c2)) << "a closed connection frees its place";
}

// Connections that arrive together reach several lanes' accept loops at
// once: every one is answered, and no more than the cap are served.
TEST_F(ServerTest, ConnectionsArrivingTogetherStayWithinTheCap) {
  Runtime wide(RuntimeOptions{.IOThreads = 4, .Workers = 2, .MaxQueued = 64});
  auto s = Server::Listen({.Addr = "127.0.0.1:0", .Handler = router_.AsHandler(), .MaxConnections = 4,
                           .MaxConnectionsPerClient = 0, .Runtime = &wide});
  ASSERT_TRUE(s);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 40; i++) clients.push_back(std::make_unique<RawClient>((*s)->Port()));
  for (auto& c : clients) c->Send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
  int served = 0, refused = 0;
  for (auto& c : clients) {
    std::string status = Status(c->ReadResponse());
    served += status == "HTTP/1.1 200 OK";
    refused += status == "HTTP/1.1 503 Service Unavailable";
  }
  EXPECT_EQ(served, 4);
  EXPECT_EQ(refused, 36);
  clients.clear();
  s->reset();
}

// Connections the server closed first (an answer with Connection: close,
// a stop) wait out their close on the server's port; a server started
// after it must still bind that port, whichever lane served them.
TEST_F(ServerTest, AServerAfterOneThatClosedItsConnectionsBindsTheSamePort) {
  Runtime wide(RuntimeOptions{.IOThreads = 4, .Workers = 2, .MaxQueued = 64});
  auto s = Server::Listen({.Addr = "127.0.0.1:0", .Handler = router_.AsHandler(), .Runtime = &wide});
  ASSERT_TRUE(s);
  const int port = (*s)->Port();
  for (int i = 0; i < 16; i++) {
    RawClient c(port);
    c.Send("GET /hello HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(Status(c.ReadResponse()), "HTTP/1.1 200 OK");
    EXPECT_TRUE(c.ClosedWithin(milliseconds(5000))) << "the server closes first";
  }
  s->reset();
  auto again = Server::Listen(
      {.Addr = "127.0.0.1:" + std::to_string(port), .Handler = router_.AsHandler(), .Runtime = &wide});
  ASSERT_TRUE(again) << again.error().Message();
  RawClient c(port);
  c.Send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(Status(c.ReadResponse()), "HTTP/1.1 200 OK");
  c.Close();
  again->reset();
}

// Refusals are written once per address and minute, each line with the
// number of refusals it stands for.
TEST_F(ServerTest, RefusalsAreLoggedOncePerAddressAndMinute) {
  base::FakeClock clock(base::Time{} + std::chrono::hours(1000));
  auto lines = std::make_shared<logging::LineBuffer>();
  Start({.MaxConnectionsPerClient = 1, .Logger = logging::New("debug", "text", lines), .Clock = &clock});
  const int port = server_->Port();
  RawClient held(port, "127.0.0.1");
  held.Send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_EQ(Status(held.ReadResponse()), "HTTP/1.1 200 OK");
  const auto refuse = [&](const char* from) {
    RawClient c(port, from);
    EXPECT_EQ(Status(c.ReadResponse()), "HTTP/1.1 503 Service Unavailable");
  };
  const auto refusals = [&] {
    std::vector<std::string> out;
    for (const auto& line : lines->Lines()) {
      if (line.find("refused a connection") != std::string::npos) out.push_back(line.substr(line.find("client=")));
    }
    return out;
  };
  for (int i = 0; i < 3; i++) refuse("127.0.0.1");
  clock.Advance(std::chrono::seconds(59));
  refuse("127.0.0.1");
  EXPECT_EQ(refusals().size(), 1u) << "one line within the minute";
  clock.Advance(std::chrono::seconds(1));
  refuse("127.0.0.1");
  auto got = refusals();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].find("count=1"), std::string::npos) << got[0];
  EXPECT_NE(got[1].find("count=4"), std::string::npos) << got[1] << ": the three left unlogged and this one";
}

// Behind one address (one NAT) every client with a verified certificate
// has room of its own; clients without one share the address's.
TEST_F(ServerTest, VerifiedClientsCountByCertificateNotByAddress) {
  auto dir = base::TempDir::Make("httpd-per-client");
  ASSERT_TRUE(dir);
  auto pki = TestPKI::Make(dir->Path());
  ASSERT_TRUE(pki) << pki.error().Message();
  auto cert = Certificate::LoadFiles(pki->ServerCertA, pki->ServerKeyA);
  ASSERT_TRUE(cert) << cert.error().Message();
  auto ca = base::ReadFile(pki->CACert);
  ASSERT_TRUE(ca);
  std::shared_ptr<const Certificate> served = *cert;
  Start({.TLS = TLSOptions{.GetCertificate = [served] { return served; }, .ClientCAPEM = *ca},
         .MaxConnectionsPerClient = 2});
  const int port = server_->Port();

  // A TLS connection kept open, with or without the client certificate.
  struct Conn {
    std::unique_ptr<RawClient> tcp;
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    ~Conn() {
      if (ssl != nullptr) SSL_free(ssl);
      if (ctx != nullptr) SSL_CTX_free(ctx);
    }
  };
  const auto open = [&](bool with_cert) {
    auto c = std::make_unique<Conn>();
    c->tcp = std::make_unique<RawClient>(port, "127.0.0.1");
    c->ctx = SSL_CTX_new(TLS_client_method());
    if (with_cert) {
      SSL_CTX_use_certificate_chain_file(c->ctx, pki->ClientCert.c_str());
      SSL_CTX_use_PrivateKey_file(c->ctx, pki->ClientKey.c_str(), SSL_FILETYPE_PEM);
    }
    c->ssl = SSL_new(c->ctx);
    SSL_set_fd(c->ssl, c->tcp->FD());
    return c;
  };
  // Whether the connection is served a request.
  const auto served_on = [](Conn& c) {
    if (SSL_connect(c.ssl) != 1) {
      ERR_clear_error();
      return false;
    }
    const std::string_view req = "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n";
    std::size_t n = 0;
    if (SSL_write_ex(c.ssl, req.data(), req.size(), &n) != 1) {
      ERR_clear_error();
      return false;
    }
    char buf[512];
    std::size_t got = 0;
    bool ok = SSL_read_ex(c.ssl, buf, sizeof buf, &got) == 1 &&
              std::string_view(buf, got).starts_with("HTTP/1.1 200 OK");
    ERR_clear_error();
    return ok;
  };

  std::vector<std::unique_ptr<Conn>> agents;
  for (int i = 0; i < 2; i++) {
    agents.push_back(open(true));
    EXPECT_TRUE(served_on(*agents.back())) << "agent connection " << i;
  }
  auto third_agent = open(true);
  EXPECT_FALSE(served_on(*third_agent)) << "the certificate's cap holds";
  ASSERT_TRUE(base::testing::Eventually([&] { return server_->Stats().Connections == 2; }, "the third is closed"));
  std::vector<std::unique_ptr<Conn>> anonymous;
  for (int i = 0; i < 2; i++) {
    anonymous.push_back(open(false));
    EXPECT_TRUE(served_on(*anonymous.back())) << "the address still has room for connection " << i;
  }
  auto third_anonymous = open(false);
  EXPECT_FALSE(served_on(*third_anonymous)) << "the address's own cap holds";
}

// A client that resets its connection before it reads the answer: the
// server's write to it must fail, not raise SIGPIPE.
TEST_F(ServerTest, ResetTLSClientsDoNotRaiseSigpipe) {
  auto dir = base::TempDir::Make("httpd-sigpipe");
  ASSERT_TRUE(dir);
  auto pki = TestPKI::Make(dir->Path());
  ASSERT_TRUE(pki) << pki.error().Message();
  auto cert = Certificate::LoadFiles(pki->ServerCertA, pki->ServerKeyA);
  ASSERT_TRUE(cert) << cert.error().Message();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // The test runner ignores SIGPIPE; a server process need not.
        std::signal(SIGPIPE, SIG_DFL);
        std::shared_ptr<const Certificate> c = *cert;
        Start({.TLS = TLSOptions{.GetCertificate = [c] { return c; }}});
        constexpr int kClients = 8;
        for (int i = 0; i < kClients; i++) {
          bool arrived = false;
          TLSRequestThenReset(server_->Port(), "GET /wait HTTP/1.1\r\nHost: t\r\n\r\n",
                              [&] {
                                return arrived = static_cast<bool>(
                                           base::testing::Eventually([&] { return waiting_ == i + 1; }, "the handler waits"));
                              });
          if (!arrived) std::_Exit(2);
          // The handler sees the client go away, then answers it.
          if (!base::testing::Eventually([&] { return cancelled_ == i + 1; }, "the handler sees the client go")) std::_Exit(3);
        }
        if (!base::testing::Eventually([&] { return server_->Stats().Requests == 0 && server_->Stats().Connections == 0; }, "no request or connection is open")) {
          std::_Exit(4);
        }
        server_.reset();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Requests that arrive together as records of their own are all served, in
// order, whether a worker or the I/O thread answers them: the records a
// read took beyond the first wait inside the connection's SSL object.
TEST_F(ServerTest, TLSRequestsArrivingTogetherAreServedInOrder) {
  const TestPKI& pki = TestPKI::Shared();
  auto cert = Certificate::LoadFiles(pki.ServerCertA, pki.ServerKeyA);
  ASSERT_TRUE(cert) << cert.error().Message();
  std::shared_ptr<const Certificate> c = *cert;
  for (bool run_inline : {false, true}) {
    SCOPED_TRACE(run_inline ? "inline" : "on a worker");
    ServerOptions o{.TLS = TLSOptions{.GetCertificate = [c] { return c; }}};
    if (run_inline) o.RunInline = [](const Request&) { return true; };
    Start(std::move(o));
    RawClient tcp(server_->Port());
    timeval limit{.tv_sec = 5, .tv_usec = 0};
    ::setsockopt(tcp.FD(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, tcp.FD());
    ASSERT_EQ(SSL_connect(ssl), 1);
    std::string got;
    auto read_until = [&](std::string_view marker) {
      char buf[4096];
      std::size_t n = 0;
      while (got.find(marker) == std::string::npos && SSL_read_ex(ssl, buf, sizeof buf, &n) == 1) got.append(buf, n);
      return got.find(marker) != std::string::npos;
    };
    for (std::string_view req : {"GET /hello HTTP/1.1\r\nHost: t\r\n\r\n", "GET /nope HTTP/1.1\r\nHost: t\r\n\r\n",
                                 "GET /hello?again HTTP/1.1\r\nHost: t\r\n\r\n"}) {
      std::size_t n = 0;
      ASSERT_EQ(SSL_write_ex(ssl, req.data(), req.size(), &n), 1);
    }
    EXPECT_TRUE(read_until("\r\n\r\nhello")) << got;
    EXPECT_TRUE(read_until("404 Not Found")) << got;
    got.erase(0, got.find("404 Not Found"));
    EXPECT_TRUE(read_until("\r\n\r\nhello")) << got;
    // The connection carries the next request.
    std::string_view next = "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n";
    std::size_t n = 0;
    got.clear();
    ASSERT_EQ(SSL_write_ex(ssl, next.data(), next.size(), &n), 1);
    EXPECT_TRUE(read_until("\r\n\r\nhello")) << got;
    ERR_clear_error();
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
}

// The request and the client's close_notify in one segment: the server
// reads both into the TLS object at once, and still notices the close.
TEST_F(ServerTest, CloseNotifySentWithTheRequestCancelsIt) {
  const TestPKI& pki = TestPKI::Shared();
  auto cert = Certificate::LoadFiles(pki.ServerCertA, pki.ServerKeyA);
  ASSERT_TRUE(cert) << cert.error().Message();
  std::shared_ptr<const Certificate> c = *cert;
  Start(ServerOptions{.TLS = TLSOptions{.GetCertificate = [c] { return c; }}});
  RawClient tcp(server_->Port());
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, tcp.FD());
  ASSERT_EQ(SSL_connect(ssl), 1);
  // From here the client's records gather in memory and leave together.
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set0_wbio(ssl, out);
  std::string_view req = "GET /wait HTTP/1.1\r\nHost: t\r\n\r\n";
  std::size_t n = 0;
  ASSERT_EQ(SSL_write_ex(ssl, req.data(), req.size(), &n), 1);
  SSL_shutdown(ssl);
  char* data = nullptr;
  long size = BIO_get_mem_data(out, &data);
  ASSERT_GT(size, 0);
  ASSERT_EQ(::send(tcp.FD(), data, static_cast<std::size_t>(size), 0), size);
  EXPECT_TRUE(base::testing::Eventually([&] { return cancelled_ > 0; }, "the handler's context is cancelled"));
  EXPECT_EQ(waiting_, 1);
  ERR_clear_error();
  SSL_free(ssl);
  SSL_CTX_free(ctx);
}

// A download to a client that reads as fast as the server writes: every
// write finishes at once, and a write that finished at once must not run
// the next one inside itself, or a large body nests one frame per write.
TEST_F(ServerTest, LargeTLSBodyToAFastReader) {
  constexpr std::size_t kBody = 96u << 20;
  router_.Handle("GET /large", [](Request&, Response& res) { res.Write(std::string(kBody, 'x')); });
  const TestPKI& pki = TestPKI::Shared();
  auto cert = Certificate::LoadFiles(pki.ServerCertA, pki.ServerKeyA);
  ASSERT_TRUE(cert) << cert.error().Message();
  std::shared_ptr<const Certificate> c = *cert;
  Start(ServerOptions{.TLS = TLSOptions{.GetCertificate = [c] { return c; }}});
  RawClient tcp(server_->Port());
  int big = 32 << 20;
  ::setsockopt(tcp.FD(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  timeval limit{.tv_sec = 60, .tv_usec = 0};
  ::setsockopt(tcp.FD(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, tcp.FD());
  ASSERT_EQ(SSL_connect(ssl), 1);
  std::string_view req = "GET /large HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
  std::size_t n = 0;
  ASSERT_EQ(SSL_write_ex(ssl, req.data(), req.size(), &n), 1);
  std::vector<char> buf(1 << 20);
  std::size_t total = 0;
  std::string head;
  while (SSL_read_ex(ssl, buf.data(), buf.size(), &n) == 1) {
    if (head.size() < 4096) head.append(buf.data(), std::min<std::size_t>(n, 4096));
    total += n;
  }
  ERR_clear_error();
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head.substr(0, 200);
  std::size_t header_end = head.find("\r\n\r\n");
  ASSERT_NE(header_end, std::string::npos);
  EXPECT_EQ(total - header_end - 4, kBody);
}

// Sessions are resumable by default. With resumption off a listener hands
// out no TLS 1.3 ticket and no resumable TLS 1.2 session, and a client that
// keeps its sessions is served after a full handshake each time.
TEST_F(ServerTest, ResumptionCanBeTurnedOff) {
  auto dir = base::TempDir::Make("httpd-resume");
  ASSERT_TRUE(dir);
  auto pki = TestPKI::Make(dir->Path());
  ASSERT_TRUE(pki) << pki.error().Message();
  auto cert = Certificate::LoadFiles(pki->ServerCertA, pki->ServerKeyA);
  ASSERT_TRUE(cert) << cert.error().Message();
  auto ca = base::ReadFile(pki->CACert);
  ASSERT_TRUE(ca);
  const struct {
    std::string_view name;
    bool resumption;
    int version;
  } kCases[] = {
      {.name = "TLS 1.3, resumable", .resumption = true, .version = TLS1_3_VERSION},
      {.name = "TLS 1.2, resumable", .resumption = true, .version = TLS1_2_VERSION},
      {.name = "TLS 1.3, not resumable", .resumption = false, .version = TLS1_3_VERSION},
      {.name = "TLS 1.2, not resumable", .resumption = false, .version = TLS1_2_VERSION},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<const Certificate> served = *cert;
    Start({.TLS = TLSOptions{.GetCertificate = [served] { return served; }, .ClientCAPEM = *ca,
                             .Resumption = c.resumption}});
    auto seen = ProbeResumption({.Port = server_->Port(), .Version = c.version, .ClientCert = pki->ClientCert,
                                 .ClientKey = pki->ClientKey, .Path = "/hello"});
    ASSERT_TRUE(seen) << seen.error().Message();
    EXPECT_EQ(seen->FirstStatus, "HTTP/1.1 200 OK");
    EXPECT_EQ(seen->SecondStatus, "HTTP/1.1 200 OK");
    if (c.resumption) {
      EXPECT_GT(seen->Sessions, 0);
      EXPECT_TRUE(seen->Resumed);
    } else {
      EXPECT_EQ(seen->Sessions, 0);
      EXPECT_FALSE(seen->Resumed);
    }
  }
}

// Closes connections while workers send their answers straight to the
// socket; run under ThreadSanitizer this shows that a send never meets a
// closed (or reused) descriptor and that a finished handler reads nothing of
// a connection that may be gone.
TEST_F(ServerTest, ForcedCloseWhileWorkersSend) {
  constexpr int kRounds = 20, kClients = 8, kRequests = 200;
  for (int round = 0; round < kRounds; round++) {
    SCOPED_TRACE(round);
    Start({});
    const int port = server_->Port();
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; i++) {
      clients.emplace_back([&, port] {
        RawClient c(port);
        for (int n = 0; n < kRequests; n++) {
          if (!c.Send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n")) return;
          std::string r = c.ReadResponse(milliseconds(5000));
          if (!r.ends_with("\r\n\r\nhello")) return;  // closed, perhaps in the middle of an answer
          EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\n")) << r;
          answered++;
        }
      });
    }
    ASSERT_TRUE(base::testing::Eventually([&] { return answered >= kClients; }, "every client has its answer"));
    server_->Close();
    for (auto& t : clients) t.join();
    server_.reset();
  }
}

TEST(ServerListenTest, ReportsAddressInUse) {
  auto first = Server::Listen({.Addr = "127.0.0.1:0", .Handler = [](Request&, Response&) {}});
  ASSERT_TRUE(first);
  auto second = Server::Listen({.Addr = (*first)->Addr(), .Handler = [](Request&, Response&) {}});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "listen tcp " + (*first)->Addr() + ": address already in use");
  auto bad = Server::Listen({.Addr = "127.0.0.1", .Handler = [](Request&, Response&) {}});
  EXPECT_FALSE(bad);
  // A port is digits only; 0 and an empty port ask for any free one.
  for (std::string_view addr : {"127.0.0.1:+0", "127.0.0.1:-0", "127.0.0.1:65536", "127.0.0.1: 0"}) {
    SCOPED_TRACE(addr);
    auto refused = Server::Listen({.Addr = std::string(addr), .Handler = [](Request&, Response&) {}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), "listen tcp " + std::string(addr) + ": invalid port");
  }
  auto any = Server::Listen({.Addr = "127.0.0.1:", .Handler = [](Request&, Response&) {}});
  EXPECT_TRUE(any);
}

}  // namespace
}  // namespace quorvane::httpd
