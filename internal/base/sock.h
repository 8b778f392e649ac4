#pragma once

// The socket calls that differ between the POSIX sockets and Winsock, for
// the short exchanges made outside Asio (probes, scans, the SMTP client,
// the TLS-ALPN responder): sock_posix.cpp and sock_win.cpp. Errors come back
// as errno values on every platform, so one classification reads them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/inet.h"

#ifdef _WIN32
// pollfd, POLLIN and POLLOUT come with winsock2.h.
#else
#include <poll.h>
#include <sys/socket.h>
#endif

namespace quorvane::base {

#ifdef _WIN32
using SocketFD = std::uintptr_t;
inline constexpr SocketFD kNoSocket = ~SocketFD{0};
#else
using SocketFD = int;
inline constexpr SocketFD kNoSocket = -1;
#endif

// Makes the socket library ready (Winsock's start-up); true when it is.
bool StartSockets();

// A new socket of family and type, not inherited by children, non-blocking
// when asked; kNoSocket with SocketError() set otherwise.
SocketFD OpenSocket(int family, int type, int protocol, bool nonblocking);

// Closes a socket; kNoSocket is ignored.
void CloseSocket(SocketFD s);

// Shuts both directions down, which wakes a wait on the socket in another
// thread; errors are ignored.
void ShutdownSocket(SocketFD s);

// The text of a getaddrinfo failure (gai_strerror, which is wide on Windows).
std::string ResolveErrorText(int rc);

// The last socket call's error as an errno value (ECONNREFUSED, ETIMEDOUT, ...).
int SocketError();

// The text of a code that a socket call left with the system (an errno
// value on POSIX, a Winsock code on Windows), such as "address already in
// use": the POSIX wording on every platform for the codes SocketError
// classifies, the system's own for others.
std::string SocketErrorText(int code);

// Whether err (from SocketError) means a non-blocking connect is under way.
bool ConnectInProgress(int err);

// The error a finished non-blocking connect left (SO_ERROR), as an errno
// value; 0 when it connected.
int PendingSocketError(SocketFD s);

// poll over sockets: ready count, 0 on time-out, -1 with SocketError().
struct SocketPoll {
  SocketFD Socket;
  short Events;
  short Ready = 0;
};
int PollSockets(SocketPoll* sockets, std::size_t n, std::chrono::milliseconds limit);

// Accepts a connection, not inherited by children and non-blocking when
// asked; kNoSocket with SocketError() set otherwise.
SocketFD AcceptSocket(SocketFD listener, bool nonblocking);

// Before bind: a listener that can take its port again at once after a
// restart (SO_REUSEADDR) but never shares it with another listener (on
// Windows SO_EXCLUSIVEADDRUSE, as SO_REUSEADDR would let one take it over).
void ListenExclusively(SocketFD s);

// Wakes a PollSockets in another thread: after FireWake, Read polls readable
// for good. A pipe on POSIX systems; on Windows, where only sockets can be
// polled, a loopback datagram socket that sends to itself.
struct WakeSocket {
  SocketFD Read = kNoSocket;
  SocketFD Write = kNoSocket;
};
bool OpenWake(WakeSocket& w);
void FireWake(const WakeSocket& w);
void CloseWake(WakeSocket& w);

// send without SIGPIPE, and recv: bytes moved, or -1 with SocketError().
long SendSocket(SocketFD s, const void* data, std::size_t n);
long RecvSocket(SocketFD s, void* data, std::size_t n);

}  // namespace quorvane::base
