#include "localca/crl_testing.h"

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include "localca/issuer.h"
#include "ossl/ossl.h"

namespace quorvane::localca {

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

std::string ToBeSigned(std::string_view crl_der) {
  const auto* p = reinterpret_cast<const unsigned char*>(crl_der.data());
  long length = 0;
  int tag = 0, cls = 0;
  // Into the outer SEQUENCE, then the whole first element.
  if (ASN1_get_object(&p, &length, &tag, &cls, static_cast<long>(crl_der.size())) & 0x80) return "";
  const unsigned char* start = p;
  long rest = static_cast<long>(crl_der.size()) - (p - reinterpret_cast<const unsigned char*>(crl_der.data()));
  if (ASN1_get_object(&p, &length, &tag, &cls, rest) & 0x80) return "";
  return std::string(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p - start + length));
}

}  // namespace quorvane::localca
