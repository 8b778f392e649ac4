#include "localca/issuer.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <set>

#include "base/timefmt.h"
#include "i18n/message.h"
#include "localca/keys.h"
#include "localca/x509_build.h"
#include "store/conventions.h"

namespace quorvane::localca {
namespace {

// A list counts from five minutes before its signing, for clocks that lag.
constexpr auto kListBackdate = std::chrono::minutes(5);
constexpr int kShortListDays = 7;
constexpr int kRootListDays = 180;

base::Time WholeSeconds(base::Time t) { return std::chrono::time_point_cast<std::chrono::seconds>(t); }

bool RootCreatedHere(const store::LocalCA& ca) { return ca.ParentID.empty() && !ca.Imported; }

struct AuthorityKeyIDFree {
  void operator()(AUTHORITY_KEYID* p) const { AUTHORITY_KEYID_free(p); }
};

Result<void> SetCRLTime(X509_CRL& crl, base::Time t, int (*set)(X509_CRL*, const ASN1_TIME*)) {
  ossl::OSSLPtr<ASN1_TIME> at(ASN1_TIME_set(nullptr, static_cast<time_t>(base::ToUnix(t))));
  if (!at || set(&crl, at.get()) != 1) return ossl::OpenSSLError("set list time");
  return Ok();
}

Result<std::string> BuildCRLSteps(const X509& ca, const EVP_PKEY& key, std::span<const Revoked> entries,
                                  std::int64_t number, base::Time this_update, base::Time next_update) {
  ossl::X509CRLPtr crl(X509_CRL_new());
  if (!crl || X509_CRL_set_version(crl.get(), X509_CRL_VERSION_2) != 1 ||
      X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(&ca)) != 1) {
    return ossl::OpenSSLError("create list");
  }
  QV_RETURN_IF_ERROR(SetCRLTime(*crl, this_update, X509_CRL_set1_lastUpdate));
  QV_RETURN_IF_ERROR(SetCRLTime(*crl, next_update, X509_CRL_set1_nextUpdate));
  for (const Revoked& entry : entries) {
    ossl::OSSLPtr<X509_REVOKED> rev(X509_REVOKED_new());
    ossl::ASN1IntegerPtr serial(BN_to_ASN1_INTEGER(entry.Serial.get(), nullptr));
    ossl::OSSLPtr<ASN1_TIME> at(ASN1_TIME_set(nullptr, static_cast<time_t>(base::ToUnix(entry.At))));
    if (!rev || !serial || !at || X509_REVOKED_set_serialNumber(rev.get(), serial.get()) != 1 ||
        X509_REVOKED_set_revocationDate(rev.get(), at.get()) != 1) {
      return ossl::OpenSSLError("add revoked entry");
    }
    if (entry.Reason != 0) {
      ossl::OSSLPtr<ASN1_ENUMERATED> reason(ASN1_ENUMERATED_new());
      if (!reason || ASN1_ENUMERATED_set(reason.get(), entry.Reason) != 1 ||
          X509_REVOKED_add1_ext_i2d(rev.get(), NID_crl_reason, reason.get(), 0, 0) != 1) {
        return ossl::OpenSSLError("add revocation reason");
      }
    }
    if (X509_CRL_add0_revoked(crl.get(), rev.get()) != 1) return ossl::OpenSSLError("add revoked entry");
    rev.release();  // owned by the list now
  }
  std::string key_id = SubjectKeyID(ca);
  std::unique_ptr<AUTHORITY_KEYID, AuthorityKeyIDFree> aki(AUTHORITY_KEYID_new());
  aki->keyid = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(aki->keyid, reinterpret_cast<const unsigned char*>(key_id.data()),
                        static_cast<int>(key_id.size()));
  ossl::ASN1IntegerPtr crl_number(ASN1_INTEGER_new());
  if (X509_CRL_add1_ext_i2d(crl.get(), NID_authority_key_identifier, aki.get(), 0, 0) != 1 ||
      !crl_number || ASN1_INTEGER_set_int64(crl_number.get(), number) != 1 ||
      X509_CRL_add1_ext_i2d(crl.get(), NID_crl_number, crl_number.get(), 0, 0) != 1) {
    return ossl::OpenSSLError("add list extensions");
  }
  if (X509_CRL_sign(crl.get(), ossl::Mut(key), ossl::DefaultDigest(key)) <= 0) return ossl::OpenSSLError("sign list");
  unsigned char* der = nullptr;
  int n = i2d_X509_CRL(crl.get(), &der);
  if (n <= 0) return ossl::OpenSSLError("encode list");
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}

}  // namespace

bool ValidReason(std::int64_t reason) { return reason >= 0 && reason <= 5; }

base::Duration RefreshAfter(const store::LocalCA& ca) {
  return RootCreatedHere(ca) ? std::chrono::hours(720) : std::chrono::hours(24);
}

Result<std::string> BuildCRL(const X509& ca, const EVP_PKEY& key, std::span<const Revoked> entries,
                             std::int64_t number, base::Time this_update, base::Time next_update) {
  if (!CanSignCRL(ca)) return i18n::E("err.localca.crl_unable", ossl::SubjectCommonName(ca));
  auto der = BuildCRLSteps(ca, key, entries, number, this_update, next_update);
  if (!der) return i18n::Wrap(std::move(der).error(), "err.localca.sign");
  return der;
}

Issuer::Issuer(const store::LocalCARepo* cas, const store::Sealer* cipher, const base::Clock& clock)
    : cas_(cas), cipher_(cipher), clock_(clock) {}

Result<LoadedCA> Issuer::LoadCA(const base::Context& ctx, std::string_view id) const {
  if (cas_ == nullptr || cipher_ == nullptr) return i18n::E("err.localca.off");
  QV_ASSIGN_OR_RETURN(std::optional<store::LocalCA> found, cas_->Get(ctx, id));
  if (!found) return i18n::E("err.localca.not_found");
  if (found->KeyEnc.empty()) return i18n::E("err.localca.no_key", found->Name);
  QV_ASSIGN_OR_RETURN(ossl::X509Ptr cert, ParseCert(found->CertificatePEM));
  auto key_pem = cipher_->Decrypt(found->KeyEnc);
  if (!key_pem) return i18n::Wrap(std::move(key_pem).error(), "err.localca.key_unreadable_cause");
  QV_ASSIGN_OR_RETURN(ossl::PKeyPtr key, ParseKey(key_pem->View()));
  return LoadedCA{.CA = std::move(*found), .Cert = std::move(cert), .Key = std::move(key)};
}

CAURLs Issuer::URLs(const store::LocalCA& ca, const X509& cert) const {
  if (!BaseURL) return {};
  std::string base = BaseURL();
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) return {};
  CAURLs urls;
  urls.IssuerURL = base + CertPath(ca.ID);
  if (CanSignCRL(cert)) urls.CRLURL = base + CRLPath(ca.ID);
  return urls;
}

Result<IssueResult> Issuer::Issue(const base::Context& ctx, store::Certificate& cert) const {
  QV_ASSIGN_OR_RETURN(LoadedCA ca, LoadCA(ctx, cert.LocalCAID));
  if (RootCreatedHere(ca.CA)) return i18n::E("err.localca.root_issues");
  ossl::X509Ptr anchor;
  if (!ca.CA.ParentID.empty()) {
    QV_ASSIGN_OR_RETURN(anchor, ParseCert(ca.CA.ChainPEM));
  } else {
    anchor = ossl::Share(*ca.Cert);
  }
  LeafRequest req{.CAPurpose = ca.CA.Purpose, .Purpose = cert.Purpose, .KeyType = cert.KeyType};
  req.Names.push_back(cert.CommonName);
  req.Names.insert(req.Names.end(), cert.SANs.begin(), cert.SANs.end());
  // Out-of-range lifetimes become a bound IssueLeaf refuses with its own error.
  req.Days = static_cast<int>(std::clamp<std::int64_t>(cert.ValidityDays, std::numeric_limits<int>::min(),
                                                       std::numeric_limits<int>::max()));
  CAURLs urls = URLs(ca.CA, *ca.Cert);
  req.CRLURL = urls.CRLURL;
  req.IssuerURL = urls.IssuerURL;
  QV_ASSIGN_OR_RETURN(Issued leaf, IssueLeaf(clock_, *ca.Cert, *ca.Key, *anchor, req));
  QV_ASSIGN_OR_RETURN(std::string key_enc, cipher_->Encrypt(leaf.KeyPEM.View()));
  if (cert.ID.empty()) cert.ID = store::NewID();
  QV_RETURN_IF_ERROR(Record(ctx, ca.CA.ID, cert.ID, *leaf.Cert));
  return IssueResult{.CertPEM = leaf.CertPEM,
                     .ChainPEM = ca.CA.CertificatePEM + ca.CA.ChainPEM,
                     .KeyEnc = std::move(key_enc),
                     .NotAfter = ossl::NotAfter(*leaf.Cert)};
}

Result<void> Issuer::Record(const base::Context& ctx, std::string_view ca_id, std::string_view cert_id,
                            const X509& cert) const {
  if (cas_ == nullptr) return i18n::E("err.localca.off");
  return cas_->RecordIssued(ctx, store::IssuedCert{.CAID = std::string(ca_id),
                                                   .Serial = SerialHex(*X509_get0_serialNumber(&cert)),
                                                   .CertificateID = std::string(cert_id),
                                                   .CommonName = ossl::SubjectCommonName(cert),
                                                   .NotAfter = ossl::NotAfter(cert),
                                                   .IssuedAt = ossl::NotBefore(cert)});
}

Result<LoadedCA> Issuer::LoadSigningCA(const base::Context& ctx, std::string_view ca_id) const {
  QV_ASSIGN_OR_RETURN(LoadedCA ca, LoadCA(ctx, ca_id));
  if (!CanSignCRL(*ca.Cert)) return i18n::E("err.localca.crl_unable", ca.CA.Name);
  return ca;
}

RevokeResult Issuer::Revoke(const base::Context& ctx, std::string_view ca_id, std::string_view cert_id,
                            const X509* current, std::int64_t reason) {
  if (!ValidReason(reason)) return {.Err = i18n::E("err.localca.revoke_reason", std::to_string(reason))};
  auto ca = LoadSigningCA(ctx, ca_id);
  if (!ca) return {.Err = std::move(ca).error()};
  if (current != nullptr) {
    if (auto recorded = Record(ctx, ca_id, cert_id, *current); !recorded) return {.Err = std::move(recorded).error()};
  }
  base::Time now = WholeSeconds(clock_.Now());
  auto count = cas_->RevokeCertificate(ctx, cert_id, reason, now);
  if (!count) return {.Err = std::move(count).error()};
  return SignChanged(ctx, *ca, cert_id, now, *count, true);
}

RevokeResult Issuer::RevokeSuperseded(const base::Context& ctx, std::string_view ca_id, std::string_view cert_id,
                                      const X509& current) {
  auto ca = LoadSigningCA(ctx, ca_id);
  if (!ca) return {.Err = std::move(ca).error()};
  if (auto recorded = Record(ctx, ca_id, cert_id, current); !recorded) return {.Err = std::move(recorded).error()};
  base::Time now = WholeSeconds(clock_.Now());
  auto count = cas_->RevokeSuperseded(ctx, cert_id, SerialHex(*X509_get0_serialNumber(&current)), now);
  if (!count) return {.Err = std::move(count).error()};
  if (*count == 0) return {};
  return SignChanged(ctx, *ca, cert_id, now, *count, false);
}

// A row's earlier issues may come from other CAs (a certificate moved to
// another CA keeps its register entries), and the revocation marks them all.
// Every CA whose entries changed signs anew, so no revocation is reported
// done while a list still omits it.
RevokeResult Issuer::SignChanged(const base::Context& ctx, const LoadedCA& ca, std::string_view cert_id,
                                 base::Time at, std::int64_t count, bool sign_when_unchanged) {
  RevokeResult out{.Count = count};
  auto keep_first = [&](Result<void> r) {
    if (!r && !out.Err) out.Err = std::move(r).error();
  };
  if (count == 0 && !sign_when_unchanged) return out;
  {
    base::MutexLock lock(crlMu);
    keep_first(signCRLLocked(ctx, ca));
  }
  if (count == 0) return out;
  auto entries = cas_->IssuedFor(ctx, cert_id);
  if (!entries) {
    keep_first(std::move(entries).error());
    return out;
  }
  std::set<std::string> others;
  for (const auto& e : *entries) {
    if (e.RevokedAt == at && e.CAID != ca.CA.ID) others.insert(e.CAID);
  }
  for (const auto& id : others) {
    auto other = LoadSigningCA(ctx, id);
    if (!other) {
      keep_first(std::move(other).error());
      continue;
    }
    base::MutexLock lock(crlMu);
    keep_first(signCRLLocked(ctx, *other));
  }
  return out;
}

Result<void> Issuer::SignCRL(const base::Context& ctx, std::string_view ca_id) {
  QV_ASSIGN_OR_RETURN(LoadedCA ca, LoadCA(ctx, ca_id));
  base::MutexLock lock(crlMu);
  return signCRLLocked(ctx, ca);
}

Result<void> Issuer::signCRLLocked(const base::Context& ctx, const LoadedCA& ca) {
  base::Time now = WholeSeconds(clock_.Now());
  if (ossl::NotAfter(*ca.Cert) < now) return i18n::E("err.localca.ca_expired", ca.CA.Name);
  QV_ASSIGN_OR_RETURN(std::vector<store::IssuedCert> revoked, cas_->Revoked(ctx, ca.CA.ID, now));
  std::vector<Revoked> entries;
  entries.reserve(revoked.size());
  for (const auto& r : revoked) {
    ossl::BNPtr serial = ParseSerialHex(r.Serial);
    if (!serial) continue;  // not ours to list; the register keeps it
    entries.push_back(Revoked{.Serial = std::move(serial), .At = r.RevokedAt, .Reason = static_cast<int>(r.Reason)});
  }
  QV_ASSIGN_OR_RETURN(store::CRL current, cas_->CRL(ctx, ca.CA.ID));
  int days = RootCreatedHere(ca.CA) ? kRootListDays : kShortListDays;
  store::CRL next{.Number = current.Number + 1,
                  .ThisUpdate = now - kListBackdate,
                  .NextUpdate = base::AddDate(now, 0, 0, days)};
  QV_ASSIGN_OR_RETURN(next.DER, BuildCRL(*ca.Cert, *ca.Key, entries, next.Number, next.ThisUpdate, next.NextUpdate));
  return cas_->SaveCRL(ctx, ca.CA.ID, next);
}

}  // namespace quorvane::localca
