#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/file.h"
#include "base/sock.h"

namespace quorvane::base {

bool StartSockets() { return true; }

SocketFD OpenSocket(int family, int type, int protocol, bool nonblocking) {
  return ::socket(family, type | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), protocol);
}

void CloseSocket(SocketFD s) {
  if (s != kNoSocket) ::close(s);
}

void ShutdownSocket(SocketFD s) { ::shutdown(s, SHUT_RDWR); }

std::string ResolveErrorText(int rc) { return ::gai_strerror(rc); }

int SocketError() { return errno; }

std::string SocketErrorText(int code) { return ErrnoText(code); }

bool ConnectInProgress(int err) { return err == EINPROGRESS; }

int PendingSocketError(SocketFD s) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

int PollSockets(SocketPoll* sockets, std::size_t n, std::chrono::milliseconds limit) {
  std::vector<pollfd> fds(n);
  for (std::size_t i = 0; i < n; ++i) fds[i] = {.fd = sockets[i].Socket, .events = sockets[i].Events, .revents = 0};
  int ready = 0;
  do {
    ready = ::poll(fds.data(), fds.size(), static_cast<int>(limit.count()));
  } while (ready < 0 && errno == EINTR);
  for (std::size_t i = 0; i < n; ++i) sockets[i].Ready = fds[i].revents;
  return ready;
}

SocketFD AcceptSocket(SocketFD listener, bool nonblocking) {
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0));
}

void ListenExclusively(SocketFD s) {
  const int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

bool OpenWake(WakeSocket& w) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  w = {.Read = fds[0], .Write = fds[1]};
  return true;
}

void FireWake(const WakeSocket& w) {
  const char c = 0;
  (void)!::write(w.Write, &c, 1);
}

void CloseWake(WakeSocket& w) {
  if (w.Read != kNoSocket) ::close(w.Read);
  if (w.Write != kNoSocket) ::close(w.Write);
  w = {};
}

long SendSocket(SocketFD s, const void* data, std::size_t n) {
  return static_cast<long>(::send(s, data, n, MSG_NOSIGNAL));
}

long RecvSocket(SocketFD s, void* data, std::size_t n) { return static_cast<long>(::recv(s, data, n, 0)); }

}  // namespace quorvane::base
