#include "deploy/test_certs_testing.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace quorvane::deploy::testing {
namespace {

void Must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "test pki: %s failed\n", what);
    std::abort();
  }
}

struct PKeyDel {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Del {
  void operator()(X509* p) const { X509_free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyDel>;
using Cert = std::unique_ptr<X509, X509Del>;

PKey NewEC() {
  PKey k(EVP_EC_gen("P-256"));
  Must(k != nullptr, "EVP_EC_gen");
  return k;
}

std::string BIOText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string CertPEM(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  Must(PEM_write_bio_X509(b, c) == 1, "PEM_write_bio_X509");
  return BIOText(b);
}

void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Must(ext != nullptr, "X509V3_EXT_conf_nid");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert Sign(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, bool ca, std::string* serial_hex) {
  Cert c(X509_new());
  X509_set_version(c.get(), 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  serial[0] |= 0x10;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c.get()));
  if (serial_hex != nullptr) {
    char* hex = BN_bn2hex(bn);
    *serial_hex = hex;
    OPENSSL_free(hex);
  }
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 30L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(c.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(c.get(), key);
  X509* iss = issuer ? issuer : c.get();
  if (ca) {
    AddExt(c.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(c.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(c.get(), iss, NID_basic_constraints, "CA:FALSE");
    AddExt(c.get(), iss, NID_ext_key_usage, "serverAuth");
    std::string san = std::string("DNS:") + cn + ",DNS:localhost,IP:127.0.0.1";
    AddExt(c.get(), iss, NID_subject_alt_name, san.c_str());
  }
  Must(X509_sign(c.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "X509_sign");
  return c;
}

}  // namespace

TestPKI MakeTestPKI(const std::string& cn) {
  TestPKI out;
  PKey root_key = NewEC(), inter_key = NewEC(), leaf_key = NewEC();
  Cert root = Sign("Test Root", root_key.get(), nullptr, nullptr, true, nullptr);
  Cert inter = Sign("Test Intermediate", inter_key.get(), root.get(), root_key.get(), true, nullptr);
  Cert leaf = Sign(cn.c_str(), leaf_key.get(), inter.get(), inter_key.get(), false, &out.LeafSerialHex);
  out.RootPEM = CertPEM(root.get());
  out.IntermediatePEM = CertPEM(inter.get());
  out.LeafPEM = CertPEM(leaf.get());
  BIO* b = BIO_new(BIO_s_mem());
  Must(PEM_write_bio_PrivateKey(b, leaf_key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
  out.LeafKeyPEM = BIOText(b);
  b = BIO_new(BIO_s_mem());
  Must(PEM_write_bio_PrivateKey_traditional(b, leaf_key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
       "write sec1 key");
  out.LeafKeySEC1PEM = BIOText(b);
  PKey rsa(EVP_RSA_gen(2048));
  b = BIO_new(BIO_s_mem());
  Must(PEM_write_bio_PrivateKey_traditional(b, rsa.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
       "write rsa key");
  out.RSAKeyPKCS1PEM = BIOText(b);
  return out;
}

}  // namespace quorvane::deploy::testing
