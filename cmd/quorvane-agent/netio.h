#pragma once

// The agent's few direct uses of the network: the connection check's TCP
// dial and waits, the local address towards the server and the interface
// list of the heartbeat. POSIX sockets in netio_unix.cpp, Winsock in
// netio_win.cpp.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quorvane::agentcmd {

// One network interface address as the host lists it.
struct interfaceAddr {
  std::string Name;
  bool Up = false;
  bool Loopback = false;
  std::string Addr;  // IP address text
};

// A connected TCP socket, closed on destruction. Fd is what OpenSSL's
// SSL_set_fd takes (a SOCKET on Windows fits it, as OpenSSL itself casts).
class tcpConn {
 public:
  tcpConn() = default;
  tcpConn(const tcpConn&) = delete;
  tcpConn& operator=(const tcpConn&) = delete;
  ~tcpConn();

  int Fd() const { return static_cast<int>(handle_); }
  bool Open() const;

 private:
  friend Result<void> dialTCP(const base::Context&, const std::string&, const std::string&,
                              std::chrono::steady_clock::time_point, tcpConn&);
  std::intptr_t handle_ = -1;
};

// Connects to host:port (port as digits) before deadline or the end of
// ctx, trying each address in turn; the error names the last failure
// ("lookup HOST: ...", "i/o timeout", the system's text).
Result<void> dialTCP(const base::Context& ctx, const std::string& host, const std::string& port,
                     std::chrono::steady_clock::time_point deadline, tcpConn& out);

// Waits until conn can be read (or written) or fails with "i/o timeout" at
// deadline; ends early with ctx's error.
Result<void> waitSocket(const base::Context& ctx, const tcpConn& conn, bool for_read,
                        std::chrono::steady_clock::time_point deadline);

// The local address the system would use towards host:port, if any;
// nothing is sent. Gives up after two seconds of name lookup.
std::optional<std::string> probeLocal(std::string_view host_port);

// Every IPv4 and IPv6 address of the host's interfaces.
std::vector<interfaceAddr> listInterfaces();

// The address's bytes (IPv4 in the first four) when text is an IPv4 or
// IPv6 address in inet_pton's forms; V4 tells which.
struct ipBytes {
  bool V4 = false;
  std::array<unsigned char, 16> Bytes{};
};
std::optional<ipBytes> parseIPText(std::string_view text);
// The address as inet_ntop writes it.
std::string formatIP(const ipBytes& ip);

}  // namespace quorvane::agentcmd
