#include "localca/issuer.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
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

void AppendHeader(std::string& out, unsigned char tag, std::size_t length) {
  out.push_back(static_cast<char>(tag));
  if (length < 0x80) {
    out.push_back(static_cast<char>(length));
    return;
  }
  int bytes = 0;
  for (std::size_t n = length; n > 0; n >>= 8) bytes++;
  out.push_back(static_cast<char>(0x80 | bytes));
  for (int i = bytes - 1; i >= 0; i--) out.push_back(static_cast<char>((length >> (8 * i)) & 0xff));
}

// Where the content of the element at pos starts, and where the element ends.
bool ReadElement(std::string_view der, std::size_t pos, std::size_t& content, std::size_t& end) {
  if (pos + 2 > der.size()) return false;
  auto first = static_cast<unsigned char>(der[pos + 1]);
  std::size_t length = first;
  content = pos + 2;
  if (first >= 0x80) {
    std::size_t bytes = first & 0x7f;
    if (bytes == 0 || bytes > 4 || content + bytes > der.size()) return false;
    length = 0;
    for (std::size_t i = 0; i < bytes; i++) length = (length << 8) | static_cast<unsigned char>(der[content + i]);
    content += bytes;
  }
  end = content + length;
  return end <= der.size();
}

// One entry as OpenSSL's object.
Result<ossl::OSSLPtr<X509_REVOKED>> NewRevokedEntry(const Revoked& entry) {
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
  return rev;
}

// An entry the way OpenSSL encodes it, for what AppendEntry leaves to it.
Result<void> AppendEntryThroughOpenSSL(std::string& out, const Revoked& entry) {
  QV_ASSIGN_OR_RETURN(ossl::OSSLPtr<X509_REVOKED> rev, NewRevokedEntry(entry));
  unsigned char* der = nullptr;
  int n = i2d_X509_REVOKED(rev.get(), &der);
  if (n <= 0) return ossl::OpenSSLError("add revoked entry");
  out.append(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return Ok();
}

// One revokedCertificates entry in DER, byte for byte as OpenSSL encodes it:
// serial, date (UTCTime from 1950 to 2049, else GeneralizedTime), and the
// reason code extension when there is a reason. scratch is reused between
// calls.
Result<void> AppendEntry(std::string& out, std::string& scratch, const Revoked& entry) {
  std::tm utc{};
  auto at = static_cast<time_t>(base::ToUnix(entry.At));
  if (entry.Serial == nullptr || BN_is_negative(entry.Serial.get()) || entry.Reason < 0 || entry.Reason > 127 ||
      gmtime_r(&at, &utc) == nullptr || utc.tm_year + 1900 < 1950 || utc.tm_year + 1900 > 9999) {
    return AppendEntryThroughOpenSSL(out, entry);
  }
  scratch.clear();
  int bytes = BN_num_bytes(entry.Serial.get());
  unsigned char magnitude[1024];
  if (bytes > static_cast<int>(sizeof magnitude)) return AppendEntryThroughOpenSSL(out, entry);
  BN_bn2bin(entry.Serial.get(), magnitude);
  // A positive INTEGER whose top bit is set gets a leading zero; zero is one zero byte.
  bool pad = bytes == 0 || (magnitude[0] & 0x80) != 0;
  AppendHeader(scratch, V_ASN1_INTEGER, static_cast<std::size_t>(bytes) + (pad ? 1 : 0));
  if (pad) scratch.push_back('\0');
  scratch.append(reinterpret_cast<const char*>(magnitude), static_cast<std::size_t>(bytes));
  int year = utc.tm_year + 1900;
  char text[16];
  int n = year < 2050 ? std::snprintf(text, sizeof text, "%02d%02d%02d%02d%02d%02dZ", year % 100, utc.tm_mon + 1,
                                      utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec)
                      : std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02dZ", year, utc.tm_mon + 1,
                                      utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  AppendHeader(scratch, year < 2050 ? V_ASN1_UTCTIME : V_ASN1_GENERALIZEDTIME, static_cast<std::size_t>(n));
  scratch.append(text, static_cast<std::size_t>(n));
  if (entry.Reason != 0) {
    // Extensions { Extension { id-ce-cRLReasons, OCTET STRING { ENUMERATED } } }
    static constexpr char kReason[] = {0x30, 0x0c, 0x30, 0x0a, 0x06, 0x03, 0x55, 0x1d, 0x15, 0x04, 0x03, 0x0a, 0x01};
    scratch.append(kReason, sizeof kReason);
    scratch.push_back(static_cast<char>(entry.Reason));
  }
  AppendHeader(out, V_ASN1_SEQUENCE | V_ASN1_CONSTRUCTED, scratch.size());
  out += scratch;
  return Ok();
}

// The list is built by OpenSSL without its entries and signed, which gives
// every field around the entries and the signature algorithm; the entries
// are written by hand into that to-be-signed part, and it is signed again
// with the same key and digest. OpenSSL's own objects and template encoder
// took most of a second for 100,000 entries.
Result<std::string> BuildCRLSteps(const X509& ca, const EVP_PKEY& key, std::span<const Revoked> entries,
                                  std::int64_t number, base::Time this_update, base::Time next_update) {
  QV_ASSIGN_OR_RETURN(ossl::X509CRLPtr crl, BuildCRLObject(ca, key, {}, number, this_update, next_update));
  std::string revoked;
  std::string scratch;
  revoked.reserve(entries.size() * 44);
  for (const Revoked& entry : entries) QV_RETURN_IF_ERROR(AppendEntry(revoked, scratch, entry));

  unsigned char* bare = nullptr;
  int bare_n = i2d_re_X509_CRL_tbs(crl.get(), &bare);
  if (bare_n <= 0) return ossl::OpenSSLError("encode list");
  std::string bare_tbs(reinterpret_cast<char*>(bare), static_cast<std::size_t>(bare_n));
  OPENSSL_free(bare);
  // version, signature, issuer, thisUpdate, nextUpdate: the entries follow them.
  std::size_t content = 0, end = 0, at = 0;
  bool parsed = ReadElement(bare_tbs, 0, content, end) && end == bare_tbs.size();
  at = content;
  for (int i = 0; parsed && i < 5; i++) {
    std::size_t inner = 0;
    parsed = ReadElement(bare_tbs, at, inner, at);
  }
  if (!parsed) return Error("encode list: unexpected layout of the list without entries");
  std::string list_part;
  if (!entries.empty()) {
    AppendHeader(list_part, V_ASN1_SEQUENCE | V_ASN1_CONSTRUCTED, revoked.size());
    list_part += revoked;
  }
  std::string tbs;
  tbs.reserve(bare_tbs.size() + list_part.size() + 8);
  AppendHeader(tbs, V_ASN1_SEQUENCE | V_ASN1_CONSTRUCTED, bare_tbs.size() - content + list_part.size());
  tbs.append(bare_tbs, content, at - content);
  tbs += list_part;
  tbs.append(bare_tbs, at);

  ossl::OSSLPtr<EVP_MD_CTX> md(EVP_MD_CTX_new());
  std::size_t sig_n = 0;
  const auto* tbs_bytes = reinterpret_cast<const unsigned char*>(tbs.data());
  if (!md || EVP_DigestSignInit(md.get(), nullptr, ossl::DefaultDigest(key), nullptr, ossl::Mut(key)) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &sig_n, tbs_bytes, tbs.size()) != 1) {
    return ossl::OpenSSLError("sign list");
  }
  std::string sig(sig_n, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &sig_n, tbs_bytes, tbs.size()) != 1) {
    return ossl::OpenSSLError("sign list");
  }
  sig.resize(sig_n);
  const X509_ALGOR* alg = nullptr;
  X509_CRL_get0_signature(crl.get(), nullptr, &alg);
  unsigned char* alg_der = nullptr;
  int alg_n = i2d_X509_ALGOR(alg, &alg_der);
  if (alg_n <= 0) return ossl::OpenSSLError("encode list");
  std::string out;
  std::string bits;
  AppendHeader(bits, V_ASN1_BIT_STRING, sig.size() + 1);
  bits.push_back('\0');  // no unused bits
  bits += sig;
  AppendHeader(out, V_ASN1_SEQUENCE | V_ASN1_CONSTRUCTED, tbs.size() + static_cast<std::size_t>(alg_n) + bits.size());
  out += tbs;
  out.append(reinterpret_cast<char*>(alg_der), static_cast<std::size_t>(alg_n));
  OPENSSL_free(alg_der);
  out += bits;
  return out;
}

}  // namespace

Result<ossl::X509CRLPtr> BuildCRLObject(const X509& ca, const EVP_PKEY& key, std::span<const Revoked> entries,
                                        std::int64_t number, base::Time this_update, base::Time next_update) {
  ossl::X509CRLPtr crl(X509_CRL_new());
  if (!crl || X509_CRL_set_version(crl.get(), X509_CRL_VERSION_2) != 1 ||
      X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(&ca)) != 1) {
    return ossl::OpenSSLError("create list");
  }
  QV_RETURN_IF_ERROR(SetCRLTime(*crl, this_update, X509_CRL_set1_lastUpdate));
  QV_RETURN_IF_ERROR(SetCRLTime(*crl, next_update, X509_CRL_set1_nextUpdate));
  for (const Revoked& entry : entries) {
    QV_ASSIGN_OR_RETURN(ossl::OSSLPtr<X509_REVOKED> rev, NewRevokedEntry(entry));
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
  return crl;
}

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
  QV_ASSIGN_OR_RETURN(std::vector<store::RevokedEntry> revoked, cas_->RevokedEntries(ctx, ca.CA.ID, now));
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
