// The local CA services of a server with a local CA: the known CAs, the
// linking of imported certificates to the CA that issued them, and the
// revocation of the certificates a local CA issued. The other operations
// keep the answers of a server without a local CA for now.

#include <algorithm>
#include <chrono>
#include <iterator>
#include <map>
#include <set>
#include <utility>

#include "base/mutex.h"
#include "base/clock.h"
#include "localca/certs.h"
#include "logging/logging.h"
#include "store/audit_repo.h"
#include "store/certificate.h"
#include "store/certificate_repo.h"
#include "store/local_ca_repo.h"
#include "web/ca/ca.h"
#include "web/ca/localca_revoke_internal.h"
#include "web/core/admin_services.h"
#include "web/core/wing.h"
#include "web/views/forms.h"
#include "web/views/localca.h"

namespace quorvane::web {

namespace {

class localCAServiceSet final : public AdminServices, private core::Wing {
 public:
  localCAServiceSet(core::Deps& deps, store::DB* db, const store::LocalCARepo& cas, localca::Issuer* issuer,
                    const crlserver::Service* crl)
      : core::Wing(deps), deps_(deps), cas_(cas), absent_(absentAdminServices()), revoker_(deps, db, cas, issuer, crl,
                 [this](const base::Context& ctx, std::string_view action, std::string_view target,
                        const i18n::Msg& detail) { return auditEntryMsg(ctx, action, target, {detail}); }) {}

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

  bool canRenewImported(const base::Context& ctx) override;
  caDomainSplit caDomainGroup(const base::Context& ctx, std::vector<views::CertRow> rows) override;
  std::optional<views::CertRevocation> certRevocation(const base::Context& ctx,
                                                      const store::Certificate& cert) override {
    return revoker_.certRevocation(ctx, cert);
  }
  Result<std::int64_t> revokeCertificate(const base::Context& ctx, const store::Certificate& cert,
                                         std::int64_t reason, bool reissue) override {
    return revoker_.revokeCertificate(ctx, cert, reason, reissue);
  }
  void revokeSupersededIfDeployed(const base::Context& ctx, const store::Certificate& cert) override {
    revoker_.revokeSupersededIfDeployed(ctx, cert);
  }
  inTransaction revokeSupersededIn(const base::Context& ctx, const store::Certificate& cert) override {
    return revoker_.revokeSupersededIn(ctx, cert);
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

bool localCAServiceSet::canRenewImported(const base::Context& ctx) {
  auto cas = knownCAs(ctx);
  if (!cas) return false;
  return std::any_of(cas->begin(), cas->end(),
                     [](const knownCA& ca) { return ca.CA.HasKey() && (!ca.CA.Root() || ca.CA.Imported); });
}

caDomainSplit localCAServiceSet::caDomainGroup(const base::Context& ctx, std::vector<views::CertRow> rows) {
  auto cas = knownCAs(ctx);
  if (!cas || cas->empty()) return {.Group = std::nullopt, .Rows = std::move(rows)};
  std::vector<const store::LocalCA*> sorted;
  for (const auto& ca : *cas) sorted.push_back(&ca.CA);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const store::LocalCA* a, const store::LocalCA* b) { return a->Name < b->Name; });
  // The tree's order; only its CAs take rows, so a CA outside it (an
  // intermediate whose root is not known) leaves its rows in the list.
  std::vector<std::pair<const store::LocalCA*, std::int64_t>> tree;
  for (const store::LocalCA* root : sorted) {
    if (!root->Root()) continue;
    tree.emplace_back(root, 0);
    for (const store::LocalCA* sub : sorted) {
      if (sub->ParentID == root->ID) tree.emplace_back(sub, 1);
    }
  }
  std::map<std::string, std::vector<views::CertRow>, std::less<>> by_ca;
  for (const auto& [ca, depth] : tree) by_ca[ca->ID];
  std::vector<views::CertRow> rest;
  for (auto& row : rows) {
    auto at = row.ProjectID.empty() ? by_ca.find(row.LocalCAID) : by_ca.end();
    if (at == by_ca.end()) {
      rest.push_back(std::move(row));
    } else {
      at->second.push_back(std::move(row));
    }
  }
  const base::Time soon = (deps_.clock ? *deps_.clock : base::RealClock::Get()).Now() + std::chrono::hours(24 * 30);
  std::vector<views::CAGroup> groups;
  for (const auto& [ca, depth] : tree) {
    std::vector<views::CertRow>& own = by_ca[ca->ID];
    if (own.empty()) continue;
    views::CAGroup group{.CA = caRow(*ca, nullptr), .Depth = depth};
    std::vector<views::CertRow> leaves;
    for (auto& row : own) {
      if (row.IsCA) {
        group.Rows.push_back(std::move(row));
        continue;
      }
      if (row.Status == store::kStatusError || (!base::IsZero(row.NotAfter) && row.NotAfter < soon)) ++group.Expiring;
      leaves.push_back(std::move(row));
    }
    std::stable_sort(leaves.begin(), leaves.end(),
                     [](const views::CertRow& a, const views::CertRow& b) { return a.CommonName < b.CommonName; });
    std::move(leaves.begin(), leaves.end(), std::back_inserter(group.Rows));
    groups.push_back(std::move(group));
  }
  if (groups.empty()) return {.Group = std::nullopt, .Rows = std::move(rest)};
  return {.Group = views::ProjectGroup{.CAs = std::move(groups)}, .Rows = std::move(rest)};
}

}  // namespace

std::unique_ptr<AdminServices> localCAServices(core::Deps& deps, store::DB* db, const store::LocalCARepo& cas,
                                               localca::Issuer* issuer, const crlserver::Service* crl) {
  return std::make_unique<localCAServiceSet>(deps, db, cas, issuer, crl);
}

}  // namespace quorvane::web
