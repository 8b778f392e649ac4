#include "scheduler/renewer.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <utility>

#include "acme/http_challenge_server.h"
#include "agentchallenge/broker.h"
#include "base/strings.h"
#include "base/wake.h"
#include "i18n/message.h"
#include "localca/issuer.h"
#include "ossl/ossl.h"
#include "webroot/webroot.h"

namespace quorvane::scheduler {
namespace {

// The not-after time of the first certificate in the text, in UTC.
Result<base::Time> leafExpiry(std::string_view pem) {
  std::optional<ossl::PEMBlock> block = ossl::FirstPEMBlock(pem);
  if (!block) return Error("no PEM block found");
  QV_ASSIGN_OR_RETURN(ossl::X509Ptr cert, ossl::ParseCertDER(block->Bytes.View()));
  return ossl::NotAfter(*cert);
}

// A credential's opened secrets: a JSON object whose values are all text.
Result<std::map<std::string, std::string>> DecodeCredentialSecrets(std::string_view text) {
  auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Error("invalid JSON");
  if (!doc.is_object()) return Error("not a JSON object");
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : doc.items()) {
    if (!value.is_string()) return Error("value of " + base::Quote(name) + " is not a string");
    out[name] = value.get<std::string>();
  }
  return out;
}

// Orders share an account flight when they share CA directory and e-mail.
std::string FlightKey(const store::Certificate& cert) { return cert.CADirURL + '\n' + cert.AccountEmail; }

}  // namespace

Renewer::Renewer(const store::AccountRepo& accounts, const store::CertificateRepo& certs,
                 const store::Sealer& cipher)
    : accounts_(accounts),
      certs_(certs),
      cipher_(cipher),
      obtain_([](const base::Context& ctx, const acme::Request& req) { return acme::Obtain(ctx, req); }),
      resolvers_(std::make_shared<const std::vector<std::string>>()) {}

Renewer& Renewer::WithManagement(const store::DNSCredentialRepo* creds) {
  dnsCreds_ = creds;
  return *this;
}

Renewer& Renewer::WithHTTPSolver(acme::HTTPChallengeServer* listener) {
  httpSolver_ = listener;
  return *this;
}

Renewer& Renewer::WithAgentChallenges(agentchallenge::Broker* broker) {
  agentHTTP_ = broker;
  return *this;
}

Renewer& Renewer::WithLocalCA(const localca::Issuer* issuer) {
  localCA_ = issuer;
  return *this;
}

Renewer& Renewer::WithResolvers(std::vector<std::string> resolvers) {
  SetResolvers(std::move(resolvers));
  return *this;
}

Renewer& Renewer::WithACMEOptions(acme::Options options) {
  obtain_ = [options = std::move(options)](const base::Context& ctx, const acme::Request& req) {
    return acme::Obtain(ctx, req, options);
  };
  return *this;
}

Renewer& Renewer::WithObtainForTest(ObtainFunc obtain) {
  obtain_ = std::move(obtain);
  return *this;
}

void Renewer::SetResolvers(std::vector<std::string> resolvers) {
  auto fresh = std::make_shared<const std::vector<std::string>>(std::move(resolvers));
  base::MutexLock lock(mu_);
  resolvers_ = std::move(fresh);
}

std::shared_ptr<const std::vector<std::string>> Renewer::currentResolvers() const {
  base::MutexLock lock(mu_);
  return resolvers_;
}

Result<RenewResult> Renewer::Renew(const base::Context& ctx, const store::Certificate& cert) const {
  if (cert.Source == store::kSourceInternal) return renewInternal(ctx, cert);
  return renewACME(ctx, cert);
}

Result<RenewResult> Renewer::renewInternal(const base::Context& ctx, const store::Certificate& cert) const {
  if (localCA_ == nullptr) return i18n::E("err.localca.off");
  store::Certificate record = cert;
  // The material goes in with the register entry, in one transaction.
  QV_ASSIGN_OR_RETURN(localca::IssueResult issued,
                      localCA_->Issue(ctx, record, [&](store::Tx& tx, const localca::IssueResult& leaf) {
                        return certs_.StoreMaterial(tx, cert.ID,
                                                    {.CertificatePEM = leaf.CertPEM,
                                                     .ChainPEM = leaf.ChainPEM,
                                                     .PrivateKeyEnc = leaf.KeyEnc});
                      }));
  return RenewResult{.NotAfter = issued.NotAfter};
}

Result<RenewResult> Renewer::renewACME(const base::Context& ctx, const store::Certificate& cert) const {
  // Without a stored account, one order registers it and hands its key on
  // as soon as the CA knows it; the orders waiting meanwhile then use that
  // key, so a batch of new certificates makes one account, not one each.
  std::shared_ptr<accountFlight> lead;
  QV_ASSIGN_OR_RETURN(base::Secret account_key, accountKeyFor(ctx, cert, lead));
  // However this order ends, its waiting orders learn of it.
  struct flightEnd {
    const Renewer& r;
    const store::Certificate& cert;
    std::shared_ptr<accountFlight>& flight;
    ~flightEnd() {
      if (flight) r.endFlight(cert, *flight, base::Secret());
    }
  } end_lead{*this, cert, lead};
  QV_ASSIGN_OR_RETURN(auto dns_env, loadDNSCredentials(ctx, cert));
  QV_ASSIGN_OR_RETURN(solver http, httpProviderFor(cert));
  auto resolvers = currentResolvers();

  acme::Request req{.CADirURL = cert.CADirURL,
                    .Email = cert.AccountEmail,
                    .Domains = cert.Domains(),
                    .KeyType = cert.KeyType,
                    .ChallengeType = cert.ChallengeType,
                    .DNSProvider = cert.DNSProvider,
                    .DNSEnv = std::move(dns_env),
                    .Resolvers = *resolvers,
                    .HTTPIface = cert.HTTPIface,
                    .HTTPPort = cert.HTTPPort,
                    .HTTPProvider = http.Use,
                    .TLSIface = cert.TLSIface,
                    .TLSPort = cert.TLSPort,
                    .EABKID = cert.EABKID,
                    .EABHMAC = base::Secret(cert.EABHMAC),
                    .AccountKeyPEM = std::move(account_key)};
  if (lead) {
    req.OnAccount = [&](const base::Secret& pem) {
      // A failure here is met again when the order's key is saved below.
      (void)saveAccountKey(ctx, cert, pem);
      endFlight(cert, *lead, pem);
    };
  }
  auto ordered = obtain_(ctx, req);
  if (!ordered) return std::move(ordered).error();
  QV_RETURN_IF_ERROR(saveAccountKey(ctx, cert, ordered->AccountKeyPEM));
  if (lead) endFlight(cert, *lead, ordered->AccountKeyPEM);

  // Read before anything is stored: a certificate whose expiry cannot be
  // read must not replace the material that still works.
  auto not_after = leafExpiry(ordered->CertificatePEM);
  if (!not_after) return Wrap("parse certificate expiry", std::move(not_after).error());
  auto sealed = cipher_.Encrypt(ordered->PrivateKeyPEM.View());
  if (!sealed) return Wrap("encrypt private key", std::move(sealed).error());
  QV_RETURN_IF_ERROR(certs_.StoreMaterial(
      ctx, cert.ID,
      {.CertificatePEM = ordered->CertificatePEM, .ChainPEM = ordered->IssuerPEM, .PrivateKeyEnc = *sealed}));
  return RenewResult{.NotAfter = *not_after};
}

Result<Renewer::solver> Renewer::httpProviderFor(const store::Certificate& cert) const {
  solver out;
  if (cert.ChallengeType != acme::kHTTP01) return out;
  if (!cert.HTTPAgentID.empty()) {
    if (agentHTTP_ == nullptr) return i18n::E("err.renew.agent_http", cert.HTTPAgentID);
    out.Owned = std::make_unique<agentchallenge::Provider>(agentHTTP_->Provider(cert.HTTPAgentID, cert.HTTPWebroot));
  } else if (!cert.HTTPWebroot.empty()) {
    out.Owned = std::make_unique<webroot::Provider>(cert.HTTPWebroot);
  } else if (httpSolver_ != nullptr) {
    out.Use = httpSolver_;
    return out;
  }
  out.Use = out.Owned.get();
  return out;
}

Result<std::map<std::string, std::string>> Renewer::loadDNSCredentials(const base::Context& ctx,
                                                                       const store::Certificate& cert) const {
  if (dnsCreds_ == nullptr) return std::map<std::string, std::string>{};
  QV_ASSIGN_OR_RETURN(auto cred, resolveCredential(ctx, cert));
  if (!cred) return std::map<std::string, std::string>{};
  auto opened = cipher_.Decrypt(cred->SecretsEnc);
  if (!opened) return Wrap("decrypt dns credentials", std::move(opened).error());
  auto values = DecodeCredentialSecrets(opened->View());
  if (!values) return Wrap("decode dns credentials", std::move(values).error());
  return values;
}

Result<std::optional<store::DNSCredential>> Renewer::resolveCredential(const base::Context& ctx,
                                                                       const store::Certificate& cert) const {
  if (!cert.DNSCredentialID.empty()) {
    QV_ASSIGN_OR_RETURN(auto cred, dnsCreds_->Get(ctx, cert.DNSCredentialID));
    if (!cred) return i18n::E("err.renew.cred_gone", cert.DNSCredentialID);
    return cred;
  }
  if (cert.DNSProvider.empty()) return std::optional<store::DNSCredential>{};
  auto all = dnsCreds_->List(ctx);
  if (!all) return i18n::Wrap(std::move(all).error(), "err.cred.list_dns");
  std::vector<store::DNSCredential> matching;
  for (auto& c : *all) {
    if (base::EqualFoldASCII(c.Provider, cert.DNSProvider)) matching.push_back(std::move(c));
  }
  if (matching.empty()) return std::optional<store::DNSCredential>{};
  if (matching.size() == 1) return std::optional<store::DNSCredential>{std::move(matching.front())};
  std::vector<std::string> names;
  for (const auto& c : matching) names.push_back(c.Name);
  return i18n::E("err.renew.several_creds", cert.DNSProvider, base::Join(names, ", "));
}

Result<base::Secret> Renewer::loadAccountKey(const base::Context& ctx, const store::Certificate& cert) const {
  QV_ASSIGN_OR_RETURN(auto sealed, accounts_.Get(ctx, cert.CADirURL, cert.AccountEmail));
  if (!sealed) return base::Secret();
  auto opened = cipher_.Decrypt(*sealed);
  if (!opened) return Wrap("decrypt account key", std::move(opened).error());
  return std::move(opened).value();
}

Result<base::Secret> Renewer::accountKeyFor(const base::Context& ctx, const store::Certificate& cert,
                                            std::shared_ptr<accountFlight>& lead) const {
  std::string pair = FlightKey(cert);
  while (true) {
    QV_ASSIGN_OR_RETURN(base::Secret key, loadAccountKey(ctx, cert));
    if (!key.Empty()) return key;
    std::shared_ptr<accountFlight> flight;
    {
      base::MutexLock lock(flightsMu_);
      auto [it, fresh] = flights_.try_emplace(pair);
      if (fresh) {
        it->second = std::make_shared<accountFlight>();
        lead = it->second;
        return key;
      }
      flight = it->second;
    }
    std::optional<base::Secret> registered = awaitFlight(ctx, *flight);
    if (!registered) return *ctx.Err();
    if (!registered->Empty()) return std::move(*registered);
    // The order that registered ended before the CA knew the account: the
    // next one tries.
  }
}

std::optional<base::Secret> Renewer::awaitFlight(const base::Context& ctx, accountFlight& flight) const {
  // A wait for the CA like any other: parked, its thread left to other
  // renewals, and holding no lock that the order it waits for needs.
  base::Notifier woken;
  auto stop = ctx.OnDone([&woken] { woken.Signal(); });
  const base::Clock& clock = base::RealClock::Get();
  {
    base::MutexLock lock(flightsMu_);
    flight.Waiting.push_back(&woken);
  }
  while (true) {
    {
      base::MutexLock lock(flightsMu_);
      if (flight.Ended || ctx.Done()) {
        std::erase(flight.Waiting, &woken);
        if (!flight.Ended) return std::nullopt;
        return base::Secret(flight.Key.View());
      }
    }
    base::PauseUntil(woken, clock, clock.Now() + std::chrono::minutes(1));
  }
}

void Renewer::endFlight(const store::Certificate& cert, accountFlight& flight, const base::Secret& key) const {
  base::MutexLock lock(flightsMu_);
  if (flight.Ended) return;
  flight.Ended = true;
  flight.Key = base::Secret(key.View());
  if (auto it = flights_.find(FlightKey(cert));
      it != flights_.end() && it->second.get() == &flight) {
    flights_.erase(it);
  }
  for (base::Notifier* w : flight.Waiting) w->Signal();
}

Result<void> Renewer::saveAccountKey(const base::Context& ctx, const store::Certificate& cert,
                                     const base::Secret& pem) const {
  if (pem.Empty()) return Ok();
  auto sealed = cipher_.Encrypt(pem.View());
  if (!sealed) return Wrap("encrypt account key", std::move(sealed).error());
  return accounts_.Upsert(ctx, cert.CADirURL, cert.AccountEmail, *sealed);
}

}  // namespace quorvane::scheduler
