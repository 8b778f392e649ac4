// The proxy test against a real forward proxy (tinyproxy) on loopback, with
// a small origin server of our own behind it.
#include <arpa/inet.h>
#include <atomic>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "base/context.h"
#include "netdiag/netdiag.h"
#include "netproxy/proxy.h"
#include "peers/silent_dns.h"
#include "peers/tinyproxy.h"

namespace quorvane::netproxy {
namespace {

// Answers GET requests on 127.0.0.1: /ok 200, /redirect 302 to /ok, /loop
// 302 to itself, /big 200 with 1 MiB, anything else 404. Counts requests.
class Origin {
 public:
  Origin() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 16);
    thread_ = std::thread([this] { Serve(); });
  }
  ~Origin() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }
  int Hits(const std::string& path) {
    std::lock_guard lock(mu_);
    return hits_[path];
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd q{.fd = c, .events = POLLIN, .revents = 0};
        if (::poll(&q, 1, 2000) <= 0) break;
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      auto sp1 = head.find(' ');
      auto sp2 = head.find(' ', sp1 + 1);
      std::string path = sp1 == std::string::npos ? "" : head.substr(sp1 + 1, sp2 - sp1 - 1);
      {
        std::lock_guard lock(mu_);
        hits_[path]++;
      }
      std::string here = "http://127.0.0.1:" + std::to_string(port_);
      std::string resp;
      if (path == "/ok") {
        resp = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      } else if (path == "/redirect") {
        resp = "HTTP/1.1 302 Found\r\nLocation: " + here + "/ok\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      } else if (path == "/loop") {
        resp = "HTTP/1.1 302 Found\r\nLocation: /loop\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      } else if (path == "/big") {
        resp = "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\nConnection: close\r\n\r\n" + std::string(1 << 20, 'x');
      } else {
        resp = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      }
      std::string_view rest = resp;
      while (!rest.empty()) {
        ssize_t n = ::send(c, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, int> hits_;
};

class ProxyCheckTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!peers::HaveProgram("tinyproxy")) GTEST_SKIP() << "tinyproxy is not installed";
  }
  // 0.0.0.0 reaches the origin on this machine but is no loopback address,
  // so the proxy rules send it through the proxy.
  std::string ViaProxy(const std::string& path) const {
    return "http://0.0.0.0:" + std::to_string(origin_.Port()) + path;
  }
  std::string Direct(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(origin_.Port()) + path;
  }
  base::Context ctx_ = base::Context::Background();
  Origin origin_;
};

TEST_F(ProxyCheckTest, FetchesThroughAnOpenProxy) {
  auto proxy = peers::Tinyproxy::Start();
  ASSERT_TRUE(proxy) << proxy.error().Message();
  auto r = Check(ctx_, ViaProxy("/ok"), (*proxy)->URL(), {});
  EXPECT_TRUE(r) << r.error().Message();
  EXPECT_EQ(origin_.Hits("/ok"), 1);
  EXPECT_NE((*proxy)->Log().find("0.0.0.0:" + std::to_string(origin_.Port())), std::string::npos) << (*proxy)->Log();

  auto big = Check(ctx_, ViaProxy("/big"), (*proxy)->URL(), {});  // only the first 64 KiB are read
  EXPECT_TRUE(big) << big.error().Message();
}

TEST_F(ProxyCheckTest, ProxyThatWantsCredentials) {
  auto proxy = peers::Tinyproxy::Start("proxyuser", "proxy-Pw.1");
  ASSERT_TRUE(proxy) << proxy.error().Message();

  auto without = Check(ctx_, ViaProxy("/ok"), (*proxy)->URL(), {});
  ASSERT_FALSE(without);
  EXPECT_EQ(StatusOf(without.error()), "407 Proxy Authentication Required");
  EXPECT_EQ(without.error().Message(), "answered 407 Proxy Authentication Required");
  EXPECT_EQ(origin_.Hits("/ok"), 0);

  // A tunnel for https is refused before the target is contacted.
  auto tunnel = Check(ctx_, "https://0.0.0.0:" + std::to_string(origin_.Port()) + "/", (*proxy)->URL(), {});
  ASSERT_FALSE(tunnel);
  EXPECT_EQ(netdiag::ProblemOf(tunnel.error()), "proxy") << tunnel.error().Message();

  auto with = Check(ctx_, ViaProxy("/ok"), (*proxy)->URLWithCredentials(), {});
  EXPECT_TRUE(with) << with.error().Message();
  EXPECT_EQ(origin_.Hits("/ok"), 1);
}

TEST_F(ProxyCheckTest, RefusedProxyPortIsAProxyProblem) {
  auto proxy = peers::Tinyproxy::Start();
  ASSERT_TRUE(proxy) << proxy.error().Message();
  auto closed = "http://127.0.0.1:" + std::to_string(peers::FreePort());
  auto r = Check(ctx_, ViaProxy("/ok"), closed, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(netdiag::ProblemOf(r.error()), "proxy") << r.error().Message();
  EXPECT_EQ(origin_.Hits("/ok"), 0);
}

TEST_F(ProxyCheckTest, LoopbackAndExceptionsGoDirect) {
  auto proxy = peers::Tinyproxy::Start();
  ASSERT_TRUE(proxy) << proxy.error().Message();
  // 127.0.0.1 is always direct: the redirect is followed without the proxy.
  auto redirected = Check(ctx_, Direct("/redirect"), (*proxy)->URL(), {});
  EXPECT_TRUE(redirected) << redirected.error().Message();
  EXPECT_EQ(origin_.Hits("/redirect"), 1);
  EXPECT_EQ(origin_.Hits("/ok"), 1);
  EXPECT_EQ((*proxy)->Log().find("/redirect"), std::string::npos) << (*proxy)->Log();

  auto excepted = Check(ctx_, ViaProxy("/ok"), (*proxy)->URL(), {"0.0.0.0"});
  EXPECT_TRUE(excepted) << excepted.error().Message();
  EXPECT_EQ((*proxy)->Log().find("0.0.0.0:"), std::string::npos) << (*proxy)->Log();

  auto missing = Check(ctx_, Direct("/missing"), "", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(StatusOf(missing.error()), "404 Not Found");

  auto loop = Check(ctx_, Direct("/loop"), "", {});
  ASSERT_FALSE(loop);
  EXPECT_NE(loop.error().Message().find("stopped after 10 redirects"), std::string::npos) << loop.error().Message();
  EXPECT_EQ(origin_.Hits("/loop"), 11);
}

TEST_F(ProxyCheckTest, ContextBoundsAProxyThatNeverAnswers) {
  auto silent = peers::SilentDNS::Start();  // accepts connections and never answers
  ASSERT_TRUE(silent) << silent.error().Message();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(500));
  auto r = Check(ctx, ViaProxy("/ok"), "http://" + (*silent)->Addr(), {});
  cancel();
  ASSERT_FALSE(r);
  EXPECT_EQ(netdiag::ProblemOf(r.error()), "timeout") << r.error().Message();
}

}  // namespace
}  // namespace quorvane::netproxy
