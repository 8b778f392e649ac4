// Unfinished request headers against the listener's budget: many clients
// that send long header lines and never the blank line end, together, with
// no more memory than the budget; an ordinary request still gets through.

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/wait_testing.h"
#include "httpd/pki_testing.h"
#include "httpd/router.h"
#include "httpd/server.h"
#include "httpd/tls.h"

// Freed memory the allocator keeps would count as resident: the address
// sanitizer's quarantine, glibc's per-thread arenas. Emptying them first
// leaves what is really held.
extern "C" void __sanitizer_purge_allocator() __attribute__((weak));

namespace quorvane::httpd {
namespace {

// The resident memory of this process in bytes, from /proc.
std::size_t ResidentBytes() {
  if (__sanitizer_purge_allocator != nullptr) {
    __sanitizer_purge_allocator();
  } else {
    ::malloc_trim(0);
  }
  auto status = base::ReadFile("/proc/self/status");
  if (!status) return 0;
  auto at = status->find("VmRSS:");
  if (at == std::string::npos) return 0;
  return static_cast<std::size_t>(std::strtoull(status->c_str() + at + 6, nullptr, 10)) * 1024;
}

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// One request line, a Host line and 8 kB header lines up to just under
// 1 MB, without the blank line that would end the header.
std::string UnfinishedHeader(std::size_t size) {
  std::string out = "GET / HTTP/1.1\r\nHost: t\r\n";
  for (int i = 0; out.size() + 8100 < size; i++) {
    out += "X-Pad-" + std::to_string(i) + ": " + std::string(8000, 'a') + "\r\n";
  }
  return out;
}

// Connections of one client sending the same bytes on each, over TLS when
// tls is set (the handshakes done at once); the server may refuse any of
// them (answer and close).
class Attack {
 public:
  Attack(int port, int connections, std::string payload, SSL_CTX* tls) : payload_(std::move(payload)) {
    for (int i = 0; i < connections; i++) {
      conn c{.fd = Connect(port)};
      if (tls != nullptr && c.fd >= 0) {
        ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) & ~O_NONBLOCK);
        c.ssl = SSL_new(tls);
        SSL_set_fd(c.ssl, c.fd);
        SSL_set_mode(c.ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        if (SSL_connect(c.ssl) != 1) c.closed = true;
        ERR_clear_error();
        ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) | O_NONBLOCK);
      }
      conns_.push_back(c);
    }
  }
  ~Attack() {
    for (auto& c : conns_) {
      if (c.ssl != nullptr) SSL_free(c.ssl);
      if (c.fd >= 0) ::close(c.fd);
    }
  }
  Attack(const Attack&) = delete;
  Attack& operator=(const Attack&) = delete;

  // Sends on every connection until each has sent everything or was closed
  // by the server; false when that takes longer than the wait limit.
  bool SendAll() {
    auto until = std::chrono::steady_clock::now() + base::testing::kWaitLimit;
    while (std::chrono::steady_clock::now() < until) {
      std::vector<pollfd> fds;
      std::vector<conn*> of;
      for (auto& c : conns_) {
        if (c.closed || c.sent == payload_.size()) continue;
        fds.push_back({.fd = c.fd, .events = POLLOUT | POLLIN, .revents = 0});
        of.push_back(&c);
      }
      if (fds.empty()) return true;
      if (::poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR) return false;
      for (std::size_t i = 0; i < fds.size(); i++) {
        conn& c = *of[i];
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
          Drain(c);
          if (c.closed) continue;
        }
        if ((fds[i].revents & POLLOUT) != 0) Send(c);
      }
    }
    return false;
  }

  // Reads what the server sent on connections not known closed; returns
  // how many are still open.
  int Open() {
    int open = 0;
    for (auto& c : conns_) {
      if (!c.closed) Drain(c);
      if (!c.closed) open++;
    }
    return open;
  }

  // Connections whose answer was a 431.
  int Refused() const {
    int n = 0;
    for (const auto& c : conns_) n += c.answer.starts_with("HTTP/1.1 431 ") ? 1 : 0;
    return n;
  }

 private:
  struct conn {
    int fd = -1;
    SSL* ssl = nullptr;
    std::size_t sent = 0;
    bool closed = false;
    std::string answer;
  };

  void Send(conn& c) {
    const char* data = payload_.data() + c.sent;
    const std::size_t left = payload_.size() - c.sent;
    if (c.ssl != nullptr) {
      std::size_t n = 0;
      if (SSL_write_ex(c.ssl, data, left, &n) == 1) {
        c.sent += n;
        return;
      }
      int err = SSL_get_error(c.ssl, 0);
      ERR_clear_error();
      if (err != SSL_ERROR_WANT_WRITE && err != SSL_ERROR_WANT_READ) c.closed = true;
      return;
    }
    ssize_t n = ::send(c.fd, data, left, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      c.sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      c.closed = true;
    }
  }

  static void Drain(conn& c) {
    if (c.fd < 0) {
      c.closed = true;
      return;
    }
    char buf[4096];
    for (;;) {
      if (c.ssl != nullptr) {
        std::size_t n = 0;
        if (SSL_read_ex(c.ssl, buf, sizeof buf, &n) == 1) {
          if (c.answer.size() < 256) c.answer.append(buf, n);
          continue;
        }
        int err = SSL_get_error(c.ssl, 0);
        ERR_clear_error();
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) c.closed = true;
        return;
      }
      ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        if (c.answer.size() < 256) c.answer.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) c.closed = true;
      return;
    }
  }

  std::string payload_;
  std::vector<conn> conns_;
};

std::string Exchange(int port, const std::string& request) {
  int fd = Connect(port);
  if (fd < 0) return "";
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  while (out.find("\r\n\r\n") == std::string::npos) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, static_cast<int>(base::testing::kWaitLimit.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// The attack as a client would make it: connections that send a request
// line, a Host line and 8 kB header lines up to just under 1 MB, and never
// the blank line, within the header time limit.
TEST(HeaderBudgetTest, UnfinishedHeadersOfManyClientsStayWithinTheBudget) {
  constexpr std::size_t kBudget = 16u << 20;
  auto dir = base::TempDir::Make("httpd-header-budget");
  ASSERT_TRUE(dir);
  auto pki = TestPKI::Make(dir->Path());
  ASSERT_TRUE(pki) << pki.error().Message();
  auto cert = Certificate::LoadFiles(pki->ServerCertA, pki->ServerKeyA);
  ASSERT_TRUE(cert) << cert.error().Message();
  std::shared_ptr<const Certificate> served = *cert;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> client_tls(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  const std::string payload = UnfinishedHeader(1000000);
  ASSERT_LT(payload.size(), 1u << 20) << "each header stays under the header limit";

  const struct {
    std::string_view name;
    bool tls;
    int connections;
  } kCases[] = {
      {.name = "plain HTTP", .tls = false, .connections = 400},
      {.name = "TLS, as on the agent port", .tls = true, .connections = 300},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Runtime runtime(RuntimeOptions{.IOThreads = 2, .Workers = 2, .MaxQueued = 16});
    Router router;
    router.Handle("GET /{$}", [](Request&, Response& w) { w.Write("ok"); });
    ServerOptions options{.Addr = "127.0.0.1:0",
                          .Handler = router.AsHandler(),
                          .HeaderTimeout = std::chrono::minutes(10),
                          .MaxHeaderBytes = 1u << 20,
                          .MaxPendingHeaderBytes = kBudget,
                          .Runtime = &runtime};
    if (c.tls) options.TLS = TLSOptions{.GetCertificate = [served] { return served; }};
    auto server = Server::Listen(std::move(options));
    ASSERT_TRUE(server) << server.error().Message();
    const int port = (*server)->Port();

    // Connections and handshakes first: what is measured is what the headers hold.
    Attack attack(port, c.connections, payload, c.tls ? client_tls.get() : nullptr);
    const std::size_t before = ResidentBytes();
    ASSERT_TRUE(attack.SendAll()) << "every connection sent its header or was refused";
    // The server has read what it holds: the open connections hold all they sent.
    int open = 0;
    ServerStats stats;
    ASSERT_TRUE(base::testing::Eventually(
        [&] {
          open = attack.Open();
          stats = (*server)->Stats();
          return stats.Connections == open && stats.HeaderBytes == static_cast<std::size_t>(open) * payload.size();
        },
        "the server holds exactly the headers of the connections it kept"))
        << open << " open, the server has " << stats.Connections << " holding " << stats.HeaderBytes << " bytes";
    const std::size_t after = ResidentBytes();
    const std::size_t grown = after > before ? after - before : 0;

    // Without the budget every connection would hold its megabyte, some
    // 300 to 400 MB. With it the kept headers share 16 MiB, and each
    // connection has at most its small start beside.
    const std::size_t bound = kBudget + static_cast<std::size_t>(c.connections) * (64u << 10) + (32u << 20);
    EXPECT_LT(grown, bound) << "resident memory grew by " << grown / 1024 / 1024 << " MiB for " << open
                            << " kept and " << c.connections - open << " refused connections";
    EXPECT_GT(open, 0) << "the budget keeps some long headers";
    EXPECT_LE(static_cast<std::size_t>(open) * payload.size(), kBudget);
    EXPECT_GT(attack.Refused(), 0) << "past the budget a long header is answered 431";
    if (!c.tls) {
      EXPECT_TRUE(Exchange(port, "GET / HTTP/1.1\r\nHost: t\r\nX-Long: " + std::string(8000, 'b') + "\r\n\r\n")
                      .starts_with("HTTP/1.1 200 "))
          << "an ordinary header needs nothing of the budget";
    }
  }
}

TEST(HeaderBudgetTest, ALongHeaderGivesItsBytesBack) {
  Runtime runtime(RuntimeOptions{.IOThreads = 1, .Workers = 1, .MaxQueued = 4});
  Router router;
  router.Handle("GET /{$}", [](Request& r, Response& w) {
    w.Write(std::to_string(r.Header().Values("X-Pad-7").size()));
  });
  // Room for one long header at a time.
  auto server = Server::Listen({.Addr = "127.0.0.1:0",
                                .Handler = router.AsHandler(),
                                .MaxHeaderBytes = 1u << 20,
                                .MaxPendingHeaderBytes = 1u << 20,
                                .Runtime = &runtime});
  ASSERT_TRUE(server) << server.error().Message();
  const int port = (*server)->Port();
  const std::string request = UnfinishedHeader(600000) + "\r\n";
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    std::string got = Exchange(port, request);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got.substr(0, 100);
  }
  EXPECT_TRUE(base::testing::Eventually([&] { return (*server)->Stats().HeaderBytes == 0; },
                                        "no header holds bytes once it is complete"));

  // A client that leaves in the middle of a long header gives its bytes back too.
  {
    Attack gone(port, 1, UnfinishedHeader(500000), nullptr);
    ASSERT_TRUE(gone.SendAll());
    ASSERT_TRUE(base::testing::Eventually([&] { return (*server)->Stats().HeaderBytes > 400000; },
                                          "the server reads the unfinished header"));
  }
  EXPECT_TRUE(base::testing::Eventually([&] { return (*server)->Stats().Connections == 0; }, "the connection ends"));
  EXPECT_EQ((*server)->Stats().HeaderBytes, 0u);
  std::string got = Exchange(port, request);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << "the budget has room again: " << got.substr(0, 100);
}

}  // namespace
}  // namespace quorvane::httpd
