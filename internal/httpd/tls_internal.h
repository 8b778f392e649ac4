#pragma once

// Shared by the .cpp files of httpd only.

#include <openssl/types.h>

#include "base/error.h"
#include "httpd/tls.h"

namespace quorvane::httpd::internal {

// A server context for TLS 1.2 and later that asks options.GetCertificate
// (through the pointer, which must outlive the context) on each handshake.
Result<SSL_CTX*> NewServerContext(const TLSOptions* options);

}  // namespace quorvane::httpd::internal
