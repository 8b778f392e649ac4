#pragma once

// Certificates for the package's tests: a root, an intermediate and leaves.

#include <string>

namespace quorvane::deploy::testing {

struct TestPKI {
  std::string RootPEM;
  std::string IntermediatePEM;
  std::string LeafPEM;
  std::string LeafKeyPEM;      // PKCS#8
  std::string LeafKeySEC1PEM;  // the same key as "EC PRIVATE KEY"
  std::string RSAKeyPKCS1PEM;  // another key, as "RSA PRIVATE KEY"
  std::string LeafSerialHex;   // upper-case hexadecimal
};

// A fresh chain with a P-256 leaf for cn; aborts the test binary on failure.
TestPKI MakeTestPKI(const std::string& cn = "example.com");

}  // namespace quorvane::deploy::testing
