// The local CA services of a server with a local CA: the known CAs, the
// linking of imported certificates to the CA that issued them, and the
// revocation of the certificates a local CA issued. The other operations
// keep the answers of a server without a local CA for now.

#include <set>
#include <utility>

#include "base/mutex.h"
#include "localca/certs.h"
#include "logging/logging.h"
#include "store/certificate_repo.h"
#include "store/local_ca_repo.h"
#include "web/ca/ca.h"
#include "web/ca/localca_revoke_internal.h"
#include "web/core/admin_services.h"
#include "web/core/wing.h"

namespace quorvane::web {

namespace {

class localCAServiceSet final : public AdminServices, private core::Wing {
 public:
  localCAServiceSet(core::Deps& deps, const store::LocalCARepo& cas, localca::Issuer* issuer,
                    const crlserver::Service* crl)
      : core::Wing(deps), deps_(deps), cas_(cas), absent_(absentAdminServices()), revoker_(deps, cas, issuer, crl,
                 [this](const base::Context& ctx, std::string_view action, std::string_view target,
                        const i18n::Msg& detail) { recordAuditMsg(ctx, action, target, {detail}); }) {}

  Result<std::vector<knownCA>> knownCAs(const base::Context& ctx) override {
    QV_ASSIGN_OR_RETURN(auto listed, cas_.List(ctx));
    std::vector<knownCA> out;
    for (auto& ca : listed) {
      auto cert = localca::ParseCert(ca.CertificatePEM);
      if (!cert || !*cert) continue;
      out.push_back(knownCA{.CA = std::move(ca), .Cert = std::move(*cert)});
    }
    return out;
  }

  void linkImported(const base::Context& ctx, const std::vector<knownCA>& cas) override;

  bool canRenewImported(const base::Context& ctx) override { return absent_->canRenewImported(ctx); }
  caDomainSplit caDomainGroup(const base::Context& ctx, std::vector<views::CertRow> rows) override {
    return absent_->caDomainGroup(ctx, std::move(rows));
  }
  std::optional<views::CertRevocation> certRevocation(const base::Context& ctx,
                                                      const store::Certificate& cert) override {
    return revoker_.certRevocation(ctx, cert);
  }
  Result<std::int64_t> revokeCertificate(const base::Context& ctx, const store::Certificate& cert,
                                         std::int64_t reason, bool reissue) override {
    return revoker_.revokeCertificate(ctx, cert, reason, reissue);
  }
  void revokeSupersededIfDeployed(const base::Context& ctx, std::string_view cert_id) override {
    revoker_.revokeSupersededIfDeployed(ctx, cert_id);
  }
  void addProblemDialogs(const base::Context& ctx, const store::Certificate& cert,
                         std::vector<views::TaskRow>& rows) override {
    absent_->addProblemDialogs(ctx, cert, rows);
  }

 private:
  // The known CAs by ID and thumbprint: a changed set may link what the
  // last one could not.
  static std::string fingerprint(const std::vector<knownCA>& cas) {
    std::string out;
    for (const auto& ca : cas) out += ca.CA.ID + ":" + localca::Thumbprint(*ca.Cert) + ";";
    return out;
  }

  core::Deps& deps_;
  const store::LocalCARepo& cas_;
  std::unique_ptr<AdminServices> absent_;
  revocations revoker_;
  // What the last pass found: the known CAs it ran with, the certificate
  // table's change count before it (only when it linked nothing), and the
  // imported rows (ID, material revision) none of those CAs issued.
  base::Mutex mu_;
  std::string seenCAs_ QV_GUARDED_BY(mu_);
  std::optional<std::int64_t> seenChanges_ QV_GUARDED_BY(mu_);
  std::set<std::pair<std::string, std::int64_t>> unlinkable_ QV_GUARDED_BY(mu_);
};

void localCAServiceSet::linkImported(const base::Context& ctx, const std::vector<knownCA>& cas) {
  if (cas.empty() || deps_.certs == nullptr) return;
  const store::CertificateRepo& certs = *deps_.certs;
  std::string seen = fingerprint(cas);
  auto changes = certs.ChangeCount(ctx);
  std::set<std::pair<std::string, std::int64_t>> unlinkable;
  {
    base::MutexLock lock(mu_);
    if (seenCAs_ != seen) {
      seenCAs_ = seen;
      seenChanges_.reset();
      unlinkable_.clear();
    }
    if (changes && seenChanges_ == *changes) return;
    unlinkable = unlinkable_;
  }
  std::set<std::string, std::less<>> candidates;
  auto listed = certs.EachShown(ctx, [&](const store::Certificate& c) -> Result<void> {
    if (c.Imported() && !c.IsCA && c.LocalCAID.empty()) candidates.insert(c.ID);
    return Ok();
  });
  if (!listed) return;
  std::vector<std::pair<std::pair<std::string, std::int64_t>, std::string>> unread;
  if (!candidates.empty()) {
    auto read = certs.EachCertificatePEM(ctx, [&](std::string_view id, std::int64_t rev, std::string_view pem) {
      if (candidates.contains(id) && !unlinkable.contains({std::string(id), rev})) {
        unread.push_back({{std::string(id), rev}, std::string(pem)});
      }
      return Result<void>{};
    });
    if (!read) return;
  }
  bool linked = false;
  std::vector<std::pair<std::string, std::int64_t>> found_unlinkable;
  for (const auto& [key, pem] : unread) {
    auto cert = localca::ParseCert(pem);
    if (!cert || !*cert) {
      found_unlinkable.push_back(key);
      continue;
    }
    const knownCA* ca = issuingCA(**cert, cas);
    if (ca == nullptr) {
      found_unlinkable.push_back(key);
      continue;
    }
    if (auto done = certs.LinkLocalCA(ctx, key.first, ca->CA.ID); !done) {
      deps_.logger->Error("link imported certificate", {{"certificate", key.first}, {"error", done.error()}});
      continue;
    }
    linked = true;
  }
  base::MutexLock lock(mu_);
  if (seenCAs_ != seen) return;
  unlinkable_.insert(found_unlinkable.begin(), found_unlinkable.end());
  // After a link the count moved by our own write; the next pass reads the
  // rows again, cheaply, as their unlinkable ones are remembered.
  if (changes && !linked) seenChanges_ = *changes;
}

}  // namespace

std::unique_ptr<AdminServices> localCAServices(core::Deps& deps, const store::LocalCARepo& cas,
                                               localca::Issuer* issuer, const crlserver::Service* crl) {
  return std::make_unique<localCAServiceSet>(deps, cas, issuer, crl);
}

}  // namespace quorvane::web
