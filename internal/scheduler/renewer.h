#pragma once

// The renewer: issues one certificate for one certificate record, from the
// local CA or an ACME CA, and stores certificate, chain and sealed key in
// the record's row.

#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "acme/acme.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "scheduler/scheduler.h"
#include "store/account_repo.h"
#include "store/certificate.h"
#include "store/certificate_repo.h"
#include "store/dns_credential_repo.h"
#include "store/sealer.h"

namespace quorvane::acme {
class HTTPChallengeServer;
}
namespace quorvane::agentchallenge {
class Broker;
}
namespace quorvane::localca {
class Issuer;
}

namespace quorvane::scheduler {

// How an ACME order is placed; acme::Obtain with the renewer's options
// unless a test replaces it.
using ObtainFunc = std::function<Result<acme::Certificate>(const base::Context&, const acme::Request&)>;

// One per server; Renew runs in many renewal tasks at once. The
// collaborators are set during start-up, before the renewer is shared, and
// must outlive it and be safe for concurrent use.
class Renewer {
 public:
  Renewer(const store::AccountRepo& accounts, const store::CertificateRepo& certs, const store::Sealer& cipher);

  // Stored DNS credentials; without them a DNS-01 order reads only the
  // server's own environment.
  Renewer& WithManagement(const store::DNSCredentialRepo* creds);
  // The shared HTTP-01 listener, for orders that name neither an agent nor a web root.
  Renewer& WithHTTPSolver(acme::HTTPChallengeServer* listener);
  // The agent challenge broker, for HTTP-01 through an agent.
  Renewer& WithAgentChallenges(agentchallenge::Broker* broker);
  // The local CA issuer, for records with source "internal".
  Renewer& WithLocalCA(const localca::Issuer* issuer);
  // The resolvers for DNS-01 propagation checks (host:port), as SetResolvers.
  Renewer& WithResolvers(std::vector<std::string> resolvers);
  // The ACME client's settings (trusted CA file, resolvers of its own).
  Renewer& WithACMEOptions(acme::Options options);
  Renewer& WithObtainForTest(ObtainFunc obtain);

  // Issues the record's certificate and stores its material; returns the
  // new expiry. Nothing is stored when any step fails. Errors of the CA
  // and of the order are localisable and pass through unchanged.
  Result<RenewResult> Renew(const base::Context& ctx, const store::Certificate& cert) const;

  // Replaces the resolver list with a copy (empty: the ACME client's own
  // choice); orders already running keep the list they started with.
  void SetResolvers(std::vector<std::string> resolvers);

 private:
  // The solver an HTTP-01 order uses; owned when made for this order only.
  struct solver {
    std::unique_ptr<acme::HTTPSolver> Owned;
    acme::HTTPSolver* Use = nullptr;
  };

  Result<RenewResult> renewInternal(const base::Context& ctx, const store::Certificate& cert) const;
  Result<RenewResult> renewACME(const base::Context& ctx, const store::Certificate& cert) const;
  std::shared_ptr<const std::vector<std::string>> currentResolvers() const;
  Result<solver> httpProviderFor(const store::Certificate& cert) const;
  Result<std::map<std::string, std::string>> loadDNSCredentials(const base::Context& ctx,
                                                                const store::Certificate& cert) const;
  Result<std::optional<store::DNSCredential>> resolveCredential(const base::Context& ctx,
                                                                const store::Certificate& cert) const;
  Result<base::Secret> loadAccountKey(const base::Context& ctx, const store::Certificate& cert) const;
  // Orders without a stored account for one CA and e-mail: the first
  // registers it, the others wait for its key.
  struct accountFlight {
    bool Ended = false;
    // The key the CA knows; empty when the order ended before it did.
    base::Secret Key;
    std::vector<base::Notifier*> Waiting;
  };
  // The stored key, or the one another order registered meanwhile; empty
  // with lead set when this order is to register it.
  Result<base::Secret> accountKeyFor(const base::Context& ctx, const store::Certificate& cert,
                                     std::shared_ptr<accountFlight>& lead) const;
  // The key the flight ended with (empty: none), or nullopt when the
  // context ended first.
  std::optional<base::Secret> awaitFlight(const base::Context& ctx, accountFlight& flight) const;
  // Hands the key (empty: none) to the flight's waiting orders, once.
  void endFlight(const store::Certificate& cert, accountFlight& flight, const base::Secret& key) const;
  Result<void> saveAccountKey(const base::Context& ctx, const store::Certificate& cert,
                              const base::Secret& pem) const;

  const store::AccountRepo& accounts_;
  const store::CertificateRepo& certs_;
  const store::DNSCredentialRepo* dnsCreds_ = nullptr;
  const store::Sealer& cipher_;
  acme::HTTPChallengeServer* httpSolver_ = nullptr;
  agentchallenge::Broker* agentHTTP_ = nullptr;
  const localca::Issuer* localCA_ = nullptr;
  ObtainFunc obtain_;

  mutable base::Mutex mu_;
  std::shared_ptr<const std::vector<std::string>> resolvers_ QV_GUARDED_BY(mu_);
  // By CA directory and e-mail, while one order registers the account.
  mutable base::Mutex flightsMu_;
  mutable std::map<std::string, std::shared_ptr<accountFlight>, std::less<>> flights_ QV_GUARDED_BY(flightsMu_);
};

}  // namespace quorvane::scheduler
