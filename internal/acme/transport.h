#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quorvane::acme {

class SessionCache;

// One answer of the CA's server.
struct HTTPResponse {
  int Status = 0;
  // Header fields in their order, names in lower case.
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;

  // The first value of a header field, or nullptr.
  const std::string* Header(std::string_view name) const;
};

// What the ACME client needs of HTTP: one request, one answer. A failed
// exchange (no connection, TLS, a limit) is an error; any HTTP status is
// an answer. Implementations are safe for concurrent use.
class Transport {
 public:
  virtual ~Transport() = default;
  // content_type is sent with a body only.
  virtual Result<HTTPResponse> Do(const base::Context& ctx, std::string_view method, std::string_view url,
                                  std::string_view body, std::string_view content_type) = 0;
  // What orders through this transport learn of their CAs and pass on to
  // the next order; nullptr: every order learns it anew.
  virtual SessionCache* Sessions() { return nullptr; }
};

struct TransportOptions {
  // Verify the server's certificate against the certificates in this file
  // instead of the system's trust store (a test CA such as pebble's).
  std::string CAFile;
  // Answers with a longer body fail.
  std::size_t MaxResponseBytes = 1u << 20;
  std::chrono::milliseconds ConnectTimeout = std::chrono::seconds(15);
  // Limit of one whole exchange.
  std::chrono::milliseconds RequestTimeout = std::chrono::seconds(60);
  // GET requests follow at most this many redirects, and only to the
  // scheme of the request's own URL.
  int MaxRedirects = 5;
};

// HTTP(S) over the program's outbound client (package httpc), with the
// configured proxy chosen per request. Fails when the CA file cannot be read.
// A body over the limit fails with httpc::ErrResponseTooLarge.
Result<std::unique_ptr<Transport>> NewHTTPTransport(const TransportOptions& options);

// A transport for the program's orders: one for each trust (the system's
// roots, or the contents of a CA file), shared by every order that trusts
// the same, so orders to one CA reuse its connections. The CA file is read
// on each call, so a changed file takes effect with the next order.
Result<std::shared_ptr<Transport>> SharedHTTPTransport(const std::string& ca_file);

// A redirect to another scheme (https to http, or anything but http(s)).
inline constexpr Sentinel ErrRedirectRefused{"redirect refused"};

}  // namespace quorvane::acme
