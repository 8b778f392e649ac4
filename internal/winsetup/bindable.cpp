// The one place of the package that talks to the network stack: whether a
// listener could be opened on an address.

#include <string>

#include "base/hostport.h"
#include "winsetup/plan.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"
#endif

namespace quorvane::winsetup {

namespace {

#ifdef _WIN32
using socketHandle = SOCKET;
constexpr socketHandle kNoSocket = INVALID_SOCKET;
void closeSocket(socketHandle s) { closesocket(s); }
std::string lastSocketError() { return "error " + std::to_string(WSAGetLastError()); }
bool startSockets() {
  static const bool ok = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ok;
}
#else
using socketHandle = int;
constexpr socketHandle kNoSocket = -1;
void closeSocket(socketHandle s) { ::close(s); }
std::string lastSocketError() { return base::ErrnoText(errno); }
bool startSockets() { return true; }
#endif

}  // namespace

Result<void> Bindable(std::string_view addr) {
  const std::string what = "listen tcp " + std::string(addr);
  auto hp = base::SplitHostPort(addr);
  if (!hp) return Wrap(what, hp.error());
  if (!startSockets()) return Error(what + ": sockets unavailable");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string port = hp->Port.empty() ? "0" : hp->Port;
  if (int rc = getaddrinfo(hp->Host.empty() ? nullptr : hp->Host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return Error(what + ": " + gai_strerror(rc));
  }
  std::string failure = "no address";
  bool ok = false;
  for (addrinfo* ai = found; ai != nullptr && !ok; ai = ai->ai_next) {
    socketHandle s = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (s == kNoSocket) {
      failure = "socket: " + lastSocketError();
      continue;
    }
#ifndef _WIN32
    // As servers do here, so a port that only has connections waiting to
    // time out counts as free. (On Windows the option would mean taking a
    // port from its owner.)
    const int on = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
#endif
    if (::bind(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
      failure = "bind: " + lastSocketError();
    } else if (::listen(s, 1) != 0) {
      failure = "listen: " + lastSocketError();
    } else {
      ok = true;
    }
    closeSocket(s);
  }
  freeaddrinfo(found);
  if (!ok) return Error(what + ": " + failure);
  return Ok();
}

}  // namespace quorvane::winsetup
