// Revoking certificates a local CA issued: the revocation block of the
// detail page, revoking from the web form and the management API, the
// setting to revoke superseded issuances and the revocation that follows a
// deployment to every target.

#include "web/ca/localca_revoke_internal.h"

#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/timefmt.h"
#include "httpd/request.h"
#include "httpd/response.h"
#include "localca/certs.h"
#include "localca/issuer.h"
#include "logging/logging.h"
#include "scheduler/scheduler.h"
#include "store/certificate_repo.h"
#include "store/conventions.h"
#include "store/deployment_task_repo.h"
#include "store/history_repo.h"
#include "store/local_ca_repo.h"
#include "web/ca/ca.h"
#include "web/core/admin_services.h"
#include "web/core/http.h"

namespace quorvane::web {

namespace {

// How long clients keep a list when the CA has none yet.
constexpr int kNoListDays = 7;

std::string revokeReasonKey(std::int64_t reason) { return "crl.reason." + std::to_string(reason); }

i18n::Msg revokedMsg(std::int64_t count, std::int64_t reason) {
  return i18n::M("msg.crl.revoked", std::to_string(count), i18n::MsgArg(revokeReasonKey(reason)));
}

// What the group step of one result's superseded revocation did, read once
// the result's transaction committed.
struct supersededJob {
  bool Ran = false;
  bool Failed = false;
  localca::SupersededMark Mark;
};

}  // namespace

ossl::X509Ptr currentCert(const base::Context& ctx, const store::CertificateRepo& certs, std::string_view cert_id) {
  auto material = certs.GetMaterial(ctx, cert_id);
  if (!material || material->CertificatePEM.empty()) return nullptr;
  auto parsed = localca::ParseCert(material->CertificatePEM);
  if (!parsed) return nullptr;
  return std::move(*parsed);
}

std::string firstCRLURL(const X509& cert) {
  auto* points = static_cast<CRL_DIST_POINTS*>(X509_get_ext_d2i(&cert, NID_crl_distribution_points, nullptr, nullptr));
  if (points == nullptr) return "";
  std::string out;
  for (int i = 0; i < sk_DIST_POINT_num(points) && out.empty(); ++i) {
    const DIST_POINT* point = sk_DIST_POINT_value(points, i);
    if (point->distpoint == nullptr || point->distpoint->type != 0) continue;
    const GENERAL_NAMES* names = point->distpoint->name.fullname;
    for (int j = 0; j < sk_GENERAL_NAME_num(names); ++j) {
      const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, j);
      if (name->type != GEN_URI) continue;
      const ASN1_IA5STRING* uri = name->d.uniformResourceIdentifier;
      out.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                 static_cast<std::size_t>(ASN1_STRING_length(uri)));
      break;
    }
  }
  CRL_DIST_POINTS_free(points);
  return out;
}

revocations::revocations(core::Deps& deps, store::DB* db, const store::LocalCARepo& cas, localca::Issuer* issuer,
                         const crlserver::Service* crl, AuditFunc audit)
    : deps_(deps), db_(db), cas_(cas), issuer_(issuer), crl_(crl), audit_(std::move(audit)) {}

base::Time revocations::now() const {
  return deps_.clock != nullptr ? deps_.clock->Now() : base::RealClock::Get().Now();
}

bool revocations::revocable(const store::Certificate& cert) const {
  return !cert.IsCA && !cert.LocalCAID.empty() && (cert.Internal() || cert.Imported());
}

std::optional<views::CertRevocation> revocations::certRevocation(const base::Context& ctx,
                                                                 const store::Certificate& cert) const {
  if (issuer_ == nullptr || crl_ == nullptr || deps_.certs == nullptr || !revocable(cert)) return std::nullopt;
  auto ca = cas_.Get(ctx, cert.LocalCAID);
  if (!ca || !*ca) return std::nullopt;
  base::Time at = now();
  views::CertRevocation out{.CAName = (*ca)->Name,
                            .RevokeSuperseded = cert.RevokeSuperseded,
                            .CanReissue = cert.Internal(),
                            .Now = at};
  if ((*ca)->HasKey()) {
    auto ca_cert = localca::ParseCert((*ca)->CertificatePEM);
    out.Possible = ca_cert && *ca_cert && localca::CanSignCRL(**ca_cert);
  }
  ossl::X509Ptr current = currentCert(ctx, *deps_.certs, cert.ID);
  if (current) {
    out.Serial = localca::SerialHex(*X509_get0_serialNumber(current.get()));
    out.CRLURL = firstCRLURL(*current);
  }
  auto issued = cas_.IssuedFor(ctx, cert.ID);
  if (!issued) {
    deps_.logger->Error("list issuances", {{"certificate", cert.ID}, {"error", issued.error()}});
  } else {
    for (const auto& e : *issued) {
      views::IssuanceRow row{.Serial = e.Serial,
                             .IssuedAt = e.IssuedAt,
                             .NotAfter = e.NotAfter,
                             .Current = current && e.Serial == out.Serial,
                             .Revoked = e.RevokedAt != base::Time{},
                             .Reason = e.Reason};
      if (row.Current && row.Revoked) out.Revoked = true;
      out.Issuances.push_back(std::move(row));
    }
  }
  bool listed = false;
  for (const auto& row : out.Issuances) listed = listed || row.Current;
  if (current && !listed) {
    out.Issuances.insert(out.Issuances.begin(), views::IssuanceRow{.Serial = out.Serial,
                                                                   .IssuedAt = ossl::NotBefore(*current),
                                                                   .NotAfter = ossl::NotAfter(*current),
                                                                   .Current = true});
  }
  if (cert.Status == store::kStatusRevoked) out.Revoked = true;
  auto list = cas_.CRL(ctx, cert.LocalCAID);
  out.ListNextUpdate = list && list->Number > 0 ? list->NextUpdate : base::AddDate(at, 0, 0, kNoListDays);
  return out;
}

revocations::traceEntries revocations::entriesOf(const base::Context& ctx, const store::Certificate& cert,
                                                 std::int64_t count, std::int64_t reason) const {
  i18n::Msg msg = revokedMsg(count, reason);
  i18n::Text text({msg});
  traceEntries out;
  if (deps_.history != nullptr) {
    out.History = store::HistoryEntry{.CertificateID = cert.ID,
                                      .Event = std::string(store::kEventRevoked),
                                      .Detail = text.String(),
                                      .DetailMsg = text.Encode(),
                                      .CreatedAt = now()};
  }
  if (deps_.audit != nullptr && audit_) out.Audit = audit_(ctx, "certificate_revoke", cert.CommonName, msg);
  // Named here, so that the transaction that writes them holds the
  // database only for the statements.
  if (out.History) out.History->ID = store::NewID();
  if (out.Audit && out.Audit->ID.empty()) out.Audit->ID = store::NewID();
  return out;
}

// The revocation itself stands: a lost history line does not undo it, and a
// lost audit entry is logged.
void revocations::logAudit(const Error& err) const {
  deps_.logger->Error("audit", {{"action", "certificate_revoke"}, {"error", err}});
}

Result<void> revocations::traceIn(store::Tx& tx, const base::Context& ctx, const store::Certificate& cert,
                                  std::int64_t count, std::int64_t reason) const {
  return writeIn(tx, entriesOf(ctx, cert, count, reason));
}

Result<void> revocations::writeIn(store::Tx& tx, traceEntries e) const {
  if (e.History) QV_RETURN_IF_ERROR(deps_.history->Add(tx, std::move(*e.History)));
  if (e.Audit) QV_RETURN_IF_ERROR(deps_.audit->Add(tx, std::move(*e.Audit)));
  return Ok();
}

void revocations::trace(const base::Context& ctx, const store::Certificate& cert, std::int64_t count,
                        std::int64_t reason) const {
  traceEntries e = entriesOf(ctx, cert, count, reason);
  if (db_ != nullptr) {
    // One transaction for both: one wait for the connection and the disk.
    auto tx = db_->Begin(ctx);
    if (!tx) {
      logAudit(tx.error());
    } else {
      if (e.History) (void)deps_.history->Add(*tx, std::move(*e.History));
      if (e.Audit) {
        if (auto added = deps_.audit->Add(*tx, std::move(*e.Audit)); !added) logAudit(added.error());
      }
      if (auto committed = tx->Commit(); !committed) logAudit(committed.error());
    }
  } else {
    if (e.History) (void)deps_.history->Add(ctx, std::move(*e.History));
    if (e.Audit) {
      if (auto added = deps_.audit->Add(ctx, std::move(*e.Audit)); !added) logAudit(added.error());
    }
  }
  if (deps_.events) deps_.events->publish("certificates");
}

Result<std::int64_t> revocations::revokeCertificate(const base::Context& ctx, const store::Certificate& cert,
                                                    std::int64_t reason, bool reissue) const {
  if (issuer_ == nullptr || deps_.certs == nullptr || !revocable(cert)) return i18n::E("err.crl.not_revocable");
  ossl::X509Ptr current = currentCert(ctx, *deps_.certs, cert.ID);
  localca::RevokeResult revoked = issuer_->Revoke(ctx, cert.LocalCAID, cert.ID, current.get(), reason);
  if (revoked.Err) {
    // Marked entries stay marked even though their list is not signed:
    // they are traced now, and a repeated request signs and completes.
    if (revoked.Count > 0) trace(ctx, cert, revoked.Count, reason);
    return std::move(*revoked.Err);
  }
  std::optional<Error> stored;
  if (reissue && cert.Internal()) {
    if (auto renew = deps_.certs->RequestRenew(ctx, cert.ID); !renew) {
      stored = std::move(renew).error();
    } else if (deps_.scheduler != nullptr) {
      deps_.scheduler->Wake();
    }
  } else if (auto marked = deps_.certs->MarkRevoked(ctx, cert.ID); !marked) {
    stored = std::move(marked).error();
  }
  trace(ctx, cert, revoked.Count, reason);
  if (stored) return std::move(*stored);
  return revoked.Count;
}

bool revocations::supersedes(const store::Certificate& cert) const {
  if (issuer_ == nullptr || deps_.tasks == nullptr || deps_.certs == nullptr) return false;
  return cert.RevokeSuperseded && cert.Internal() && !cert.IsCA && cert.NotAfter != base::Time{};
}

void revocations::revokeSupersededIfDeployed(const base::Context& ctx, const store::Certificate& cert) const {
  if (!supersedes(cert)) return;
  // Only once the certificate has tasks and every one of them holds the
  // current certificate without error, counted in one read with the
  // certificate itself: the same expiry, and the same material, since a
  // renewal within the same second keeps the expiry and a target that still
  // holds the material before must not see it revoked.
  auto delivered = deps_.tasks->DeliveredCertificate(ctx, cert.ID);
  if (!delivered || !*delivered || (*delivered)->empty()) return;
  auto current = localca::ParseCert(**delivered);
  if (!current || !*current) return;
  // With the database at hand, the traces go into the revocation's own
  // transaction: stored with it or not at all, and no wait of their own.
  bool traced = false;
  localca::Issuer::AlsoRevoked also;
  if (db_ != nullptr) {
    also = [&](store::Tx& tx, std::int64_t count) -> Result<void> {
      QV_RETURN_IF_ERROR(traceIn(tx, ctx, cert, count, store::kReasonSuperseded));
      traced = true;
      return Ok();
    };
  }
  localca::RevokeResult revoked = issuer_->RevokeSuperseded(ctx, cert.LocalCAID, cert.ID, **current, also);
  if (revoked.Err) {
    deps_.logger->Warn("revoke superseded certificate", {{"certificate", cert.ID}, {"error", *revoked.Err}});
  }
  if (revoked.Count == 0) return;
  if (!traced) {
    trace(ctx, cert, revoked.Count, store::kReasonSuperseded);
  } else if (deps_.events) {
    deps_.events->publish("certificates");
  }
}

inTransaction revocations::revokeSupersededIn(const base::Context& ctx, const store::Certificate& cert) const {
  if (!supersedes(cert)) return {};
  auto later = [this, cert](const base::Context& after) { revokeSupersededIfDeployed(after, cert); };
  // Without the database the traces cannot join tx: all of it runs after.
  if (db_ == nullptr) return [later](store::Tx&) -> afterCommit { return later; };
  // Made now, so that tx holds the database only for the statements: the
  // CA as parsed with its key checked, and the traces of the usual single
  // revocation.
  // Shared, as the write is a copyable function and the CA's objects are not.
  std::shared_ptr<const localca::LoadedCA> signer;
  if (auto parsed = issuer_->ParsedSigner(cert.LocalCAID)) {
    signer = std::make_shared<const localca::LoadedCA>(std::move(*parsed));
  }
  // Refused before anything is written (a CA not parsed yet): it runs on
  // its own once the result is stored, judged on the CA as stored then.
  if (!signer) return [later](store::Tx&) -> afterCommit { return later; };
  // The revocation is a step of the result's group: the thread that commits
  // the group runs the steps of all its results one after the other, its
  // caches warm, where each result's own hold ran on a thread of its own and
  // paid for them cold; the list's step follows them, and one sync stores
  // the results, their revocations and the list. A second result of the
  // same certificate in the group leaves no second step: the one that runs
  // sees both results stored.
  auto job = std::make_shared<supersededJob>();
  store::GroupStep step;
  step.Run = [this, job, ctx, cert, signer, single = entriesOf(ctx, cert, 1, store::kReasonSuperseded)](
                 store::Tx& tx) mutable -> Result<void> {
    job->Ran = true;
    // The delivered check reads the results the group stored; the current
    // certificate's serial and validity are read from its DER without a
    // full parse.
    QV_ASSIGN_OR_RETURN(auto pem, deps_.tasks->DeliveredCertificate(tx, cert.ID));
    if (!pem || pem->empty()) return Ok();
    QV_ASSIGN_OR_RETURN(localca::CertFacts current, localca::ReadCertFacts(*pem));
    auto also = [&](store::Tx& in, std::int64_t count) -> Result<void> {
      if (count == 1) return writeIn(in, std::move(single));
      return traceIn(in, ctx, cert, count, store::kReasonSuperseded);
    };
    QV_ASSIGN_OR_RETURN(job->Mark, issuer_->RevokeSupersededInStep(tx, *signer, cert.ID, current, also));
    return Ok();
  };
  step.Done = [job](const Result<void>& outcome) { job->Failed = !outcome; };
  // Made now, so that tx holds the database only for the statements.
  afterCommit after = [this, id = cert.ID, job, later](const base::Context& done) {
    // Undone with the step's savepoint (the CA changed since it was
    // parsed, say): on its own, judged on the CA as stored now.
    if (job->Ran && job->Failed) return later(done);
    if (!job->Ran || job->Mark.Count == 0) return;
    localca::RevokeResult signed_lists = issuer_->CompleteRevocation(done, job->Mark);
    if (signed_lists.Err) {
      deps_.logger->Warn("revoke superseded certificate", {{"certificate", id}, {"error", *signed_lists.Err}});
    }
    if (deps_.events) deps_.events->publish("certificates");
  };
  return [this, later, signer, key = "revoke superseded " + cert.ID, step = std::move(step),
          after = std::move(after)](store::Tx& tx) mutable -> afterCommit {
    // A second call (none is made: the result's transaction calls it once)
    // finds the step gone and revokes on its own.
    if (!db_->Holds(tx) || !step.Run) return later;
    issuer_->LeaveList(tx, *signer);
    tx.BeforeGroupCommit(std::move(key), std::move(step));
    return std::move(after);
  };
}

void CA::handleRevokeForm(httpd::Request& r, httpd::Response& w) {
  const base::Context& ctx = r.Context();
  if (deps_.certs == nullptr) return uiError(w, r, 404, "err.cert_not_found");
  auto cert = deps_.certs->Get(ctx, r.PathValue("id"));
  if (!cert) return uiError(w, r, 404, "err.cert_not_found");
  if (auto parsed = parseFormBody(r); !parsed) return uiError(w, r, 400, "err.invalid_form");
  bool reissue = r.PostForm().Get("reissue") == "1";
  auto revoked = admin_->revokeCertificate(ctx, *cert, formReason(r), reissue);
  if (!revoked) {
    deps_.logger->Warn("revoke certificate", {{"certificate", cert->ID}, {"error", revoked.error()}});
    return uiErr(w, r, 400, revoked.error());
  }
  httpd::Redirect(r, w, withNotice("/certificates/" + cert->ID, reissue ? "revoked_reissue" : "revoked"), 303);
}

void CA::handleRevokeSupersededForm(httpd::Request& r, httpd::Response& w) {
  const base::Context& ctx = r.Context();
  if (deps_.certs == nullptr) return uiError(w, r, 404, "err.cert_not_found");
  auto cert = deps_.certs->Get(ctx, r.PathValue("id"));
  if (!cert) return uiError(w, r, 404, "err.cert_not_found");
  if (auto parsed = parseFormBody(r); !parsed) return uiError(w, r, 400, "err.invalid_form");
  bool on = r.PostForm().Get("on") == "1";
  if (!cert->Internal() || cert->IsCA) return uiError(w, r, 400, "err.crl.not_revocable");
  auto set = writeInTransaction(ctx, "set revoke superseded", [&](store::Tx& tx) -> Result<void> {
    QV_RETURN_IF_ERROR(deps_.certs->SetRevokeSuperseded(tx, cert->ID, on));
    return recordAuditIn(tx, ctx, "certificate_revoke_superseded", cert->CommonName, on ? "on" : "off");
  });
  if (!set) {
    deps_.logger->Error("set revoke superseded", {{"certificate", cert->ID}, {"error", set.error()}});
    return uiError(w, r, 500, "err.internal");
  }
  // The revocation the setting asks for is an action of its own, with its
  // own transaction and audit entries.
  if (on) {
    cert->RevokeSuperseded = true;
    admin_->revokeSupersededIfDeployed(ctx, *cert);
  }
  httpd::Redirect(r, w, "/certificates/" + cert->ID, 303);
}

void CA::handleRevokeCertificate(httpd::Request& r, httpd::Response& w) {
  const base::Context& ctx = r.Context();
  if (deps_.certs == nullptr) return writeError(w, 404, "certificate not found");
  auto cert = deps_.certs->Get(ctx, r.PathValue("id"));
  if (!cert) return writeError(w, 404, "certificate not found");
  std::int64_t reason = 0;
  bool reissue = false;
  if (auto decoded = decodeJSON(w, r, {jsonField("reason", reason), jsonField("reissue", reissue)}); !decoded) {
    return writeError(w, 400, "invalid request body");
  }
  auto revoked = admin_->revokeCertificate(ctx, *cert, reason, reissue);
  if (!revoked) {
    deps_.logger->Warn("revoke certificate", {{"certificate", cert->ID}, {"error", revoked.error()}});
    return writeError(w, 400, i18n::ErrorIn("en", revoked.error()));
  }
  writeJSON(w, 200, nlohmann::ordered_json{{"revoked", *revoked}});
}

}  // namespace quorvane::web
