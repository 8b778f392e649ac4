#pragma once

// The certificate the agent port presents: issued by the agent CA at the
// first handshake and again once 30 days or fewer of its 365 remain. It
// lives in memory only.

#include <openssl/types.h>

#include <memory>
#include <string>
#include <vector>

#include "agentca/ca.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "ossl/ossl.h"

namespace quorvane::agentca {

inline constexpr std::string_view kPortCommonName = "Quorvane agent port";

// What a TLS listener presents.
struct TLSCertificate {
  // The leaf's DER, then the agent CA certificate's DER.
  std::vector<std::string> Certificate;
  ossl::PKeyPtr PrivateKey;
  ossl::X509Ptr Leaf;
};

// One per agent-port listener. Safe for concurrent handshakes: they wait for
// one issue and then share its certificate.
class ServerCert {
 public:
  // names are fixed here; ca must outlive this object.
  ServerCert(const CA& ca, std::vector<std::string> names);

  // The certificate to present, issued when none is held or no more than
  // 30 days of it remain. On failure ("issue agent port certificate: ...")
  // the handshake fails and a previously held certificate stays held.
  Result<std::shared_ptr<const TLSCertificate>> GetCertificate();

  const std::vector<std::string>& Names() const { return names_; }

 private:
  struct Issued {
    std::shared_ptr<const TLSCertificate> Cert;
    base::Time Until;
  };
  Result<Issued> issueServer() const;

  const CA& ca_;
  const std::vector<std::string> names_;

  base::Mutex mu_;
  std::shared_ptr<const TLSCertificate> cert_ QV_GUARDED_BY(mu_);
  base::Time until_ QV_GUARDED_BY(mu_);
};

// A ServerCert for ca under the names LocalNames gives now.
std::unique_ptr<ServerCert> NewServerCert(const CA& ca);

// "localhost", the host name when it can be read, then every interface
// address that is neither loopback nor link-local, in that order.
std::vector<std::string> LocalNames();

}  // namespace quorvane::agentca
