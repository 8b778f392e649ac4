#include "deploy/cert_maker_testing.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>

#include "ossl/ossl.h"

namespace quorvane::deploy::testing {
namespace {

void MustMake(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "cert maker: %s failed\n", what);
    std::abort();
  }
}

}  // namespace

MadeCert MakeCert(const CertSpec& spec) {
  static long serial = 1000;
  std::shared_ptr<EVP_PKEY> key(spec.RSA ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"), EVP_PKEY_free);
  MustMake(key != nullptr, "EVP_EC_gen");
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), spec.NotBeforeDays * 86400);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), spec.NotAfterDays * 86400);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  auto add = [&](const char* field, const std::string& value) {
    if (!value.empty()) {
      // UTF8String as given: no length limit, so names of any size can be made.
      X509_NAME_add_entry_by_txt(name, field, V_ASN1_UTF8STRING, reinterpret_cast<const unsigned char*>(value.data()),
                                 static_cast<int>(value.size()), -1, 0);
    }
  };
  std::unique_ptr<X509, decltype(&X509_free)> issuer(nullptr, X509_free);
  if (spec.Issuer != nullptr) issuer.reset(ossl::ParseCertDER(spec.Issuer->DER).value().release());
  if (spec.SameIssuerName && issuer) {
    X509_set_subject_name(cert.get(), X509_get_subject_name(issuer.get()));
  } else {
    add("O", spec.O);
    add("CN", spec.CN);
  }
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer.get()) : X509_get_subject_name(cert.get()));
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer ? issuer.get() : cert.get(), cert.get(), nullptr, nullptr, 0);
  X509_EXTENSION* bc = X509V3_EXT_conf_nid(nullptr, &v3, NID_basic_constraints, spec.CA ? "critical,CA:TRUE" : "CA:FALSE");
  MustMake(bc != nullptr, "basic constraints");
  X509_add_ext(cert.get(), bc, -1);
  X509_EXTENSION_free(bc);
  if (!spec.DNS.empty()) {
    std::string san;
    for (const auto& n : spec.DNS) san += (san.empty() ? "DNS:" : ",DNS:") + n;
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, san.c_str());
    MustMake(ext != nullptr, "subject alternative names");
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  EVP_PKEY* signer = spec.Issuer != nullptr ? spec.Issuer->Key.get() : key.get();
  MustMake(X509_sign(cert.get(), signer, spec.SHA1 ? EVP_sha1() : EVP_sha256()) > 0, "X509_sign");
  if (spec.BadSignature) {
    const ASN1_BIT_STRING* sig = nullptr;
    X509_get0_signature(&sig, nullptr, cert.get());
    auto* bytes = const_cast<unsigned char*>(ASN1_STRING_get0_data(sig));
    bytes[ASN1_STRING_length(sig) - 1] ^= 0x01;
  }
  MadeCert out;
  unsigned char* der = nullptr;
  int len = i2d_X509(cert.get(), &der);
  MustMake(len > 0, "i2d_X509");
  out.DER.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  out.PEM = ossl::EncodePEM("CERTIFICATE", out.DER);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  MustMake(PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1, "key PEM");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  out.KeyPEM.assign(data, static_cast<std::size_t>(n));
  out.Thumbprint = ossl::Hex(ossl::SHA1(out.DER), ossl::HexCase::Upper);
  out.Key = key;
  return out;
}

}  // namespace quorvane::deploy::testing
