#include "localca/crl_testing.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/timefmt.h"
#include "localca/x509_build.h"
#include "ossl/ossl.h"

namespace quorvane::localca {
namespace {

struct AuthorityKeyIDFree {
  void operator()(AUTHORITY_KEYID* p) const { AUTHORITY_KEYID_free(p); }
};

Result<void> SetCRLTime(X509_CRL& crl, base::Time t, int (*set)(X509_CRL*, const ASN1_TIME*)) {
  ossl::OSSLPtr<ASN1_TIME> at(ASN1_TIME_set(nullptr, static_cast<time_t>(base::ToUnix(t))));
  if (!at || set(&crl, at.get()) != 1) return ossl::OpenSSLError("set list time");
  return Ok();
}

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
  return crl;
}

// The element at p: its whole bytes, and p moved past it; false when it runs
// past end.
bool NextElement(const unsigned char*& p, const unsigned char* end, std::string_view& whole) {
  const unsigned char* start = p;
  long length = 0;
  int tag = 0, cls = 0;
  if (ASN1_get_object(&p, &length, &tag, &cls, end - p) & 0x80 || length > end - p) return false;
  p += length;
  whole = std::string_view(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p - start));
  return true;
}

}  // namespace

Result<std::string> BuildCRLThroughOpenSSL(const X509& ca, const EVP_PKEY& key, std::span<const Revoked> entries,
                                           std::int64_t number, base::Time this_update, base::Time next_update) {
  QV_ASSIGN_OR_RETURN(ossl::X509CRLPtr crl, BuildCRLObject(ca, key, entries, number, this_update, next_update));
  unsigned char* der = nullptr;
  int n = i2d_X509_CRL(crl.get(), &der);
  if (n <= 0) return ossl::OpenSSLError("encode list");
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}

CRLParts SplitCRL(std::string_view crl_der) {
  const auto* p = reinterpret_cast<const unsigned char*>(crl_der.data());
  const unsigned char* end = p + crl_der.size();
  long length = 0;
  int tag = 0, cls = 0;
  // Into the outer SEQUENCE, then its first two elements.
  if (ASN1_get_object(&p, &length, &tag, &cls, static_cast<long>(crl_der.size())) & 0x80) return {};
  std::string_view tbs, algorithm;
  if (!NextElement(p, end, tbs) || !NextElement(p, end, algorithm)) return {};
  return CRLParts{.ToBeSigned = std::string(tbs), .Algorithm = std::string(algorithm)};
}

}  // namespace quorvane::localca
