#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/types.h>

#include "base/context.h"
#include "base/error.h"
#include "base/secret.h"

namespace quorvane::httpc {

// Failures of Do carry the kinds of package netdiag (ErrProxyConnect,
// ErrDNS, ErrCertificate, ErrTimeout, ErrNetwork) where libcurl tells them
// apart, or one of these. A cancelled or expired context carries the
// context's own sentinel (an expired one also netdiag::ErrTimeout).
inline constexpr Sentinel ErrResponseTooLarge{"response too large"};
inline constexpr Sentinel ErrTooManyRedirects{"too many redirects"};

// How a request reaches its server. The caller decides (package netproxy
// does for the server and the agent); the environment is never consulted.
struct Proxy {
  // "http://user:pass@proxy.example:3128"; empty: connect directly.
  std::string URL;
  // Hosts reached directly although URL is set, as curl reads them:
  // comma-separated names (".local" covers its subdomains), IP addresses and
  // CIDR ranges.
  std::string NoProxy;
};

// The certificates a server presented, for a caller that checks them itself.
struct PeerChain {
  std::vector<X509*> Certificates;  // leaf first; valid during the call only
  bool Verified = false;            // the chain verifies against the trusted roots
  std::string VerifyError;          // why not, when it does not
  std::string Host;                 // the host the connection is for
};

struct Request;
struct Response;

// Connections (and TLS sessions) kept open between requests, for a caller
// that sends many requests to the same servers. A connection is reused only
// by requests through the same pool, and the TLS library does not tell
// apart connections checked by a VerifyPeer hook, by other roots or not at
// all: every request through one pool must carry the same checks of the
// server. Safe for concurrent use; requests through it speak HTTP/1.1.
class ConnectionPool {
 public:
  // Whether a new connection may resume a TLS session of an earlier one.
  // Fresh makes every new connection a full handshake, so a VerifyPeer hook
  // sees the chain each time (kept-alive connections are still reused).
  enum class TLSSessions { Resume, Fresh };

  explicit ConnectionPool(TLSSessions sessions = TLSSessions::Resume);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

 private:
  friend Result<Response> Do(const base::Context& ctx, const Request& request);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// What the body of a response may not exceed.
enum class OverLimit {
  Fail,      // ErrResponseTooLarge
  Truncate,  // keep the first MaxResponseBytes, mark the response Truncated
};

struct Request {
  std::string Method = "GET";
  std::string URL;  // http or https only
  std::vector<std::pair<std::string, std::string>> Header;
  std::string Body;
  // Leaves out the fields libcurl adds by itself ("Accept: */*" and, with a
  // body, "Content-Type: application/x-www-form-urlencoded"), so that only
  // Header goes out besides Host and Content-Length.
  bool OnlyGivenHeaders = false;

  // For the whole exchange, redirects included; zero: only the context limits it.
  std::chrono::nanoseconds Timeout = std::chrono::seconds(30);
  // For setting up each connection (TCP and TLS); zero: within Timeout.
  std::chrono::nanoseconds ConnectTimeout{0};
  std::size_t MaxResponseBytes = 16u << 20;
  OverLimit WhenTooLarge = OverLimit::Fail;
  // Redirects followed (to http and https only); zero: the redirect is the response.
  int MaxRedirects = 10;
  httpc::Proxy Proxy;

  // Roots trusted for HTTPS instead of the system's (PEM, one or more).
  std::string CAPEM;
  // Roots trusted for HTTPS beside the system's (PEM); unused with CAPEM.
  std::string ExtraRootsPEM;
  // When set, the TLS library's own checks of chain and host name are off
  // and this decides: it gets the presented chain (and whether it verified
  // against the roots) and refuses the connection by returning an error.
  std::function<Result<void>(const PeerChain&)> VerifyPeer;
  // No checks of the server at all (an operator's explicit choice only).
  bool InsecureSkipVerify = false;
  // A client certificate (leaf first, PEM) and its key (PEM).
  std::string ClientCertPEM;
  base::Secret ClientKeyPEM;

  // Errors name the URL as scheme, host and "/…" only: for URLs that carry
  // a token in their path or query.
  bool ShortURLInErrors = false;

  // Reuse connections of this pool (see ConnectionPool); none: the request
  // opens its own and closes them.
  std::shared_ptr<ConnectionPool> Pool;
};

struct Response {
  long Status = 0;
  // The fields of the final response, in order.
  std::vector<std::pair<std::string, std::string>> Header;
  std::string Body;
  bool Truncated = false;
  // The URL of the final response, after redirects.
  std::string URL;

  // The first value of a header field (any letter case), or empty text.
  std::string_view Get(std::string_view name) const;
};

// Sends the request and reads the response. A status of 400 or above is a
// response, not an error. Fails with the kinds above, wrapped in
// "METHOD URL: ..." (see ShortURLInErrors). Stops promptly when ctx ends. Thread-safe; each call
// uses connections of its own unless it names a pool.
Result<Response> Do(const base::Context& ctx, const Request& request);

}  // namespace quorvane::httpc
