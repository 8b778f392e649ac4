#pragma once

// The sockets and the wake-up descriptor of one system, as the client and
// the dialer use them. Included by sshrun/*.cpp only.

#include <libssh/libssh.h>

#include <string>

#include "base/error.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <poll.h>
#endif

#include <string_view>

#include "base/context.h"
#include "sshrun/sshrun.h"

namespace quorvane::sshrun {

// poll over sockets; a negative answer with WouldRetry() is an interrupted
// wait.
int PollSockets(pollfd* fds, unsigned count, int timeout_ms);
// Whether the last failed socket call of this thread was interrupted.
bool WouldRetry();
// The system's text of the last failed socket call of this thread.
std::string LastSocketErrorText();
#ifdef _WIN32
// The system's text of a Winsock error code.
std::string SocketText(int code);
#endif
void CloseSocket(socket_t fd);
// The text of a failed getaddrinfo.
std::string LookupErrorText(int rc);

// A descriptor that other threads raise to wake a thread blocked in poll:
// an eventfd on Linux, a loopback datagram socket sent to itself on Windows.
class WakeFD {
 public:
  static Result<WakeFD> Make();
  WakeFD(WakeFD&& o) noexcept;
  WakeFD& operator=(WakeFD&&) = delete;
  WakeFD(const WakeFD&) = delete;
  ~WakeFD();

  socket_t Get() const { return fd_; }
  // Safe from any thread, also from a context's done callback.
  void Notify() const { Notify(fd_); }
  void Drain() const { Drain(fd_); }
  static void Notify(socket_t fd);
  static void Drain(socket_t fd);

 private:
  explicit WakeFD(socket_t fd) : fd_(fd) {}
  socket_t fd_ = SSH_INVALID_SOCKET;
};

// Connects one address, waiting on wake (the context's end) and the deadline.
Result<Conn> DialOne(const base::Context& ctx, const WakeFD& wake, const addrinfo& ai, std::string_view address);

}  // namespace quorvane::sshrun
