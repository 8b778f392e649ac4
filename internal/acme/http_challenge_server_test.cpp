#include "acme/http_challenge_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "httpd/exchange_testing.h"
#include "peers/http_client.h"
#include "peers/peer.h"

namespace quorvane::acme {
namespace {

const base::Context& Bg() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

// Whether something accepts connections on 127.0.0.1:port right now.
bool Listening(int port) { return peers::WaitTCP(port, std::chrono::milliseconds(0)); }

// Holds 127.0.0.1:port so nobody else can bind it.
class PortBlocker {
 public:
  explicit PortBlocker(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(fd_, 1);
  }
  ~PortBlocker() { ::close(fd_); }

 private:
  int fd_;
};

class HTTPChallengeServerTest : public ::testing::Test {
 protected:
  Result<peers::TestResponse> Get(const std::string& token) {
    return peers::Fetch({.URL = "http://127.0.0.1:" + std::to_string(port_) + "/.well-known/acme-challenge/" + token});
  }
  int port_ = peers::FreePort();
  HTTPChallengeServer srv_{"127.0.0.1", std::to_string(port_)};
};

TEST_F(HTTPChallengeServerTest, PortIsHeldOnlyWhileChallengesAreOpen) {
  EXPECT_FALSE(Listening(port_));
  ASSERT_TRUE(srv_.Present(Bg(), "a.example.test", "tok1", "tok1.thumb"));
  ASSERT_TRUE(srv_.Present(Bg(), "b.example.test", "tok2", "tok2.thumb"));
  auto r = Get("tok1");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Status, 200);
  EXPECT_EQ(r->Body, "tok1.thumb");

  // The first order ends; the other's challenge is still answered.
  ASSERT_TRUE(srv_.CleanUp(Bg(), "a.example.test", "tok1", "tok1.thumb"));
  EXPECT_EQ(Get("tok1")->Status, 404);
  EXPECT_EQ(Get("tok2")->Body, "tok2.thumb");

  ASSERT_TRUE(srv_.CleanUp(Bg(), "b.example.test", "tok2", "tok2.thumb"));
  EXPECT_FALSE(Listening(port_));
  { PortBlocker free_again(port_); }

  // A later order opens it again.
  ASSERT_TRUE(srv_.Present(Bg(), "c.example.test", "tok3", "tok3.thumb"));
  EXPECT_EQ(Get("tok3")->Body, "tok3.thumb");
  ASSERT_TRUE(srv_.CleanUp(Bg(), "c.example.test", "tok3", ""));
  EXPECT_FALSE(Listening(port_));
}

TEST_F(HTTPChallengeServerTest, AnswersOnlyGETForKnownTokens) {
  ASSERT_TRUE(srv_.Present(Bg(), "a.example.test", "tok1", "tok1.thumb"));
  ASSERT_TRUE(srv_.Present(Bg(), "a.example.test", "tok1", "tok1.second"));  // overwrites
  const struct {
    std::string_view name, method, target;
    int status;
    std::string_view body;
  } kCases[] = {
      {.name = "token", .method = "GET", .target = "/.well-known/acme-challenge/tok1", .status = 200,
       .body = "tok1.second"},
      {.name = "trailing slashes", .method = "GET", .target = "/.well-known/acme-challenge/tok1//", .status = 200,
       .body = "tok1.second"},
      {.name = "HEAD", .method = "HEAD", .target = "/.well-known/acme-challenge/tok1", .status = 404, .body = ""},
      {.name = "POST", .method = "POST", .target = "/.well-known/acme-challenge/tok1", .status = 404,
       .body = "404 page not found\n"},
      {.name = "unknown token", .method = "GET", .target = "/.well-known/acme-challenge/tok2", .status = 404,
       .body = "404 page not found\n"},
      {.name = "outside the prefix", .method = "GET", .target = "/tok1", .status = 404, .body = "404 page not found\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = httpd::ServeForTest(srv_.Handler(), {.Method = std::string(c.method), .Target = std::string(c.target)});
    EXPECT_EQ(got.Status, c.status);
    EXPECT_EQ(got.Body, c.body);
    if (c.status == 200) {
      EXPECT_EQ(got.Header.Get("Content-Type"), "text/plain");
    }
  }
  ASSERT_TRUE(srv_.CleanUp(Bg(), "a.example.test", "tok1", ""));
}

TEST_F(HTTPChallengeServerTest, SharedPortIsServedByTheOtherListener) {
  int crl_port = port_;
  srv_.ShareWith([&] { return std::to_string(crl_port) == srv_.Port(); });
  ASSERT_TRUE(srv_.Present(Bg(), "a.example.test", "tok1", "tok1.thumb"));
  EXPECT_FALSE(Listening(port_));
  // The revocation-list service mounts the handler and answers from the table.
  auto got = httpd::ServeForTest(srv_.Handler(), {.Method = "GET", .Target = "/.well-known/acme-challenge/tok1"});
  EXPECT_EQ(got.Body, "tok1.thumb");
  ASSERT_TRUE(srv_.CleanUp(Bg(), "a.example.test", "tok1", ""));

  // The revocation-list service is on another port: the own listener opens.
  crl_port = peers::FreePort();
  ASSERT_TRUE(srv_.Present(Bg(), "a.example.test", "tok1", "tok1.thumb"));
  EXPECT_EQ(Get("tok1")->Body, "tok1.thumb");
  ASSERT_TRUE(srv_.CleanUp(Bg(), "a.example.test", "tok1", ""));
}

TEST_F(HTTPChallengeServerTest, BusyPortFailsAndTheNextPresentRetries) {
  {
    PortBlocker busy(port_);
    auto r = srv_.Present(Bg(), "a.example.test", "tok1", "tok1.thumb");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with("bind http-01 challenge server on 127.0.0.1:" + std::to_string(port_) +
                                                ": "))
        << r.error().Message();
    // The token stays registered.
    auto got = httpd::ServeForTest(srv_.Handler(), {.Method = "GET", .Target = "/.well-known/acme-challenge/tok1"});
    EXPECT_EQ(got.Body, "tok1.thumb");
  }
  ASSERT_TRUE(srv_.Present(Bg(), "a.example.test", "tok2", "tok2.thumb"));
  EXPECT_EQ(Get("tok1")->Body, "tok1.thumb");
  ASSERT_TRUE(srv_.CleanUp(Bg(), "a.example.test", "tok1", ""));
  // A token that was never presented changes nothing while others are open.
  ASSERT_TRUE(srv_.CleanUp(Bg(), "a.example.test", "never", ""));
  EXPECT_EQ(Get("tok2")->Body, "tok2.thumb");
  ASSERT_TRUE(srv_.CleanUp(Bg(), "a.example.test", "tok2", ""));
  ASSERT_TRUE(srv_.CleanUp(Bg(), "a.example.test", "never", ""));
  EXPECT_FALSE(Listening(port_));
}

TEST(HTTPChallengeServerAddrTest, ListenAddressForm) {
  const struct {
    std::string_view iface, port, want;
  } kCases[] = {{"", "", ":80"}, {"", "8080", ":8080"}, {"192.0.2.1", "80", "192.0.2.1:80"}, {"::1", "8080", "[::1]:8080"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    HTTPChallengeServer s{std::string(c.iface), std::string(c.port)};
    EXPECT_EQ(s.ListenAddr(), c.want);
  }
}

}  // namespace
}  // namespace quorvane::acme
