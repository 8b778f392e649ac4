#pragma once

// The served-certificate probe: which certificate a TLS port or an SMTP
// service after STARTTLS presents. It verifies nothing, so self-signed,
// expired and mismatched certificates read alike. Included by deploy/*.cpp
// and the package's tests only.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace quorvane::deploy {

// The thumbprint (SHA-1 of the DER, 40 upper-case hexadecimal digits) of the
// first of the certificates a peer sent; "err.deploy.no_peer_cert" when it
// sent none.
quorvane::Result<std::string> peerThumbprint(const std::vector<std::string>& chain_der);

// The thumbprint host:port presents (an IPv6 host in brackets). server_name
// goes out as SNI; when it is empty the host does, unless it is an IP
// address. Up to 5 attempts of at most 5 s each with pauses of 2 s on clock;
// after the fifth the last attempt's error (the dial or handshake error, or
// "err.deploy.no_peer_cert"). The end of ctx aborts a dial, a handshake or a
// pause at once with the context's error.
quorvane::Result<std::string> presentedThumbprint(const base::Context& ctx, std::string_view host,
                                                  std::string_view port, std::string_view server_name,
                                                  const base::Clock& clock = base::RealClock::Get());

// The DER of the first certificate host:port presents (an IPv6 host in
// brackets): one attempt that ends at deadline, without SNI. The dial or
// handshake error, or "err.deploy.no_peer_cert".
quorvane::Result<std::string> presentedLeaf(const base::Context& ctx, std::string_view host, std::string_view port,
                                            std::chrono::steady_clock::time_point deadline);

// One SMTP attempt: dial within 10 s, then within 30 s the greeting, EHLO
// "localhost" (HELO when EHLO is refused), STARTTLS and a handshake without
// SNI; QUIT after reading the certificate. The network's, TLS's and the SMTP
// replies' errors are returned unchanged.
quorvane::Result<std::string> startTLSOnce(const base::Context& ctx, std::string_view host, std::string_view port);

// startTLSOnce until one attempt succeeds or patience (measured on clock)
// has passed, with pauses of 5 s; then the last attempt's outcome.
quorvane::Result<std::string> presentedSTARTTLS(const base::Context& ctx, std::string_view host,
                                                std::string_view port, std::chrono::nanoseconds patience,
                                                const base::Clock& clock = base::RealClock::Get());

}  // namespace quorvane::deploy
