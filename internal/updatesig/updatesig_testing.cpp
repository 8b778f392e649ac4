#include "updatesig/updatesig_testing.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/error.h"
#include "base/file.h"
#include "base/strings.h"
#include "ossl/ossl.h"
#include "updatesig/updatesig.h"

namespace quorvane::updatesig::testing {
namespace {

void Must(bool ok, const char* what) { QV_CHECK(ok, what); }

ossl::PKeyPtr NewKey(KeyKind kind) {
  ossl::PKeyPtr key(kind == KeyKind::Ed25519 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")
                                             : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  Must(key != nullptr, "the test key pair is generated");
  return key;
}

const EVP_MD* DigestFor(const EVP_PKEY& key) {
  return EVP_PKEY_get_base_id(&key) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
}

ossl::ASN1IntegerPtr Integer(const BIGNUM& bn) {
  ossl::ASN1IntegerPtr out(BN_to_ASN1_INTEGER(&bn, nullptr));
  Must(out != nullptr, "a test integer converts to ASN.1");
  return out;
}

ossl::BNPtr FromHex(std::string_view hex) {
  BIGNUM* bn = nullptr;
  Must(BN_hex2bn(&bn, std::string(hex).c_str()) > 0, "a test serial is hexadecimal");
  return ossl::BNPtr(bn);
}

ossl::BNPtr RandomSerial() {
  unsigned char bytes[8];
  Must(RAND_bytes(bytes, sizeof bytes) == 1, "random bytes are available");
  bytes[0] = static_cast<unsigned char>((bytes[0] & 0x7f) | 0x10);
  return ossl::BNPtr(BN_bin2bn(bytes, sizeof bytes, nullptr));
}

void SetTime(ASN1_TIME* t, base::Time when) {
  Must(ossl::SetASN1Time(*t, when), "the test time is representable");
}

void AddExtension(X509& cert, X509V3_CTX& ctx, int nid, const std::string& value) {
  if (value.empty()) return;
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Must(ext != nullptr, "the test extension text is valid");
  X509_add_ext(&cert, ext, -1);
  X509_EXTENSION_free(ext);
}

std::string DERof(const X509& cert) { return ossl::CertDER(cert); }

}  // namespace

CertOptions CAOptions(std::string common_name) {
  return CertOptions{.CommonName = std::move(common_name),
                     .BasicConstraints = "critical,CA:TRUE,pathlen:1",
                     .KeyUsage = "critical,keyCertSign,cRLSign",
                     .ExtKeyUsage = "",
                     .NotBefore = kTestNow - std::chrono::hours(24 * 365),
                     .NotAfter = kTestNow + std::chrono::hours(24 * 365 * 29)};
}

Authority::Authority(ossl::PKeyPtr key, ossl::X509Ptr cert)
    : key_(std::move(key)), cert_(std::move(cert)), der_(DERof(*cert_)) {}

namespace {

ossl::X509Ptr MakeCert(const CertOptions& o, EVP_PKEY& subject_key, X509* issuer, EVP_PKEY& issuer_key) {
  ossl::X509Ptr cert(X509_new());
  Must(cert != nullptr, "a certificate is allocated");
  X509_set_version(cert.get(), 2);
  auto serial = o.SerialHex.empty() ? RandomSerial() : FromHex(o.SerialHex);
  auto serial_int = Integer(*serial);
  X509_set_serialNumber(cert.get(), serial_int.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(o.CommonName.c_str()),
                             -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  SetTime(X509_getm_notBefore(cert.get()), o.NotBefore);
  SetTime(X509_getm_notAfter(cert.get()), o.NotAfter);
  X509_set_pubkey(cert.get(), &subject_key);
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  AddExtension(*cert, ctx, NID_basic_constraints, o.BasicConstraints);
  AddExtension(*cert, ctx, NID_key_usage, o.KeyUsage);
  AddExtension(*cert, ctx, NID_ext_key_usage, o.ExtKeyUsage);
  Must(X509_sign(cert.get(), &issuer_key, DigestFor(issuer_key)) > 0, "the test certificate is signed");
  return cert;
}

}  // namespace

Authority Authority::Root(const CertOptions& options) {
  auto key = NewKey(options.Key);
  auto cert = MakeCert(options, *key, nullptr, *key);
  return Authority(std::move(key), std::move(cert));
}

Authority Authority::Issue(const CertOptions& options) const {
  auto key = NewKey(options.Key);
  auto cert = MakeCert(options, *key, cert_.get(), *key_);
  return Authority(std::move(key), std::move(cert));
}

std::string Authority::CRL(const CRLOptions& o) const {
  ossl::X509CRLPtr crl(X509_CRL_new());
  Must(crl != nullptr, "a list is allocated");
  X509_CRL_set_version(crl.get(), 1);
  X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(cert_.get()));
  ossl::OSSLPtr<ASN1_TIME> t(ASN1_TIME_new());
  SetTime(t.get(), o.ThisUpdate);
  X509_CRL_set1_lastUpdate(crl.get(), t.get());
  if (o.NextUpdate) {
    SetTime(t.get(), *o.NextUpdate);
    X509_CRL_set1_nextUpdate(crl.get(), t.get());
  }
  for (const auto& hex : o.RevokedHex) {
    X509_REVOKED* entry = X509_REVOKED_new();
    auto serial = Integer(*FromHex(hex));
    X509_REVOKED_set_serialNumber(entry, serial.get());
    SetTime(t.get(), o.ThisUpdate);
    X509_REVOKED_set_revocationDate(entry, t.get());
    X509_CRL_add0_revoked(crl.get(), entry);
  }
  if (!o.Number.empty()) {
    BIGNUM* bn = nullptr;
    Must(BN_dec2bn(&bn, o.Number.c_str()) > 0, "a test list number is decimal");
    ossl::BNPtr owned(bn);
    auto number = Integer(*owned);
    X509_CRL_add1_ext_i2d(crl.get(), NID_crl_number, number.get(), 0, 0);
  }
  X509_CRL_sort(crl.get());
  Must(X509_CRL_sign(crl.get(), key_.get(), DigestFor(*key_)) > 0, "the test list is signed");
  int n = i2d_X509_CRL(crl.get(), nullptr);
  std::string der(static_cast<std::size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509_CRL(crl.get(), &p);
  return der;
}

std::string Authority::Sign(std::string_view message) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  Must(EVP_DigestSignInit(ctx.get(), nullptr, DigestFor(*key_), nullptr, key_.get()) == 1, "signing starts");
  std::size_t n = 0;
  const auto* msg = reinterpret_cast<const unsigned char*>(message.data());
  Must(EVP_DigestSign(ctx.get(), nullptr, &n, msg, message.size()) == 1, "the signature size is known");
  std::string sig(n, '\0');
  Must(EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n, msg, message.size()) == 1,
       "the message is signed");
  sig.resize(n);
  return sig;
}

std::string Authority::PEM() const { return ossl::EncodePEM("CERTIFICATE", der_); }

std::string Authority::SerialHex() const {
  ossl::BNPtr bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert_.get()), nullptr));
  char* hex = BN_bn2hex(bn.get());
  std::string out = base::ToLowerASCII(hex);
  OPENSSL_free(hex);
  auto first = out.find_first_not_of('0');
  return first == std::string::npos ? "0" : out.substr(first);
}

std::string Bundle(std::string_view cert_der, std::string_view crl_der, std::string_view signature,
                   std::string_view order) {
  std::string out;
  for (char c : order) {
    if (c == 'C') out += ossl::EncodePEM(kCertificateBlock, cert_der);
    if (c == 'L') out += ossl::EncodePEM(kCRLBlock, crl_der);
    if (c == 'S') out += ossl::EncodePEM(kSignatureBlock, signature);
  }
  return out;
}

Result<std::string> SignManifestWithFiles(const std::filesystem::path& dir, std::string_view manifest) {
  QV_ASSIGN_OR_RETURN(std::string key_pem, base::ReadFile(dir / "signer.key"));
  QV_ASSIGN_OR_RETURN(std::string cert, base::ReadFile(dir / "signer.der"));
  QV_ASSIGN_OR_RETURN(std::string crl, base::ReadFile(dir / "crl.der"));
  BIO* bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = bio != nullptr ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (key == nullptr) return Error("read the release signer's key in " + dir.string());
  const std::string message = SignedMessage(kManifestName, manifest);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  std::string sig(64, '\0');
  std::size_t len = sig.size();
  bool ok = md != nullptr && EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                           reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  if (!ok) return Error("sign with the release signer in " + dir.string());
  sig.resize(len);
  return Bundle(cert, crl, sig);
}

std::string Hierarchy::Sign(std::string_view name, std::string_view payload, std::string_view order) const {
  return Bundle(Signer.DER(), CRL, Signer.Sign(SignedMessage(name, payload)), order);
}

}  // namespace quorvane::updatesig::testing
