#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/types.h>

#include "base/error.h"

// STACK_OF(X509), left incomplete as <openssl/x509.h> would declare it.
struct stack_st_X509;

namespace quorvane::httpd {

// A certificate with its chain and private key, as a TLS listener presents
// it. Immutable; share it with std::shared_ptr.
class Certificate {
 public:
  // chain_pem holds the leaf first, then any intermediates. Fails when the
  // PEM does not parse or the key does not belong to the leaf.
  static Result<std::shared_ptr<const Certificate>> FromPEM(std::string_view chain_pem, std::string_view key_pem);
  static Result<std::shared_ptr<const Certificate>> LoadFiles(const std::filesystem::path& cert_file,
                                                              const std::filesystem::path& key_file);
  ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  X509* Leaf() const { return leaf_; }
  // The intermediates (may be empty, never null).
  stack_st_X509* Chain() const { return chain_; }
  EVP_PKEY* Key() const { return key_; }

 private:
  Certificate() = default;
  X509* leaf_ = nullptr;
  stack_st_X509* chain_ = nullptr;
  EVP_PKEY* key_ = nullptr;
};

struct TLSOptions {
  // Asked on every handshake, on an I/O thread, for the certificate to
  // present; a null result fails that handshake. It must be quick and
  // thread-safe: this is how a changed certificate takes effect without a
  // restart.
  std::function<std::shared_ptr<const Certificate>()> GetCertificate;
  // When not empty (PEM, one or more CA certificates), clients are asked for
  // a certificate; one that is presented must verify against these CAs for
  // client use, else the handshake fails. A client without one is accepted.
  std::string ClientCAPEM;
  // Whether clients may resume sessions: with false the listener issues no
  // TLS 1.3 tickets, no TLS 1.2 tickets and no resumable session IDs, and
  // every connection makes a full handshake. For a port whose clients never
  // resume, where issuing a ticket (OpenSSL encodes and decodes the session,
  // client certificate included, for each one) is pure cost.
  bool Resumption = true;
};

// Makes ssl read and write the connected socket fd (which stays the
// caller's to close), as SSL_set_fd does, except that a write to a peer that
// has gone away fails with EPIPE instead of raising SIGPIPE. False when
// OpenSSL cannot allocate the BIO.
bool AttachSocket(SSL* ssl, int fd);

}  // namespace quorvane::httpd
