#pragma once

// A throw-away PKI for tests of TLS servers and clients.

#include <filesystem>

#include "base/error.h"

namespace quorvane::httpd {

// A throw-away PKI in dir, made with the openssl tool (EC P-256): a CA, two
// server certificates signed by it for localhost, 127.0.0.1 and ::1 (A and
// B, for reload tests), a client certificate signed by it, and a client
// certificate signed by a second, foreign CA.
struct TestPKI {
  std::filesystem::path CACert, CAKey;
  std::filesystem::path ServerCertA, ServerKeyA, ServerCertB, ServerKeyB;
  std::filesystem::path ClientCert, ClientKey;
  std::filesystem::path ForeignCACert, ForeignClientCert, ForeignClientKey;

  static Result<TestPKI> Make(const std::filesystem::path& dir);
  // One PKI for the whole test binary, made on first use in a temporary
  // folder that is removed at exit.
  static const TestPKI& Shared();
};

}  // namespace quorvane::httpd
