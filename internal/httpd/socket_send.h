#pragma once

// Sends on a connected socket outside Asio, for the few writes that must not
// wait or raise a signal: socket_send_posix.cpp and socket_send_win.cpp.

#include <cstddef>
#include <cstdint>

namespace quorvane::httpd::internal {

// Sends what fits now without waiting for room; a peer that has gone is an
// error, never SIGPIPE. The bytes sent, or -1.
long SendWithoutWaiting(std::intptr_t socket, const char* data, std::size_t n);

// Sends as a plain write would (waiting on a blocking socket), but a peer
// that has gone is an error, never SIGPIPE. The bytes sent, or -1.
long SendWithoutSignal(std::intptr_t socket, const char* data, std::size_t n);

}  // namespace quorvane::httpd::internal
