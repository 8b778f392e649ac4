#include "base/sock.h"

#include <gtest/gtest.h>
#include <winsock2.h>

#include <string>

namespace quorvane::base {
namespace {

SOCKET BoundListener(sockaddr_in& at) {
  const SocketFD s = OpenSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP, false);
  if (s == kNoSocket) return INVALID_SOCKET;
  ListenExclusively(s);
  const auto sock = static_cast<SOCKET>(s);
  int len = sizeof at;
  if (::bind(sock, reinterpret_cast<sockaddr*>(&at), len) != 0 || ::listen(sock, 1) != 0 ||
      ::getsockname(sock, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
    const int err = ::WSAGetLastError();
    CloseSocket(s);
    ::WSASetLastError(err);
    return INVALID_SOCKET;
  }
  return sock;
}

// A port another listener holds: the text callers match ("address already
// in use") whatever the system's own message table holds.
TEST(SockWinTest, SocketErrorTextWordsTheCodeAsPOSIXDoes) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const SOCKET first = BoundListener(at);
  ASSERT_NE(first, INVALID_SOCKET);
  EXPECT_EQ(BoundListener(at), INVALID_SOCKET);
  const int code = ::WSAGetLastError();
  EXPECT_EQ(code, WSAEADDRINUSE);
  EXPECT_EQ(SocketErrorText(code), "address already in use");
  CloseSocket(first);
}

}  // namespace
}  // namespace quorvane::base
