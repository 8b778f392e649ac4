#pragma once

#include <string_view>

#include "base/error.h"

namespace quorvane::netdiag {

// Kinds of outbound network failures. Errors made by the constructors below
// carry one of these tags, so ProblemOf can classify them anywhere up the
// chain of wrapped errors.
inline constexpr Sentinel ErrProxyConnect{"proxyconnect"};
inline constexpr Sentinel ErrDNS{"name resolution failed"};
inline constexpr Sentinel ErrCertificate{"certificate verification failed"};
inline constexpr Sentinel ErrTimeout{"i/o timeout"};
inline constexpr Sentinel ErrNetwork{"network operation failed"};

// The error of a failed libcurl transfer: code is the CURLcode, detail the
// text of its error buffer (may be empty), via_proxy whether the transfer
// was sent through a proxy. Failures to reach or use the proxy read
// "proxyconnect: ..." and carry ErrProxyConnect; CURLE_ABORTED_BY_CALLBACK
// carries no tag (the caller reports its context's error instead).
Error CurlError(int code, std::string_view detail, bool via_proxy);

// A failed socket operation ("dial", "read", ...) with its errno value:
// ETIMEDOUT carries ErrTimeout, every other value ErrNetwork.
Error SocketError(std::string_view op, int errno_value);

// A failed getaddrinfo of host with its EAI_* code; carries ErrDNS.
Error ResolveError(std::string_view host, int gai_code);

// A refused peer certificate with OpenSSL's X509_V_ERR_* verify result;
// carries ErrCertificate.
Error CertificateError(long verify_result);

}  // namespace quorvane::netdiag
