#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvane::peers {

// How the probe reaches TLS on a port.
enum class TLSStart {
  Direct,        // TLS from the first byte
  SMTPStartTLS,  // EHLO and STARTTLS first (through openssl s_client)
};

// The serial number (upper-case hexadecimal) of the certificate that
// 127.0.0.1:port presents for sni. The certificate is not verified.
Result<std::string> ServedSerial(int port, std::string_view sni, TLSStart start = TLSStart::Direct);

// Probes until serial shows on two connections in a row (a reloading server
// may hand out the old one for a while) or the timeout passes; the error
// names the serial seen last.
Result<void> WaitForServedSerial(int port, std::string_view sni, std::string_view serial,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(15),
                                 TLSStart start = TLSStart::Direct);

}  // namespace quorvane::peers
