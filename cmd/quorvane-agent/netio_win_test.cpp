#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include "netio.h"

namespace quorvane::agentcmd {
namespace {

using steady = std::chrono::steady_clock;

// A listening loopback socket on a port of the system's choice.
class loopbackListener {
 public:
  loopbackListener() {
    WSADATA data{};
    ::WSAStartup(MAKEWORD(2, 2), &data);
    s_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(s_, 4);
    int n = sizeof a;
    ::getsockname(s_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
  }
  ~loopbackListener() {
    ::closesocket(s_);
    ::WSACleanup();
  }
  std::string Port() const { return std::to_string(port_); }
  void Close() {
    ::closesocket(s_);
    s_ = INVALID_SOCKET;
  }

 private:
  SOCKET s_ = INVALID_SOCKET;
  unsigned short port_ = 0;
};

TEST(NetIOWinTest, DialsAndWaitsOnLoopback) {
  loopbackListener listener;
  const auto ctx = base::Context::Background();
  tcpConn conn;
  ASSERT_TRUE(dialTCP(ctx, "127.0.0.1", listener.Port(), steady::now() + std::chrono::seconds(5), conn));
  EXPECT_TRUE(conn.Open());
  EXPECT_TRUE(waitSocket(ctx, conn, /*for_read=*/false, steady::now() + std::chrono::seconds(5)));
  // The listener sends nothing: a read wait ends at its deadline.
  auto read = waitSocket(ctx, conn, /*for_read=*/true, steady::now() + std::chrono::milliseconds(100));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Message(), "i/o timeout");
}

TEST(NetIOWinTest, DialFailuresNameTheirStep) {
  const auto ctx = base::Context::Background();
  {
    tcpConn conn;
    auto r = dialTCP(ctx, "no-such-host.invalid", "443", steady::now() + std::chrono::seconds(5), conn);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with("lookup no-such-host.invalid: ")) << r.error().Message();
    EXPECT_FALSE(conn.Open());
  }
  {
    loopbackListener listener;
    const std::string port = listener.Port();
    listener.Close();
    tcpConn conn;
    EXPECT_FALSE(dialTCP(ctx, "127.0.0.1", port, steady::now() + std::chrono::seconds(3), conn));
    EXPECT_FALSE(conn.Open());
  }
}

TEST(NetIOWinTest, LocalAddressAndInterfaces) {
  EXPECT_EQ(probeLocal("127.0.0.1:9"), "127.0.0.1");
  EXPECT_EQ(probeLocal("no port"), std::nullopt);
  for (const auto& i : listInterfaces()) {
    SCOPED_TRACE(i.Name);
    EXPECT_TRUE(parseIPText(i.Addr).has_value()) << i.Addr;
  }
}

TEST(NetIOWinTest, AddressTextBothWays) {
  const struct {
    std::string_view name, text;
    bool valid, v4;
    std::string_view shown;
  } kCases[] = {
      {.name = "IPv4", .text = "192.0.2.1", .valid = true, .v4 = true, .shown = "192.0.2.1"},
      {.name = "IPv6 loopback", .text = "::1", .valid = true, .v4 = false, .shown = "::1"},
      {.name = "IPv6 long form", .text = "2001:0db8:0:0:0:0:0:1", .valid = true, .v4 = false, .shown = "2001:db8::1"},
      {.name = "three parts", .text = "1.2.3", .valid = false},
      {.name = "name", .text = "example.com", .valid = false},
      {.name = "empty", .text = "", .valid = false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto ip = parseIPText(c.text);
    ASSERT_EQ(ip.has_value(), c.valid);
    if (!ip) continue;
    EXPECT_EQ(ip->V4, c.v4);
    EXPECT_EQ(formatIP(*ip), c.shown);
  }
}

}  // namespace
}  // namespace quorvane::agentcmd
