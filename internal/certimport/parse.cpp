#include "certimport/parse.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include "base/inet.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "i18n/message.h"
#include "localca/certs.h"
#include "localca/keys.h"
#include "ossl/pkcs12.h"

namespace quorvane::certimport {
// Result here is the import record; quorvane::Result<T> is the error-carrying template.
namespace {

using ossl::PKeyPtr;
using ossl::X509Ptr;

struct PKCS12Free {
  void operator()(PKCS12* p) const { PKCS12_free(p); }
};

// A copy of a password OpenSSL can read as a C string, wiped when done.
class CPassword {
 public:
  explicit CPassword(const base::Secret& password) : text_(password.View()) {}
  ~CPassword() { base::WipeBytes(text_.data(), text_.size()); }
  CPassword(const CPassword&) = delete;
  CPassword& operator=(const CPassword&) = delete;
  const char* c_str() const { return text_.c_str(); }
  int size() const { return static_cast<int>(text_.size()); }
  bool empty() const { return text_.empty(); }

 private:
  std::string text_;
};

struct Collected {
  std::vector<X509Ptr> Certs;
  std::vector<PKeyPtr> Keys;
};

quorvane::Result<void> addKey(Collected& out, PKeyPtr key, bool many_keys) {
  if (EVP_PKEY_can_sign(key.get()) != 1) return i18n::E("err.import.key_type");
  for (const auto& k : out.Keys) {
    if (ossl::SamePublicKey(*k, *key)) return Ok();
  }
  if (!out.Keys.empty() && !many_keys) return i18n::E("err.import.two_keys");
  out.Keys.push_back(std::move(key));
  return Ok();
}

bool IsKeyBlock(std::string_view type) {
  return type == "PRIVATE KEY" || type == "EC PRIVATE KEY" || type == "RSA PRIVATE KEY";
}

quorvane::Result<PKeyPtr> parseKey(std::string_view type, const base::Secret& der) {
  localca::KeyFormat format = localca::KeyFormat::PKCS8;
  if (type == "EC PRIVATE KEY") format = localca::KeyFormat::SEC1;
  if (type == "RSA PRIVATE KEY") format = localca::KeyFormat::PKCS1;
  return localca::ParseKeyDER(der, format);
}

int PasswordCallback(char* buf, int size, int /*rwflag*/, void* user) {
  const auto* password = static_cast<const CPassword*>(user);
  if (password->size() > size) return -1;
  std::memcpy(buf, password->c_str(), static_cast<std::size_t>(password->size()));
  return password->size();
}

// The body of a legacy-encrypted ("DEK-Info") key block, decrypted.
quorvane::Result<base::Secret> DecryptLegacyBlock(const ossl::PEMBlock& block, const base::Secret& password) {
  if (password.Empty()) return i18n::E("err.import.key_password");
  std::string header = "Proc-Type: 4,ENCRYPTED\nDEK-Info: " + *block.Header("DEK-Info") + "\n";
  EVP_CIPHER_INFO cipher{};
  if (PEM_get_EVP_CIPHER_INFO(header.data(), &cipher) != 1 || cipher.cipher == nullptr) {
    return i18n::Wrap(ossl::OpenSSLError("read DEK-Info"), "err.import.key_unreadable");
  }
  std::string body(block.Bytes.View());
  long len = static_cast<long>(body.size());
  CPassword pw(password);
  int ok = PEM_do_header(&cipher, reinterpret_cast<unsigned char*>(body.data()), &len, PasswordCallback,
                         const_cast<CPassword*>(&pw));
  ERR_clear_error();
  if (ok != 1) {
    base::WipeBytes(body.data(), body.size());
    return i18n::E("err.import.key_password_wrong");
  }
  body.resize(static_cast<std::size_t>(len));
  return base::Secret(std::move(body));
}

quorvane::Result<void> parsePEM(Collected& out, std::string_view file, const base::Secret& password, bool many_keys) {
  for (const auto& block : ossl::DecodePEMBlocks(file)) {
    const std::string& type = block.Type;
    if (type == "CERTIFICATE" || type == "TRUSTED CERTIFICATE") {
      if (block.Damaged) return i18n::Wrap(Error(block.Problem), "err.import.cert_unreadable");
      const auto* p = reinterpret_cast<const unsigned char*>(block.Bytes.View().data());
      auto size = static_cast<long>(block.Bytes.Size());
      // A trusted certificate carries OpenSSL's trust settings after the DER.
      X509Ptr cert(type == "CERTIFICATE" ? d2i_X509(nullptr, &p, size) : d2i_X509_AUX(nullptr, &p, size));
      if (!cert || (type == "CERTIFICATE" && p != reinterpret_cast<const unsigned char*>(block.Bytes.View().data()) +
                                                   block.Bytes.Size())) {
        Error cause = cert ? Error("trailing data after the certificate") : ossl::OpenSSLError("parse certificate");
        return i18n::Wrap(std::move(cause), "err.import.cert_unreadable");
      }
      out.Certs.push_back(std::move(cert));
    } else if (IsKeyBlock(type)) {
      if (block.Damaged) return i18n::Wrap(Error(block.Problem), "err.import.key_unreadable");
      bool encrypted = block.Header("DEK-Info") != nullptr;
      base::Secret der;
      if (encrypted) {
        QV_ASSIGN_OR_RETURN(der, DecryptLegacyBlock(block, password));
      } else {
        der = block.Bytes.Clone();
      }
      auto key = parseKey(type, der);
      if (!key) {
        // Garbage after decryption means the password was wrong: legacy
        // encryption only notices a wrong password in the padding, and that
        // check passes by chance about once in 256 tries.
        if (encrypted) return i18n::E("err.import.key_password_wrong");
        return i18n::Wrap(std::move(key).error(), "err.import.key_unreadable");
      }
      QV_RETURN_IF_ERROR(addKey(out, std::move(*key), many_keys));
    } else if (type == "ENCRYPTED PRIVATE KEY") {
      return i18n::E("err.import.pkcs8_encrypted");
    }
  }
  return Ok();
}

Error PasswordError(const base::Secret& password) {
  return i18n::E(password.Empty() ? "err.import.pfx_password" : "err.import.pfx_password_wrong");
}

struct PKCS12Contents {
  std::vector<X509Ptr> Certs;
  std::vector<PKeyPtr> Keys;
};

// Reads every bag of the file with one form of the password (OpenSSL tells
// an empty password and none apart). Fails when encrypted content does not
// open.
quorvane::Result<PKCS12Contents> ReadBags(PKCS12& p12, const char* pass, int pass_len) {
  using Safes = std::unique_ptr<STACK_OF(PKCS7), decltype([](STACK_OF(PKCS7)* s) { sk_PKCS7_pop_free(s, PKCS7_free); })>;
  using Bags = std::unique_ptr<STACK_OF(PKCS12_SAFEBAG),
                               decltype([](STACK_OF(PKCS12_SAFEBAG)* s) { sk_PKCS12_SAFEBAG_pop_free(s, PKCS12_SAFEBAG_free); })>;
  Safes safes(PKCS12_unpack_authsafes(&p12));
  if (!safes) return ossl::OpenSSLError("decode PKCS#12");
  PKCS12Contents out;
  for (int i = 0; i < sk_PKCS7_num(safes.get()); i++) {
    PKCS7* p7 = sk_PKCS7_value(safes.get(), i);
    int type = OBJ_obj2nid(p7->type);
    Bags bags;
    if (type == NID_pkcs7_data) {
      bags.reset(PKCS12_unpack_p7data(p7));
    } else if (type == NID_pkcs7_encrypted) {
      bags.reset(PKCS12_unpack_p7encdata(p7, pass, pass_len));
    } else {
      continue;
    }
    if (!bags) return ossl::OpenSSLError("decrypt PKCS#12 content");
    for (int j = 0; j < sk_PKCS12_SAFEBAG_num(bags.get()); j++) {
      const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags.get(), j);
      switch (PKCS12_SAFEBAG_get_nid(bag)) {
        case NID_certBag: {
          if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) break;
          X509Ptr cert(PKCS12_SAFEBAG_get1_cert(bag));
          if (!cert) return ossl::OpenSSLError("decode PKCS#12 certificate");
          out.Certs.push_back(std::move(cert));
          break;
        }
        case NID_keyBag:
        case NID_pkcs8ShroudedKeyBag: {
          ossl::OSSLPtr<PKCS8_PRIV_KEY_INFO> decrypted;
          const PKCS8_PRIV_KEY_INFO* p8 = PKCS12_SAFEBAG_get0_p8inf(bag);
          if (PKCS12_SAFEBAG_get_nid(bag) == NID_pkcs8ShroudedKeyBag) {
            decrypted.reset(PKCS12_decrypt_skey(bag, pass, pass_len));
            p8 = decrypted.get();
          }
          if (p8 == nullptr) return ossl::OpenSSLError("decrypt PKCS#12 key");
          PKeyPtr key(EVP_PKCS82PKEY(p8));
          if (!key) return ossl::OpenSSLError("decode PKCS#12 key");
          out.Keys.push_back(std::move(key));
          break;
        }
        default:
          break;
      }
    }
  }
  ERR_clear_error();
  return out;
}

quorvane::Result<void> parsePKCS12(Collected& out, std::string_view file, const base::Secret& password,
                                   bool many_keys) {
  ossl::LoadLegacyProvider();
  const auto* p = reinterpret_cast<const unsigned char*>(file.data());
  std::unique_ptr<PKCS12, PKCS12Free> p12(d2i_PKCS12(nullptr, &p, static_cast<long>(file.size())));
  if (!p12) return i18n::Wrap(ossl::OpenSSLError("decode PKCS#12"), "err.import.unreadable");

  // Each derivation runs the given number of rounds: a file may not ask for
  // hours of work.
  if (!ossl::PKCS12IterationsWithin(*p12, kMaxPKCS12Iterations)) {
    return i18n::Wrap(Error("the file asks for more than " + std::to_string(kMaxPKCS12Iterations) +
                            " key-derivation rounds"),
                      "err.import.unreadable");
  }
  CPassword pw(password);
  // The forms of the password to try: an empty one may mean none at all.
  std::vector<std::pair<const char*, int>> forms = {{pw.c_str(), pw.size()}};
  if (pw.empty()) forms = {{nullptr, 0}, {"", 0}};
  if (PKCS12_mac_present(p12.get()) == 1) {
    std::erase_if(forms, [&](const auto& f) { return PKCS12_verify_mac(p12.get(), f.first, f.second) != 1; });
    ERR_clear_error();
    if (forms.empty()) return PasswordError(password);
    forms.resize(1);
  }
  std::optional<Error> failure;
  for (const auto& [pass, len] : forms) {
    auto contents = ReadBags(*p12, pass, len);
    if (!contents) {
      failure = std::move(contents).error();
      continue;
    }
    // The end-entity certificate is the one that fits the file's key.
    auto fits = std::find_if(contents->Certs.begin(), contents->Certs.end(), [&](const X509Ptr& c) {
      const EVP_PKEY* pub = X509_get0_pubkey(c.get());
      return !contents->Keys.empty() && pub != nullptr && ossl::SamePublicKey(*pub, *contents->Keys.front());
    });
    if (fits != contents->Certs.end()) std::rotate(contents->Certs.begin(), fits, fits + 1);
    for (auto& cert : contents->Certs) out.Certs.push_back(std::move(cert));
    for (auto& key : contents->Keys) QV_RETURN_IF_ERROR(addKey(out, std::move(key), many_keys));
    return Ok();
  }
  // A MAC that verified means the password was right, so a failure is damage;
  // without a MAC a failed decryption is the only sign of a wrong password.
  if (PKCS12_mac_present(p12.get()) != 1) return PasswordError(password);
  return i18n::Wrap(failure.value_or(Error("unknown openssl error")), "err.import.unreadable");
}

quorvane::Result<Collected> collect(std::span<const std::string_view> files, const base::Secret& password, bool many_keys) {
  Collected out;
  for (std::string_view file : files) {
    if (base::TrimSpace(file).empty()) continue;
    if (file.size() > kMaxFileBytes) return i18n::E("err.import.too_large");
    const std::size_t before = out.Certs.size();
    if (file.find("-----BEGIN ") != std::string_view::npos) {
      QV_RETURN_IF_ERROR(parsePEM(out, file, password, many_keys));
    } else if (auto der = ossl::ParseCertDER(file)) {
      out.Certs.push_back(std::move(*der));
    } else {
      QV_RETURN_IF_ERROR(parsePKCS12(out, file, password, many_keys));
    }
    if (out.Certs.size() - before > kMaxCertsPerFile) return i18n::E("err.import.too_large");
  }
  std::vector<X509Ptr> unique;
  std::set<std::string> seen;
  for (auto& cert : out.Certs) {
    if (!seen.insert(ossl::CertDER(*cert)).second) continue;
    unique.push_back(std::move(cert));
  }
  out.Certs = std::move(unique);
  if (out.Certs.empty()) return i18n::E("err.import.no_cert");
  return out;
}

bool IsCACert(const X509& cert) {
  std::uint32_t flags = X509_get_extension_flags(ossl::Mut(cert));
  return (flags & EXFLAG_BCONS) && (flags & EXFLAG_CA);
}

// Whether candidate may sign certificates and its key verifies cert's
// signature. SHA-1 signatures do not count here.
bool IssuedBy(const X509& cert, const X509& candidate) {
  X509* parent = ossl::Mut(candidate);
  std::uint32_t flags = X509_get_extension_flags(parent);
  bool v3 = X509_get_version(parent) == X509_VERSION_3;
  bool constraints = flags & EXFLAG_BCONS;
  if ((v3 && !constraints) || (constraints && !(flags & EXFLAG_CA))) return false;
  if ((flags & EXFLAG_KUSAGE) && !(X509_get_key_usage(parent) & KU_KEY_CERT_SIGN)) return false;
  int md_nid = NID_undef;
  if (X509_get_signature_info(ossl::Mut(cert), &md_nid, nullptr, nullptr, nullptr) == 1 && md_nid == NID_sha1) {
    return false;
  }
  EVP_PKEY* key = X509_get0_pubkey(parent);
  bool ok = key != nullptr && X509_verify(ossl::Mut(cert), key) == 1;
  ERR_clear_error();
  return ok;
}

const X509* pickLeaf(const std::vector<X509Ptr>& certs, const EVP_PKEY* key) {
  if (key != nullptr) {
    for (const auto& c : certs) {
      const EVP_PKEY* pub = X509_get0_pubkey(c.get());
      if (pub != nullptr && ossl::SamePublicKey(*pub, *key)) return c.get();
    }
    return nullptr;
  }
  auto is_issuer = [&](const X509* c) {
    for (const auto& other : certs) {
      if (other.get() != c && ossl::SameNameDER(*X509_get_issuer_name(other.get()), *X509_get_subject_name(c))) return true;
    }
    return false;
  };
  for (const auto& c : certs) {
    if (!is_issuer(c.get()) && !IsCACert(*c)) return c.get();
  }
  for (const auto& c : certs) {
    if (!is_issuer(c.get())) return c.get();
  }
  return certs.front().get();
}

struct Ordered {
  std::vector<const X509*> Chain;
  std::vector<const X509*> Rest;
};

// Whether the key identifiers rule candidate out as cert's issuer, which
// saves a signature check: both present and different.
bool OtherKeyID(const X509& cert, const X509& candidate) {
  const ASN1_OCTET_STRING* aki = X509_get0_authority_key_id(ossl::Mut(cert));
  const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(ossl::Mut(candidate));
  return aki != nullptr && ski != nullptr && ASN1_OCTET_STRING_cmp(aki, ski) != 0;
}

constexpr int kMaxIssuerCandidates = 8;

// The issuers found among one upload's certificates, each signature checked
// once for all the chains built from them.
class IssuerIndex {
 public:
  explicit IssuerIndex(const std::vector<X509Ptr>& certs) : certs_(certs) {
    for (std::size_t i = 0; i < certs.size(); i++) {
      by_subject_[NameDER(*X509_get_subject_name(certs[i].get()))].push_back(i);
    }
  }

  // The first certificate (in upload order) that issued cert and is not
  // excluded; nullopt when none did. Of the certificates that bear the
  // issuer's name, only the first few are tried: real bundles hold one or
  // two (a renewed or cross-signed CA), a hostile one thousands.
  std::optional<std::size_t> IssuerOf(const X509& cert, const std::vector<bool>& excluded) {
    auto it = by_subject_.find(NameDER(*X509_get_issuer_name(&cert)));
    if (it == by_subject_.end()) return std::nullopt;
    int tried = 0;
    for (std::size_t i : it->second) {
      if (excluded[i] || OtherKeyID(cert, *certs_[i])) continue;
      if (++tried > kMaxIssuerCandidates) break;
      auto key = std::pair{&cert, i};
      auto known = checked_.find(key);
      bool issued = known != checked_.end() ? known->second : checked_.emplace(key, IssuedBy(cert, *certs_[i])).first->second;
      if (issued) return i;
    }
    return std::nullopt;
  }

 private:
  static std::string NameDER(const X509_NAME& name) {
    const unsigned char* der = nullptr;
    std::size_t len = 0;
    if (X509_NAME_get0_der(&name, &der, &len) != 1) return {};
    return std::string(reinterpret_cast<const char*>(der), len);
  }

  const std::vector<X509Ptr>& certs_;
  std::map<std::string, std::vector<std::size_t>> by_subject_;
  std::map<std::pair<const X509*, std::size_t>, bool> checked_;
};

Ordered orderChain(const X509& leaf, const std::vector<X509Ptr>& certs, IssuerIndex& issuers) {
  std::vector<bool> used(certs.size(), false);
  for (std::size_t i = 0; i < certs.size(); i++) used[i] = certs[i].get() == &leaf;
  Ordered out;
  const X509* current = &leaf;
  while (!localca::SelfSigned(*current)) {
    std::optional<std::size_t> next = issuers.IssuerOf(*current, used);
    if (!next) break;
    used[*next] = true;
    current = certs[*next].get();
    out.Chain.push_back(current);
  }
  for (std::size_t i = 0; i < certs.size(); i++) {
    if (!used[i]) out.Rest.push_back(certs[i].get());
  }
  return out;
}

std::string NameText(const X509_NAME& name) {
  ossl::BIOPtr bio(BIO_new(BIO_s_mem()));
  X509_NAME_print_ex(bio.get(), &name, 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

struct Names {
  std::string Display;
  std::vector<std::string> SANs;
};

Names names(const X509& cert) {
  std::vector<std::string> dns, ips;
  auto* gens = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(&cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; gens && i < sk_GENERAL_NAME_num(gens); i++) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(gens, i);
    if (gn->type == GEN_DNS) {
      const ASN1_STRING* s = gn->d.dNSName;
      dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       static_cast<std::size_t>(ASN1_STRING_length(s)));
    } else if (gn->type == GEN_IPADD) {
      const ASN1_STRING* s = gn->d.iPAddress;
      char text[INET6_ADDRSTRLEN] = {};
      int len = ASN1_STRING_length(s);
      int family = len == 4 ? AF_INET : len == 16 ? AF_INET6 : 0;
      if (family != 0 && inet_ntop(family, ASN1_STRING_get0_data(s), text, sizeof text) != nullptr) {
        ips.emplace_back(text);
      }
    }
  }
  GENERAL_NAMES_free(gens);
  std::vector<std::string> collected = std::move(dns);
  collected.insert(collected.end(), ips.begin(), ips.end());

  Names out;
  out.Display = std::string(base::TrimSpace(ossl::CommonName(*X509_get_subject_name(&cert))));
  if (out.Display.empty() && !collected.empty()) out.Display = collected.front();
  if (out.Display.empty()) out.Display = NameText(*X509_get_subject_name(&cert));
  std::vector<std::string> seen = {base::ToLowerASCII(out.Display)};
  for (auto& n : collected) {
    std::string lower = base::ToLowerASCII(n);
    if (std::find(seen.begin(), seen.end(), lower) != seen.end()) continue;
    seen.push_back(std::move(lower));
    out.SANs.push_back(std::move(n));
  }
  return out;
}

std::string keyType(const EVP_PKEY& key) {
  if (EVP_PKEY_get_base_id(&key) == EVP_PKEY_ED25519) return "ed25519";
  return localca::KeyTypeOf(key);
}

enum class Rest { Keep, Drop };

quorvane::Result<Result> build(const X509& leaf, const EVP_PKEY* key, const std::vector<X509Ptr>& certs,
                               IssuerIndex& issuers, Rest rest) {
  Result r;
  r.Leaf = ossl::Share(leaf);
  r.CertPEM = localca::CertPEM(leaf);
  r.NotAfter = ossl::NotAfter(leaf);
  Ordered ordered = orderChain(leaf, certs, issuers);
  for (const X509* c : ordered.Chain) r.ChainPEM += localca::CertPEM(*c);
  if (rest == Rest::Keep) {
    for (const X509* c : ordered.Rest) r.ChainPEM += localca::CertPEM(*c);
  }
  if (key != nullptr) {
    auto pem = localca::EncodeKey(*key);
    if (!pem) return i18n::Wrap(std::move(pem).error(), "err.import.key_type");
    r.KeyPEM = std::move(*pem);
    r.KeyType = keyType(*key);
  }
  r.IsCA = IsCACert(leaf);
  Names n = names(leaf);
  r.CommonName = std::move(n.Display);
  r.SANs = std::move(n.SANs);
  const X509_NAME* issuer = X509_get_issuer_name(&leaf);
  r.Issuer = ossl::CommonName(*issuer);
  if (r.Issuer.empty()) r.Issuer = NameText(*issuer);
  return r;
}

std::string ExpiryDate(base::Time t) {
  base::CivilTime c = base::ToUTC(t);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", c.Year, c.Month, c.Day);
  return buf;
}

}  // namespace

quorvane::Result<Result> Parse(const base::Clock& clock, std::span<const std::string_view> files,
                               const base::Secret& password) {
  QV_ASSIGN_OR_RETURN(Collected got, collect(files, password, false));
  const EVP_PKEY* key = got.Keys.empty() ? nullptr : got.Keys.front().get();
  const X509* leaf = pickLeaf(got.Certs, key);
  if (leaf == nullptr) return i18n::E("err.import.key_mismatch");
  if (clock.Now() > ossl::NotAfter(*leaf)) return i18n::E("err.import.expired", ExpiryDate(ossl::NotAfter(*leaf)));
  IssuerIndex issuers(got.Certs);
  return build(*leaf, key, got.Certs, issuers, Rest::Keep);
}

quorvane::Result<Many> ParseMany(const base::Clock& clock, std::span<const std::string_view> files,
                                 const base::Secret& password) {
  QV_ASSIGN_OR_RETURN(Collected got, collect(files, password, true));
  // A key that fits none of the certificates was meant for one that is
  // missing; importing the rest without it would drop it unnoticed.
  for (const auto& k : got.Keys) {
    bool fits = std::any_of(got.Certs.begin(), got.Certs.end(), [&](const auto& cert) {
      const EVP_PKEY* pub = X509_get0_pubkey(cert.get());
      return pub != nullptr && ossl::SamePublicKey(*pub, *k);
    });
    if (!fits) return i18n::E("err.import.key_mismatch");
  }
  Many out;
  IssuerIndex issuers(got.Certs);
  for (const auto& cert : got.Certs) {
    if (IsCACert(*cert)) continue;
    if (clock.Now() > ossl::NotAfter(*cert)) {
      out.Expired.push_back(names(*cert).Display);
      continue;
    }
    const EVP_PKEY* key = nullptr;
    const EVP_PKEY* pub = X509_get0_pubkey(cert.get());
    for (const auto& k : got.Keys) {
      if (pub != nullptr && ossl::SamePublicKey(*pub, *k)) {
        key = k.get();
        break;
      }
    }
    QV_ASSIGN_OR_RETURN(Result r, build(*cert, key, got.Certs, issuers, Rest::Drop));
    out.Results.push_back(std::move(r));
  }
  if (out.Results.empty() && out.Expired.empty()) return i18n::E("err.import.no_leaf");
  return out;
}

}  // namespace quorvane::certimport
