#pragma once

// Pieces of an order shared by acme/*.cpp and the package's tests.

#include <openssl/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acme/acme.h"
#include "acme/jose_internal.h"
#include "base/context.h"
#include "base/error.h"
#include "base/secret.h"
#include "ossl/ossl.h"

namespace quorvane::acme {

class Client;
struct Order;

// The key-type name as the client's key: P-384, RSA 2048 or 4096 bits;
// every other name (exact comparison) gives P-256.
std::string keyType(std::string_view name);

// An account key as the orders use it: the key, its stored form and its
// signer with the JWK and thumbprint.
struct accountMaterial {
  ossl::PKeyPtr Key;
  base::Secret PEM;  // SEC 1 in an "EC PRIVATE KEY" block
  std::shared_ptr<const AccountSigner> Signer;
};
struct accountKeyResult {
  std::shared_ptr<const accountMaterial> Material;
  bool Stored = false;
};
// The stored key parsed, or a new P-256 key when none is stored. A stored
// key is parsed once per process: the next order with the same key text
// gets the same material (a bounded cache keyed by the text's digest).
Result<accountKeyResult> accountKey(const base::Secret& pem);
// The first PEM block's bytes as a SEC 1 EC key, whatever the block type.
Result<ossl::PKeyPtr> parseAccountKey(const base::Secret& pem);
// SEC 1 in an "EC PRIVATE KEY" block.
Result<base::Secret> marshalAccountKey(const EVP_PKEY& key);

// A CSR for the names: the first as common name (when it fits), all of
// them as DNS alternative names, signed by key.
Result<std::string> MakeCSR(const EVP_PKEY& key, const std::vector<std::string>& domains);

struct SplitChain {
  std::string CertificatePEM;  // every certificate, leaf first
  std::string IssuerPEM;       // all but the leaf
};
// Checks the CA's PEM chain (certificates only, the leaf holding key's
// public half) and writes it out again block by block.
Result<SplitChain> SplitCertificateChain(std::string_view pem, const EVP_PKEY& key);

// A solver of one challenge type as the order drives it: Present for each
// name, then Ready once (DNS propagation), then the CA validates, then
// CleanUp for each presented name. With a Sequence above zero the order
// runs those steps for one name at a time instead, pausing Sequence
// between names.
class challengeSolver {
 public:
  virtual ~challengeSolver() = default;
  virtual std::string_view Type() const = 0;
  virtual std::chrono::nanoseconds Sequence() const { return {}; }
  virtual Result<void> Present(const base::Context& ctx, std::string_view domain, std::string_view token,
                               std::string_view key_auth) = 0;
  virtual Result<void> Ready(const base::Context&) { return Ok(); }
  virtual void CleanUp(const base::Context& ctx, std::string_view domain, std::string_view token,
                       std::string_view key_auth) = 0;
};

// The solver for the request's challenge type, or err.acme.challenge,
// err.acme.no_provider or err.acme.dns_provider.
Result<std::unique_ptr<challengeSolver>> setChallenge(const Request& request, const Options& options);

// The TLS-ALPN-01 solver on its own listener at iface and port.
std::unique_ptr<challengeSolver> NewTLSALPNSolver(std::string iface, std::string port);
// The same with a whole-handshake deadline other than the default.
std::unique_ptr<challengeSolver> NewTLSALPNSolverForTest(std::string iface, std::string port,
                                                         std::chrono::nanoseconds handshake_timeout);

// Runs the new order for the request's names through solver with a client
// that has an account: authorisations, finalisation, download.
Result<Certificate> RunOrder(const base::Context& ctx, Client& client, const Request& request,
                             challengeSolver& solver, Order order);

// A delegated challenge name of a failed DNS-01 order.
struct challengeCNAME {
  std::string Name, Target, Zone, Owner;
};
// The two DNS resolutions the explanation needs.
struct cnameLookups {
  std::function<Result<std::string>(const base::Context&, std::string_view domain)> EffectiveName;
  std::function<Result<std::string>(const base::Context&, std::string_view fqdn)> Zone;
};
cnameLookups DNSLookups(const std::vector<std::string>& servers);

// The first name whose challenge name is a CNAME into another zone.
std::optional<challengeCNAME> foreignChallengeCNAME(const base::Context& ctx, const std::vector<std::string>& names,
                                                    const cnameLookups& lookups);
// The error of a failed order: err.acme.obtain, or for DNS-01 with a
// delegated challenge name err.acme.obtain_cname(_dcv).
Error obtainError(const base::Context& ctx, Error cause, const Request& request, const cnameLookups& lookups);

}  // namespace quorvane::acme
