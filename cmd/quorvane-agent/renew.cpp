// Renewal of the agent's client certificate: from 30 days before its expiry
// on every tick, with a fresh key; an expired one over the agent secret.
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "agent.h"
#include "answer.h"
#include "base/duration.h"
#include "base/file.h"
#include "base/timefmt.h"
#include "ossl/ossl.h"

namespace quorvane::agentcmd {

Result<base::Time> certExpiryOf(std::string_view pem) {
  auto block = ossl::FirstPEMBlock(pem);
  if (!block || block->Type != "CERTIFICATE") return Error("no certificate found in the stored PEM");
  auto cert = ossl::ParseCertDER(block->Bytes.View());
  if (!cert) return Wrap("parse client certificate", std::move(cert).error());
  return ossl::NotAfter(**cert);
}

Result<void> agent::ensureCertificate(const base::Context& ctx) {
  if (certExpiry == base::Time{}) return Ok();
  const auto left = certExpiry - clock.Now();
  if (left > kRenewBefore) return Ok();
  const bool expired = left <= base::Time::duration::zero();
  if (expired) {
    if (agentSecret().Empty()) {
      return Error(fmt::format(
          "the client certificate expired at {} and this agent has no secret to recover with: delete {} and restart "
          "to enroll again",
          base::FormatRFC3339(certExpiry), base::UTF8Of(dataDir())));
    }
    logger->Warn("client certificate has expired; recovering with the agent secret",
                 {{"expired_at", base::FormatRFC3339(certExpiry)}});
  } else {
    const auto hours = std::chrono::round<std::chrono::hours>(left);
    logger->Info("renewing the client certificate",
                 {{"expires_at", base::FormatRFC3339(certExpiry)}, {"remaining", base::FormatDuration(hours)}});
  }
  return renewCertificate(ctx, expired);
}

Result<void> agent::renewCertificate(const base::Context& ctx, bool expired) {
  auto made = generateCSR(agentID());
  if (!made) return Wrap("generate csr", std::move(made).error());
  nlohmann::json body = {{"csr", made->CSRPEM}};

  clientPtr via;
  if (expired) {
    // No client certificate (the server would refuse the expired one) and
    // no stored agent CA: the secret alone authenticates this request.
    QV_ASSIGN_OR_RETURN(via, serverClient(agentIdentity{}));
  } else {
    via = httpClient();
  }
  nlohmann::json answer;
  if (auto r = doWith(ctx, *via, "POST", "/api/v1/agents/" + pathSegment(agentID()) + "/certificate", body.dump(), &answer);
      !r) {
    return Wrap("request a renewed certificate", std::move(r).error());
  }
  QV_ASSIGN_OR_RETURN(std::string cert, answerText(answer, "client_cert_pem"));
  QV_ASSIGN_OR_RETURN(std::string ca, answerText(answer, "ca_cert_pem"));
  if (cert.empty()) return Error("the server returned no certificate");

  agentIdentity renewed{.ID = id, .CertPEM = std::move(cert), .KeyPEM = std::move(made->KeyPEM),
                        .CAPEM = std::move(ca), .Secret = {}};
  auto expiry = certExpiryOf(renewed.CertPEM);
  // A certificate for another key would be stored beside the new key, and
  // the next start could not load the pair.
  if (expiry) {
    if (auto pair = CheckKeyPair(renewed.CertPEM, renewed.KeyPEM.View()); !pair) expiry = std::move(pair).error();
  }
  if (!expiry) return Wrap("the server returned an unusable certificate", std::move(expiry).error());

  if (auto r = saveIdentity(renewed); !r) return Wrap("persist the renewed identity", std::move(r).error());
  auto next = serverClient(renewed);
  if (!next) return Wrap("use the renewed certificate", std::move(next).error());
  setClient(std::move(*next));
  certExpiry = *expiry;
  logger->Info("client certificate renewed", {{"valid_until", base::FormatRFC3339(certExpiry)}});
  return Ok();
}

}  // namespace quorvane::agentcmd
