#pragma once

// The revocation of certificates a local CA issued, as the local CA
// services run it: the detail page's revocation block, revoking by hand and
// revoking superseded issuances once every target holds the new one.
// Package web_ca only.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "i18n/message.h"
#include "ossl/ossl.h"
#include "store/audit_repo.h"
#include "store/db.h"
#include "store/history_repo.h"
#include "web/core/admin_services.h"
#include "web/core/deps.h"
#include "web/views/certs.h"

namespace quorvane {
namespace crlserver {
class Service;
}
namespace localca {
class Issuer;
}
namespace store {
class LocalCARepo;
struct Certificate;
}  // namespace store
}  // namespace quorvane

namespace quorvane::web {

// Thread-safe: holds no state of its own; two revocations of one
// certificate are ordered by the store.
class revocations {
 public:
  // The audit entry of an action with its detail, as the caller's audit
  // trail writes it.
  using AuditFunc = std::function<store::AuditEntry(const base::Context& ctx, std::string_view action,
                                                    std::string_view target, const i18n::Msg& detail)>;

  // issuer and crl may be null: no certificate is revocable then. db, the
  // database of the history and audit repositories, may be null: their
  // entries of a revocation are then written one by one.
  revocations(core::Deps& deps, store::DB* db, const store::LocalCARepo& cas, localca::Issuer* issuer,
              const crlserver::Service* crl, AuditFunc audit);

  // The block of a certificate a local CA issued or that was imported under
  // one; nothing for any other, or without issuer or service.
  std::optional<views::CertRevocation> certRevocation(const base::Context& ctx, const store::Certificate& cert) const;
  // Revokes every valid issuance and gives how many. A refusal or failure is
  // returned; when entries were marked before a failure (a list that could
  // not be signed), their history entry and audit action are still written
  // and the status is left as it was, for a repeated request to complete.
  Result<std::int64_t> revokeCertificate(const base::Context& ctx, const store::Certificate& cert,
                                         std::int64_t reason, bool reissue) const;
  // Revokes the superseded issuances once every task of the certificate
  // (the row as just read) deployed its current one; gives up silently
  // otherwise.
  void revokeSupersededIfDeployed(const base::Context& ctx, const store::Certificate& cert) const;
  // revokeSupersededIfDeployed as part of tx, as AdminServices describes.
  inTransaction revokeSupersededIn(const base::Context& ctx, const store::Certificate& cert) const;

 private:
  bool revocable(const store::Certificate& cert) const;
  // Whether cert's superseded issuances are revoked once every target holds
  // its current one, as far as the row tells.
  bool supersedes(const store::Certificate& cert) const;
  // The history entry and audit action of count revocations, as far as
  // their repositories are present.
  struct traceEntries {
    std::optional<store::HistoryEntry> History;
    std::optional<store::AuditEntry> Audit;
  };
  traceEntries entriesOf(const base::Context& ctx, const store::Certificate& cert, std::int64_t count,
                         std::int64_t reason) const;
  void logAudit(const Error& err) const;
  // The history entry and audit action of count revocations, in tx; the
  // first failure is returned, for the revocation to go with it.
  Result<void> traceIn(store::Tx& tx, const base::Context& ctx, const store::Certificate& cert, std::int64_t count,
                       std::int64_t reason) const;
  // The same for entries made before.
  Result<void> writeIn(store::Tx& tx, traceEntries e) const;
  // The history entry, audit action and live event of count revocations.
  void trace(const base::Context& ctx, const store::Certificate& cert, std::int64_t count, std::int64_t reason) const;
  base::Time now() const;

  core::Deps& deps_;
  store::DB* db_;
  const store::LocalCARepo& cas_;
  localca::Issuer* issuer_;
  const crlserver::Service* crl_;
  AuditFunc audit_;
};

// The row's stored certificate, parsed; null when there is no material or
// it cannot be read or parsed.
ossl::X509Ptr currentCert(const base::Context& ctx, const store::CertificateRepo& certs, std::string_view cert_id);

// The first URI of the first CRL distribution point; empty when none.
std::string firstCRLURL(const X509& cert);

}  // namespace quorvane::web
