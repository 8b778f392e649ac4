#pragma once

// The parts of the scan that its tests reach: included by netscan/*.cpp only.

#include <openssl/types.h>

#include <string>
#include <string_view>

#include "netscan/netscan.h"

namespace quorvane::netscan {

inline constexpr int kDefaultConcurrency = 48;
inline constexpr std::chrono::seconds kDefaultTimeout{4};
inline constexpr int kDefaultMaxHosts = 4096;
// The body bytes identify reads at most.
inline constexpr std::size_t kMaxBodyBytes = 98304;
inline constexpr std::string_view kUserAgent = "Quorvane-NetScan/1.0";

Options withDefaults(Options o);

// Waits until fd is ready for events; "i/o timeout" at deadline, the
// context's error when it ends first.
Result<void> waitFD(const base::Context& ctx, base::SocketFD fd, short events,
                    std::chrono::steady_clock::time_point deadline);

// What one probe needs besides its host and port.
struct probeEnv {
  const Dialer* dial = nullptr;
  const Resolver* resolve = nullptr;
  const base::Clock* clock = nullptr;
  SSL_CTX* tls = nullptr;
};

// A connection to host:port (a name resolved first, its addresses tried in
// turn) through env's dialer, or nullopt.
std::optional<Conn> connectTo(const base::Context& ctx, const probeEnv& env, const std::string& host, int port,
                              std::chrono::steady_clock::time_point deadline);

// The TLS client context of a scan: no verification, no ALPN.
Result<SSL_CTX*> newProbeContext();

// The finding of host:port, or nullopt when it presented no certificate.
std::optional<Finding> probe(const base::Context& ctx, const probeEnv& env, const std::string& host, int port,
                             base::Duration timeout);

// The first PTR name of ip without its trailing dot; empty on failure.
std::string ptrName(const base::Context& ctx, const Resolver& resolver, std::string_view ip, base::Duration timeout);

bool lessHost(std::string_view a, std::string_view b);

// Whether s is an IPv4 or IPv6 address literal (no zone).
bool isIPLiteral(std::string_view s);

// The address and the request part of host:port, the host in brackets
// when it holds a ":".
std::string joinHostPort(std::string_view host, int port);

// Service identification.
struct signals {
  std::string server;
  std::string location;
  std::string wwwAuthenticate;
  std::string feServer;
  std::string title;
  std::string subject;

  std::string product() const;
  std::string banner() const;
};

bool contains(std::string_view text, std::string_view part);

// The title of the first <title> element, white space collapsed, or
// nullopt when there is none.
std::optional<std::string> findTitle(std::string_view body);

struct identity {
  std::string product;
  std::string banner;
};

// One HTTPS GET of "/" on host:port through env's dialer; never fails.
identity identify(const base::Context& ctx, const probeEnv& env, const std::string& host, int port,
                  base::Duration timeout, const X509& leaf);

}  // namespace quorvane::netscan
