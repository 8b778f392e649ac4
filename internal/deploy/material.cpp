#include "deploy/material.h"

#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <mutex>

#include "base/base64.h"
#include "base/random.h"
#include "base/secret.h"
#include "deploy/deploy_internal.h"
#include "i18n/message.h"
#include "ossl/ossl.h"

namespace quorvane::deploy {

void osslFree::operator()(X509* p) const { X509_free(p); }
void osslFree::operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }

namespace {

template <auto Free>
struct FreeWith {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
void FreeSafeBags(STACK_OF(PKCS12_SAFEBAG) * s) { sk_PKCS12_SAFEBAG_pop_free(s, PKCS12_SAFEBAG_free); }
void FreeSafes(STACK_OF(PKCS7) * s) { sk_PKCS7_pop_free(s, PKCS7_free); }
using P8InfoPtr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, FreeWith<PKCS8_PRIV_KEY_INFO_free>>;
using X509SigPtr = std::unique_ptr<X509_SIG, FreeWith<X509_SIG_free>>;
using SafeBagPtr = std::unique_ptr<PKCS12_SAFEBAG, FreeWith<PKCS12_SAFEBAG_free>>;
using SafeBagsPtr = std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), FreeWith<FreeSafeBags>>;
using PKCS7Ptr = std::unique_ptr<PKCS7, FreeWith<PKCS7_free>>;
using SafesPtr = std::unique_ptr<STACK_OF(PKCS7), FreeWith<FreeSafes>>;
using PKCS12Ptr = std::unique_ptr<PKCS12, FreeWith<PKCS12_free>>;

Error OpenSSLFailure(std::string_view step) {
  return Error(std::string(step) + ": " + ossl::OpenSSLErrorText("failed"));
}

// One PEM block; the body is wiped on destruction since keys travel in it.
struct PEMBlockData {
  std::string type;
  std::string der;
  PEMBlockData() = default;
  PEMBlockData(PEMBlockData&&) = default;
  PEMBlockData& operator=(PEMBlockData&&) = default;
  ~PEMBlockData() { base::WipeBytes(der.data(), der.size()); }
};

bool AtLineStart(std::string_view text, std::size_t pos) { return pos == 0 || text[pos - 1] == '\n'; }

std::size_t FindAtLineStart(std::string_view text, std::string_view what, std::size_t from) {
  for (std::size_t pos = text.find(what, from); pos != std::string_view::npos; pos = text.find(what, pos + 1)) {
    if (AtLineStart(text, pos)) return pos;
  }
  return std::string_view::npos;
}

// The well-formed blocks of text in order. A block without its END line or
// with a body that is no Base64 is skipped, like text between blocks.
std::vector<PEMBlockData> DecodePEM(std::string_view text) {
  static constexpr std::string_view kBegin = "-----BEGIN ";
  std::vector<PEMBlockData> out;
  std::size_t pos = 0;
  while ((pos = FindAtLineStart(text, kBegin, pos)) != std::string_view::npos) {
    std::size_t type_start = pos + kBegin.size();
    std::size_t eol = text.find('\n', type_start);
    std::string_view line = text.substr(type_start, eol == std::string_view::npos ? text.size() - type_start
                                                                                   : eol - type_start);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    pos = eol == std::string_view::npos ? text.size() : eol + 1;
    if (line.size() < 5 || line.substr(line.size() - 5) != "-----") continue;
    std::string type(line.substr(0, line.size() - 5));
    std::string end_line = "-----END " + type + "-----";
    std::size_t end = FindAtLineStart(text, end_line, pos);
    if (end == std::string_view::npos) continue;
    std::string_view body = text.substr(pos, end - pos);
    // Headers ("Proc-Type: ...") end at the first blank line.
    if (auto colon = body.find(':'), first_eol = body.find('\n');
        colon != std::string_view::npos && colon < first_eol) {
      auto blank = body.find("\n\n");
      if (blank == std::string_view::npos) blank = body.find("\n\r\n");
      body = blank == std::string_view::npos ? std::string_view() : body.substr(blank + 1);
    }
    std::string b64;
    for (char c : body) {
      if (c != '\n' && c != '\r' && c != ' ' && c != '\t') b64 += c;
    }
    auto der = base::DecodeBase64(b64);
    base::WipeBytes(b64.data(), b64.size());
    if (!der) continue;
    PEMBlockData block;
    block.type = std::move(type);
    block.der = std::move(*der);
    out.push_back(std::move(block));
    pos = end + end_line.size();
  }
  return out;
}

quorvane::Result<pkeyPtr> ParseKeyDER(const PEMBlockData& block) {
  const auto* p = reinterpret_cast<const unsigned char*>(block.der.data());
  const long len = static_cast<long>(block.der.size());
  const unsigned char* start = p;
  pkeyPtr key;
  if (block.type == "PRIVATE KEY") {
    P8InfoPtr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len));
    if (!info || p != start + len) return OpenSSLFailure("x509: failed to parse PKCS#8 private key");
    key.reset(EVP_PKCS82PKEY(info.get()));
    if (!key) return OpenSSLFailure("x509: failed to parse PKCS#8 private key");
    int id = EVP_PKEY_get_base_id(key.get());
    if (id != EVP_PKEY_RSA && id != EVP_PKEY_EC && id != EVP_PKEY_ED25519) {
      return Error("x509: PKCS#8 wrapping contained private key with unknown algorithm");
    }
  } else {
    int id = block.type == "EC PRIVATE KEY" ? EVP_PKEY_EC : EVP_PKEY_RSA;
    key.reset(d2i_PrivateKey(id, nullptr, &p, len));
    if (!key || p != start + len) {
      return OpenSSLFailure(id == EVP_PKEY_EC ? "x509: failed to parse EC private key"
                                              : "x509: failed to parse PKCS#1 private key");
    }
  }
  return key;
}

// The default and legacy providers in a library context of their own, for
// RC2-40; loaded once, kept for the process's life.
quorvane::Result<OSSL_LIB_CTX*> LegacyContext() {
  static OSSL_LIB_CTX* ctx = nullptr;
  static std::string failure;
  static std::once_flag once;
  std::call_once(once, [] {
    OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
    if (c == nullptr || OSSL_PROVIDER_load(c, "default") == nullptr || OSSL_PROVIDER_load(c, "legacy") == nullptr) {
      failure = "load legacy provider: " + ossl::OpenSSLErrorText("failed");
      return;
    }
    ctx = c;
  });
  if (ctx == nullptr) return Error(failure);
  return ctx;
}

quorvane::Result<std::string> Salt(std::size_t n) {
  auto salt = base::RandomBytes(n);
  if (!salt) return Wrap("generate salt", std::move(salt).error());
  return std::move(*salt);
}

unsigned char* Bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

quorvane::Result<std::string> AssemblePFX(std::string_view password, const pfxProfile& prof, EVP_PKEY& key,
                                          X509& leaf, const std::vector<X509*>& cas) {
  OSSL_LIB_CTX* libctx = nullptr;
  if (prof.NeedsLegacyProvider) {
    QV_ASSIGN_OR_RETURN(libctx, LegacyContext());
  }
  const std::string pass(password);
  const int pass_len = static_cast<int>(pass.size());

  unsigned char key_id[EVP_MAX_MD_SIZE];
  unsigned int key_id_len = 0;
  if (X509_digest(&leaf, EVP_sha1(), key_id, &key_id_len) != 1) return OpenSSLFailure("pkcs12: key id");

  // The certificates, encrypted.
  SafeBagsPtr cert_bags(sk_PKCS12_SAFEBAG_new_null());
  if (!cert_bags) return OpenSSLFailure("pkcs12: certificate bags");
  auto add_cert = [&](X509& cert, bool is_leaf) -> quorvane::Result<void> {
    SafeBagPtr bag(PKCS12_SAFEBAG_create_cert(&cert));
    if (!bag) return OpenSSLFailure("pkcs12: certificate bag");
    if (is_leaf && PKCS12_add_localkeyid(bag.get(), key_id, static_cast<int>(key_id_len)) != 1) {
      return OpenSSLFailure("pkcs12: local key id");
    }
    if (sk_PKCS12_SAFEBAG_push(cert_bags.get(), bag.get()) <= 0) return OpenSSLFailure("pkcs12: certificate bag");
    bag.release();
    return Ok();
  };
  QV_RETURN_IF_ERROR(add_cert(leaf, true));
  for (X509* ca : cas) QV_RETURN_IF_ERROR(add_cert(*ca, false));
  QV_ASSIGN_OR_RETURN(std::string cert_salt, Salt(prof.SaltLen));
  PKCS7Ptr cert_safe(PKCS12_pack_p7encdata_ex(prof.CertPBE, pass.c_str(), pass_len, Bytes(cert_salt),
                                              static_cast<int>(cert_salt.size()), prof.Iterations, cert_bags.get(),
                                              libctx, nullptr));
  if (!cert_safe) return OpenSSLFailure("pkcs12: encrypt certificates");

  // The key, shrouded.
  P8InfoPtr p8(EVP_PKEY2PKCS8(&key));
  if (!p8) return OpenSSLFailure("pkcs12: encode key");
  QV_ASSIGN_OR_RETURN(std::string key_salt, Salt(prof.SaltLen));
  X509SigPtr shrouded(PKCS8_encrypt_ex(prof.KeyPBE, prof.KeyCipher, pass.c_str(), pass_len, Bytes(key_salt),
                                       static_cast<int>(key_salt.size()), prof.Iterations, p8.get(), libctx,
                                       nullptr));
  if (!shrouded) return OpenSSLFailure("pkcs12: encrypt key");
  SafeBagPtr key_bag(PKCS12_SAFEBAG_create0_pkcs8(shrouded.get()));
  if (!key_bag) return OpenSSLFailure("pkcs12: key bag");
  shrouded.release();
  if (PKCS12_add_localkeyid(key_bag.get(), key_id, static_cast<int>(key_id_len)) != 1) {
    return OpenSSLFailure("pkcs12: local key id");
  }
  SafeBagsPtr key_bags(sk_PKCS12_SAFEBAG_new_null());
  if (!key_bags || sk_PKCS12_SAFEBAG_push(key_bags.get(), key_bag.get()) <= 0) {
    return OpenSSLFailure("pkcs12: key bag");
  }
  key_bag.release();
  PKCS7Ptr key_safe(PKCS12_pack_p7data(key_bags.get()));
  if (!key_safe) return OpenSSLFailure("pkcs12: key safe");

  SafesPtr safes(sk_PKCS7_new_null());
  if (!safes) return OpenSSLFailure("pkcs12: safes");
  for (PKCS7Ptr* safe : {&cert_safe, &key_safe}) {
    if (sk_PKCS7_push(safes.get(), safe->get()) <= 0) return OpenSSLFailure("pkcs12: safes");
    safe->release();
  }
  PKCS12Ptr p12(PKCS12_add_safes_ex(safes.get(), 0, libctx, nullptr));
  if (!p12) return OpenSSLFailure("pkcs12: authenticated safe");
  QV_ASSIGN_OR_RETURN(std::string mac_salt, Salt(prof.MACSaltLen));
  if (PKCS12_set_mac(p12.get(), pass.c_str(), pass_len, Bytes(mac_salt), static_cast<int>(mac_salt.size()),
                     prof.MACIterations, prof.MACDigest) != 1) {
    return OpenSSLFailure("pkcs12: mac");
  }
  unsigned char* der = nullptr;
  int der_len = i2d_PKCS12(p12.get(), &der);
  if (der_len <= 0) return OpenSSLFailure("pkcs12: encode");
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(der_len));
  OPENSSL_free(der);
  return out;
}

}  // namespace

quorvane::Result<pkeyPtr> parsePrivateKey(std::string_view pem) {
  for (const auto& block : DecodePEM(pem)) {
    if (block.type == "PRIVATE KEY" || block.type == "EC PRIVATE KEY" || block.type == "RSA PRIVATE KEY") {
      return ParseKeyDER(block);
    }
  }
  return i18n::E("err.deploy.no_key_in_pem");
}

quorvane::Result<std::vector<x509Ptr>> parseCertificates(std::string_view pem) {
  std::vector<x509Ptr> out;
  for (const auto& block : DecodePEM(pem)) {
    if (block.type != "CERTIFICATE") continue;
    const auto* p = reinterpret_cast<const unsigned char*>(block.der.data());
    const auto* start = p;
    x509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(block.der.size())));
    if (!cert) return i18n::Wrap(OpenSSLFailure("x509: malformed certificate"), "err.deploy.parse_cert");
    if (p != start + block.der.size()) {
      return i18n::Wrap(Error("x509: trailing data after the certificate"), "err.deploy.parse_cert");
    }
    out.push_back(std::move(cert));
  }
  return out;
}

int countCerts(std::string_view pem) {
  int n = 0;
  for (const auto& block : DecodePEM(pem)) n += block.type == "CERTIFICATE" ? 1 : 0;
  return n;
}

std::vector<std::string> certDNSNames(const X509& cert) {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(&cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); i++) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type != GEN_DNS) continue;
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)),
                     static_cast<std::size_t>(ASN1_STRING_length(n->d.dNSName)));
  }
  GENERAL_NAMES_free(names);
  return out;
}

std::string firstCertificatePEM(std::string_view pem) {
  for (const auto& block : DecodePEM(pem)) {
    if (block.type != "CERTIFICATE") continue;
    std::string b64 = base::EncodeBase64(block.der);
    std::string out = "-----BEGIN CERTIFICATE-----\n";
    for (std::size_t i = 0; i < b64.size(); i += 64) {
      out.append(b64, i, 64);
      out += '\n';
    }
    out += "-----END CERTIFICATE-----\n";
    return out;
  }
  return "";
}

std::string fullchainPEM(std::string_view certificate_pem, std::string_view issuer_pem) {
  if (countCerts(certificate_pem) > 1 || issuer_pem.empty()) return std::string(certificate_pem);
  std::string out(certificate_pem);
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += issuer_pem;
  return out;
}

pfxProfile pfxProfileOf(PFXEncoding encoding) {
  if (encoding == PFXEncoding::Legacy) {
    return {.KeyPBE = NID_pbe_WithSHA1And3_Key_TripleDES_CBC,
            .KeyCipher = nullptr,
            .CertPBE = NID_pbe_WithSHA1And40BitRC2_CBC,
            .SaltLen = 8,
            .Iterations = 2048,
            .MACDigest = EVP_sha1(),
            .MACIterations = 1,
            .MACSaltLen = 8,
            .NeedsLegacyProvider = true};
  }
  return pbes2Profile();
}

pfxProfile pbes2Profile() {
  return {.KeyPBE = -1,
          .KeyCipher = EVP_aes_256_cbc(),
          .CertPBE = NID_aes_256_cbc,
          .SaltLen = 16,
          .Iterations = 2048,
          .MACDigest = EVP_sha256(),
          .MACIterations = 2048,
          .MACSaltLen = 16,
          .NeedsLegacyProvider = false};
}

quorvane::Result<std::string> EncodePFX(std::string_view password, PFXEncoding encoding,
                                        std::string_view certificate_pem, std::string_view key_pem,
                                        std::string_view issuer_pem) {
  return encodePFXProfile(password, pfxProfileOf(encoding), certificate_pem, key_pem, issuer_pem);
}

quorvane::Result<std::string> encodePFXProfile(std::string_view password, const pfxProfile& profile,
                                               std::string_view certificate_pem, std::string_view key_pem,
                                               std::string_view issuer_pem) {
  QV_ASSIGN_OR_RETURN(pkeyPtr key, parsePrivateKey(key_pem));
  QV_ASSIGN_OR_RETURN(std::vector<x509Ptr> certs, parseCertificates(certificate_pem));
  if (certs.empty()) return i18n::E("err.deploy.no_cert_in_bundle");
  QV_ASSIGN_OR_RETURN(std::vector<x509Ptr> issuers, parseCertificates(issuer_pem));
  std::vector<X509*> cas;
  for (auto& c : issuers) cas.push_back(c.get());
  for (std::size_t i = 1; i < certs.size(); i++) cas.push_back(certs[i].get());
  return AssemblePFX(password, profile, *key, *certs.front(), cas);
}

}  // namespace quorvane::deploy
