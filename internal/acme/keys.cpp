#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <map>
#include <mutex>

#include "acme/obtain_internal.h"
#include "base/strings.h"
#include "i18n/message.h"
#include "localca/keys.h"

namespace quorvane::acme {
namespace {

// Most certificates a CA's chain may hold; anything beyond is refused.
constexpr std::size_t kMaxChainCertificates = 10;
// The X.509 upper bound of a common name.
constexpr std::size_t kMaxCommonName = 64;

// Stored account keys parsed so far, by the digest of their text. A server
// renews with a handful of accounts; the bound only keeps odd input from
// growing it.
constexpr std::size_t kMaxCachedAccountKeys = 256;

// One stored key's material, made by the first order that needs it while
// the others with the same key wait: a batch of orders starting at once
// would otherwise each parse it.
struct accountKeySlot {
  std::mutex mu;
  std::shared_ptr<const accountMaterial> material;  // under mu
};

struct accountKeyCache {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<accountKeySlot>> byDigest;
};

accountKeyCache& AccountKeys() {
  static auto* cache = new accountKeyCache;
  return *cache;
}

Result<std::shared_ptr<const accountMaterial>> MakeMaterial(ossl::PKeyPtr key) {
  auto pem = marshalAccountKey(*key);
  if (!pem) return i18n::Wrap(std::move(pem).error(), "err.acme.account_key");
  auto made = AccountSigner::New(*key);
  if (!made) return i18n::Wrap(std::move(made).error(), "err.acme.client");
  base::Secret kept = std::move(*pem);
  AccountSigner signer = std::move(*made);
  return std::make_shared<const accountMaterial>(accountMaterial{
      .Key = std::move(key), .PEM = std::move(kept), .Signer = std::make_shared<const AccountSigner>(std::move(signer))});
}

struct GeneralNamesFree {
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
};

// The SubjectPublicKeyInfo a CA copies from our CSR of an EC key (named
// curve, uncompressed point), built without OpenSSL's encoder chain; empty
// for other keys.
std::string CSRPublicKeyInfoDER(const EVP_PKEY& key) {
  auto curve = localca::NamedCurvePoint(key);
  if (!curve) return {};
  ossl::OSSLPtr<X509_PUBKEY> pub(X509_PUBKEY_new());
  if (!pub || !localca::SetEncodedPublicKey(pub.get(), *curve, "encode key")) {
    ERR_clear_error();
    return {};
  }
  unsigned char* der = nullptr;
  int n = i2d_X509_PUBKEY(pub.get(), &der);
  if (n <= 0) {
    ERR_clear_error();
    return {};
  }
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}

// Whether the leaf certificate holds key's public half. Its key info as our
// CSR encoded it answers without a parse; any other encoding is parsed.
Result<bool> LeafHoldsKey(std::string_view leaf_der, std::string_view leaf_key_info, const EVP_PKEY& key) {
  if (std::string ours = CSRPublicKeyInfoDER(key); !ours.empty() && ours == leaf_key_info) return true;
  QV_ASSIGN_OR_RETURN(ossl::X509Ptr cert, ossl::ParseCertDER(leaf_der));
  EVP_PKEY* pub = X509_get0_pubkey(cert.get());
  return pub != nullptr && ossl::SamePublicKey(*pub, key);
}

}  // namespace

ParsedKeyType ParseKeyType(std::string_view text) {
  std::string name = base::ToLowerASCII(base::TrimSpace(text));
  if (name.empty()) return {.KeyType = "ec256", .OK = true};
  for (auto k : KeyTypes) {
    if (k == name) return {.KeyType = std::move(name), .OK = true};
  }
  return {.KeyType = std::move(name), .OK = false};
}

std::string Discontinued(std::string_view directory_url) {
  if (directory_url == kBuypassProduction || directory_url == kBuypassTest) return "Buypass";
  return {};
}

bool IsStaging(std::string_view directory_url) {
  return directory_url == kLetsEncryptStaging || directory_url == kBuypassTest;
}

std::string keyType(std::string_view name) {
  if (name == "ec384" || name == "rsa2048" || name == "rsa4096") return std::string(name);
  return "ec256";
}

Result<ossl::PKeyPtr> parseAccountKey(const base::Secret& pem) {
  auto block = ossl::FirstPEMBlock(pem.View());
  if (!block) return Error("no PEM block found");
  return localca::ParseKeyDER(block->Bytes, localca::KeyFormat::SEC1);
}

Result<accountKeyResult> accountKey(const base::Secret& pem) {
  if (pem.Empty()) {
    auto key = localca::GenerateKey("ec256");
    if (!key) return Wrap("generate account key", std::move(key).error());
    QV_ASSIGN_OR_RETURN(auto material, MakeMaterial(std::move(*key)));
    return accountKeyResult{.Material = std::move(material), .Stored = false};
  }
  // Parsing and encoding a key runs OpenSSL's decoder and encoder chains,
  // whose locks every order would otherwise share.
  const std::string digest = ossl::SHA256(pem.View());
  accountKeyCache& cache = AccountKeys();
  std::shared_ptr<accountKeySlot> slot;
  {
    std::lock_guard lock(cache.mu);
    if (auto it = cache.byDigest.find(digest); it != cache.byDigest.end()) {
      slot = it->second;
    } else {
      if (cache.byDigest.size() >= kMaxCachedAccountKeys) cache.byDigest.clear();
      slot = std::make_shared<accountKeySlot>();
      cache.byDigest.emplace(digest, slot);
    }
  }
  std::lock_guard lock(slot->mu);
  if (!slot->material) {
    // A key that fails leaves the slot empty: the next order tries again.
    auto key = parseAccountKey(pem);
    if (!key) return Wrap("parse account key", std::move(key).error());
    QV_ASSIGN_OR_RETURN(slot->material, MakeMaterial(std::move(*key)));
  }
  return accountKeyResult{.Material = slot->material, .Stored = true};
}

Result<base::Secret> marshalAccountKey(const EVP_PKEY& key) {
  QV_ASSIGN_OR_RETURN(base::Secret der, localca::EncodeKeyDER(key, localca::KeyFormat::SEC1));
  return ossl::EncodePEMSecret("EC PRIVATE KEY", der);
}

Result<std::string> MakeCSR(const EVP_PKEY& key, const std::vector<std::string>& domains) {
  ossl::X509ReqPtr req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), 0) != 1) return ossl::OpenSSLError("create CSR");
  if (!domains.empty() && domains.front().size() <= kMaxCommonName) {
    X509_NAME* subject = X509_REQ_get_subject_name(req.get());
    const auto* cn = reinterpret_cast<const unsigned char*>(domains.front().c_str());
    if (X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8, cn, -1, -1, 0) != 1) {
      return ossl::OpenSSLError("set CSR common name");
    }
  }
  if (auto curve = localca::NamedCurvePoint(key)) {
    // Set as encoded, as for the local CA's leaves: X509_REQ_set_pubkey runs
    // the key through an encoder chain and back through a decoder chain.
    QV_RETURN_IF_ERROR(localca::SetEncodedPublicKey(X509_REQ_get_X509_PUBKEY(req.get()), *curve, "set CSR key"));
  } else if (X509_REQ_set_pubkey(req.get(), ossl::Mut(key)) != 1) {
    return ossl::OpenSSLError("set CSR key");
  }

  // Built name by name, so no name can be read as configuration syntax.
  std::unique_ptr<GENERAL_NAMES, GeneralNamesFree> names(sk_GENERAL_NAME_new_null());
  for (const auto& d : domains) {
    GENERAL_NAME* gn = GENERAL_NAME_new();
    ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
    if (gn == nullptr || ia5 == nullptr || ASN1_STRING_set(ia5, d.data(), static_cast<int>(d.size())) != 1) {
      GENERAL_NAME_free(gn);
      ASN1_IA5STRING_free(ia5);
      return ossl::OpenSSLError("build CSR names");
    }
    GENERAL_NAME_set0_value(gn, GEN_DNS, ia5);
    sk_GENERAL_NAME_push(names.get(), gn);
  }
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  X509_EXTENSION* san = X509V3_EXT_i2d(NID_subject_alt_name, 0, names.get());
  bool ok = false;
  if (exts != nullptr && san != nullptr && sk_X509_EXTENSION_push(exts, san) > 0) {
    san = nullptr;  // the stack owns it now
    ok = X509_REQ_add_extensions(req.get(), exts) == 1;
  }
  X509_EXTENSION_free(san);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  if (!ok) return ossl::OpenSSLError("add CSR names");

  if (X509_REQ_sign(req.get(), ossl::Mut(key), ossl::DefaultDigest(key)) <= 0) {
    return ossl::OpenSSLError("sign CSR");
  }
  unsigned char* der = nullptr;
  int n = i2d_X509_REQ(req.get(), &der);
  if (n <= 0) return ossl::OpenSSLError("encode CSR");
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}

Result<SplitChain> SplitCertificateChain(std::string_view pem, const EVP_PKEY& key) {
  auto blocks = ossl::DecodePEMBlocks(pem);
  if (blocks.empty()) return Error("the CA sent no certificate");
  if (blocks.size() > kMaxChainCertificates) {
    return Error("the CA sent " + std::to_string(blocks.size()) + " PEM blocks; at most " +
                 std::to_string(kMaxChainCertificates) + " are accepted");
  }
  SplitChain out;
  for (std::size_t i = 0; i < blocks.size(); i++) {
    const auto& b = blocks[i];
    if (b.Damaged) return Error("certificate " + std::to_string(i + 1) + " of the chain: " + b.Problem);
    if (b.Type != "CERTIFICATE") return Error("the chain holds a " + base::Quote(b.Type) + " block");
    // Nothing here needs the certificates' fields: their structure is
    // checked, and the leaf's key. Whoever stores them parses what it reads.
    auto step = [i](Error e) { return Wrap("certificate " + std::to_string(i + 1) + " of the chain", std::move(e)); };
    auto key_info = ossl::CertPublicKeyInfoDER(b.Bytes.View());
    if (!key_info) return step(std::move(key_info).error());
    if (i == 0) {
      auto holds = LeafHoldsKey(b.Bytes.View(), *key_info, key);
      if (!holds) return step(std::move(holds).error());
      if (!*holds) return Error("the first certificate of the chain is not for the requested key");
    }
    std::string block = ossl::EncodePEM("CERTIFICATE", b.Bytes.View());
    out.CertificatePEM += block;
    if (i > 0) out.IssuerPEM += block;
  }
  return out;
}

}  // namespace quorvane::acme
