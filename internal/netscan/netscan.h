#pragma once

// The network scan for TLS services: scan ranges, their expansion into
// hosts and ports, a bounded pool of probes that read the certificate each
// endpoint presents, and the product behind it. It verifies nothing, signs
// in nowhere and changes nothing.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sock.h"

namespace quorvane::netscan {

// The settings of one scan; zero or negative values take the defaults.
struct Options {
  std::vector<int> Ports;     // empty: DefaultPorts()
  int Concurrency = 0;        // 48
  base::Duration Timeout{};   // 4 s: connection and handshake, and the reverse lookup
  int MaxHosts = 0;           // 4096
};

// The twelve usual TLS web and management ports, in probing order.
std::vector<int> DefaultPorts();

// One endpoint that answered with a certificate.
struct Finding {
  std::string Host;      // as in the target list
  std::string Hostname;  // reverse name of an address host, without the trailing dot
  int Port = 0;
  std::string Thumbprint;  // SHA-1 of the leaf's DER, 40 upper-case hex digits
  std::string Subject;     // subject common name
  std::string Issuer;      // issuer common name
  std::vector<std::string> DNSNames;
  base::Time NotAfter;
  bool SelfSigned = false;
  std::string Product;
  std::string Banner;
  base::Time SeenAt;
  bool operator==(const Finding&) const = default;
};

// A connected TCP socket; closes it on destruction.
class Conn {
 public:
  Conn() = default;
  // Takes fd; on_close (may be empty) runs once the socket is closed.
  Conn(base::SocketFD fd, std::string peer, std::function<void()> on_close = {});
  Conn(Conn&& o) noexcept;
  Conn& operator=(Conn&& o) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  base::SocketFD FD() const { return fd_; }
  // The address literal the socket is connected to.
  const std::string& Peer() const { return peer_; }
  void Close();

 private:
  base::SocketFD fd_ = base::kNoSocket;
  std::string peer_;
  std::function<void()> on_close_;
};

// Opens every connection of a scan. Implementations are thread-safe.
class Dialer {
 public:
  virtual ~Dialer() = default;
  // Connects to ip (an address literal) and port before deadline, or fails;
  // ends early when ctx ends. The socket is non-blocking.
  virtual Result<Conn> Dial(const base::Context& ctx, std::string_view ip, int port,
                            std::chrono::steady_clock::time_point deadline) const = 0;
};

// Answers every name lookup of a scan. Implementations are thread-safe.
class Resolver {
 public:
  virtual ~Resolver() = default;
  // The addresses of a host name, as address literals; an error when there are none.
  virtual Result<std::vector<std::string>> LookupHost(const base::Context& ctx, std::string_view name) const = 0;
  // The names of an address's PTR records (with their trailing dots), within timeout.
  virtual Result<std::vector<std::string>> LookupAddr(const base::Context& ctx, std::string_view ip,
                                                      base::Duration timeout) const = 0;
};

// Plain TCP connections to any address.
const Dialer& SystemDialer();
// The system's lookups: getaddrinfo forward, PTR queries to the name
// servers of /etc/resolv.conf in reverse.
const Resolver& SystemResolver();
// Lookups sent only to the given name servers ("ip:port" or "[ip]:port").
std::unique_ptr<Resolver> NewDNSResolver(std::vector<std::string> servers);

// The DER of the first certificate ip:port presents in a TLS 1.2 or 1.3
// handshake that verifies nothing and offers no server name, dialled
// through dial before deadline; nullopt on any failure or once ctx ends
// (the socket is closed then). Thread-safe.
std::optional<std::string> PresentedLeaf(const base::Context& ctx, const Dialer& dial, std::string_view ip, int port,
                                         std::chrono::steady_clock::time_point deadline);

// What a scan connects and resolves through; empty members take the system's.
struct Network {
  const Dialer* Dial = nullptr;
  const Resolver* Resolve = nullptr;
  const base::Clock* Clock = nullptr;
};

// One host of the expanded range list with its ports.
struct target {
  std::string host;
  std::vector<int> ports;
  bool operator==(const target&) const = default;
};

struct Expansion {
  std::vector<target> Targets;
  int Skipped = 0;  // hosts beyond the host limit
};

// Expands range entries (one per element; "#" comments and blank entries
// skipped) into targets, resolving host names once under ctx. The first
// bad entry fails the whole expansion: "unbalanced brackets in %q",
// "invalid port %q", "cannot resolve %q: <cause>", "range %s is larger than
// /%d; split it into smaller ranges" or "invalid CIDR address: %s".
Result<Expansion> Expand(const base::Context& ctx, const std::vector<std::string>& lines,
                         const std::vector<int>& ports, int max_hosts, const Resolver& resolver);

struct ScanResult {
  std::vector<Finding> Findings;  // sorted by host, then port
  int Skipped = 0;
  // The expansion error (then nothing was probed), or the context's error
  // when it ended during the scan (the findings gathered so far are kept).
  std::optional<Error> Err;
};

// Probes every host and port of the ranges, at most Concurrency at once,
// and returns once every probe has ended. Blocks; thread-safe.
ScanResult Scan(const base::Context& ctx, const std::vector<std::string>& lines, Options options,
                const Network& net = {});

}  // namespace quorvane::netscan
