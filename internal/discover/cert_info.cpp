#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <vector>

#include "deploy/java_keystore.h"
#include "discover/containers_internal.h"
#include "discover/scan_internal.h"
#include "ossl/ossl.h"
#include "ossl/pkcs12.h"

namespace quorvane::discover {
namespace {

// Each derivation runs as many rounds as the file asks, and OpenSSL cannot
// be interrupted: more than this is refused before any key is derived.
constexpr long kMaxKeystoreIterations = 1000000;

std::string NameString(const X509_NAME* name) {
  ossl::BIOPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || name == nullptr) return "";
  if (X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0) {
    ERR_clear_error();
    return "";
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

std::vector<std::string> DNSNamesOf(const X509& cert) {
  std::vector<std::string> out;
  using Names = std::unique_ptr<GENERAL_NAMES, decltype([](GENERAL_NAMES* g) { GENERAL_NAMES_free(g); })>;
  Names names(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(&cert, NID_subject_alt_name, nullptr, nullptr)));
  ERR_clear_error();
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); i++) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names.get(), i);
    if (n->type != GEN_DNS) continue;
    const ASN1_IA5STRING* s = n->d.dNSName;
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<std::size_t>(ASN1_STRING_length(s)));
  }
  return out;
}

std::optional<Cert> FromDER(std::string_view der) {
  auto cert = ossl::ParseCertDER(der);
  ERR_clear_error();
  if (!cert) return std::nullopt;
  return certInfo(**cert);
}

using Safes = std::unique_ptr<STACK_OF(PKCS7), decltype([](STACK_OF(PKCS7)* s) { sk_PKCS7_pop_free(s, PKCS7_free); })>;
using Bags = std::unique_ptr<STACK_OF(PKCS12_SAFEBAG),
                             decltype([](STACK_OF(PKCS12_SAFEBAG)* s) { sk_PKCS12_SAFEBAG_pop_free(s, PKCS12_SAFEBAG_free); })>;

std::string LocalKeyID(const PKCS12_SAFEBAG* bag) {
  const ASN1_TYPE* id = PKCS12_SAFEBAG_get0_attr(bag, NID_localKeyID);
  if (id == nullptr || id->type != V_ASN1_OCTET_STRING) return "";
  const ASN1_OCTET_STRING* s = id->value.octet_string;
  return {reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<std::size_t>(ASN1_STRING_length(s))};
}

// The certificate of a PKCS#12 file that belongs to its key (by local key
// ID), else its first one. Keys themselves are never decrypted: only the
// certificate is wanted.
std::optional<Cert> FromPKCS12(std::string_view data, std::string_view password) {
  ossl::LoadLegacyProvider();
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  std::unique_ptr<PKCS12, decltype([](PKCS12* x) { PKCS12_free(x); })> p12(
      d2i_PKCS12(nullptr, &p, static_cast<long>(data.size())));
  if (!p12) return std::nullopt;
  if (!ossl::PKCS12IterationsWithin(*p12, kMaxKeystoreIterations)) return std::nullopt;

  const std::string pw(password);
  // An empty password may mean none at all, which OpenSSL tells apart.
  std::vector<std::pair<const char*, int>> forms = {{pw.c_str(), static_cast<int>(pw.size())}};
  if (pw.empty()) forms = {{"", 0}, {nullptr, 0}};
  if (PKCS12_mac_present(p12.get()) == 1) {
    std::erase_if(forms, [&](const auto& f) { return PKCS12_verify_mac(p12.get(), f.first, f.second) != 1; });
    if (forms.empty()) return std::nullopt;
    forms.resize(1);
  }
  for (const auto& [pass, len] : forms) {
    Safes safes(PKCS12_unpack_authsafes(p12.get()));
    if (!safes) return std::nullopt;
    std::vector<std::pair<std::string, std::string>> certs;  // local key ID, DER
    std::vector<std::string> key_ids;
    bool opened = true;
    for (int i = 0; i < sk_PKCS7_num(safes.get()) && opened; i++) {
      PKCS7* p7 = sk_PKCS7_value(safes.get(), i);
      const int type = OBJ_obj2nid(p7->type);
      Bags bags;
      if (type == NID_pkcs7_data) {
        bags.reset(PKCS12_unpack_p7data(p7));
      } else if (type == NID_pkcs7_encrypted) {
        bags.reset(PKCS12_unpack_p7encdata(p7, pass, len));
      } else {
        continue;
      }
      if (!bags) {
        opened = false;
        break;
      }
      for (int j = 0; j < sk_PKCS12_SAFEBAG_num(bags.get()); j++) {
        const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags.get(), j);
        const int nid = PKCS12_SAFEBAG_get_nid(bag);
        if (nid == NID_keyBag || nid == NID_pkcs8ShroudedKeyBag) key_ids.push_back(LocalKeyID(bag));
        if (nid != NID_certBag || PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) continue;
        ossl::X509Ptr cert(PKCS12_SAFEBAG_get1_cert(bag));
        if (cert) certs.emplace_back(LocalKeyID(bag), ossl::CertDER(*cert));
      }
    }
    ERR_clear_error();
    if (!opened) continue;
    for (const auto& id : key_ids) {
      if (id.empty()) continue;
      for (const auto& [cert_id, der] : certs) {
        if (cert_id == id) return FromDER(der);
      }
    }
    if (!certs.empty()) return FromDER(certs.front().second);
    return std::nullopt;
  }
  ERR_clear_error();
  return std::nullopt;
}

// Reads big-endian numbers and length-prefixed parts, each checked against
// the bytes left.
class jksReader {
 public:
  explicit jksReader(std::string_view data) : data_(data) {}
  std::size_t at() const { return at_; }
  std::size_t left() const { return data_.size() - at_; }
  std::optional<std::uint64_t> u(int bytes) {
    if (left() < static_cast<std::size_t>(bytes)) return std::nullopt;
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; i++) v = v << 8 | static_cast<unsigned char>(data_[at_++]);
    return v;
  }
  std::optional<std::string_view> bytes(std::uint64_t n) {
    if (left() < n) return std::nullopt;
    auto out = data_.substr(at_, static_cast<std::size_t>(n));
    at_ += static_cast<std::size_t>(n);
    return out;
  }
  // Java's writeUTF: a 16-bit length, then the bytes.
  bool skipUTF() {
    auto n = u(2);
    return n && bytes(*n);
  }

 private:
  std::string_view data_;
  std::size_t at_ = 0;
};

}  // namespace

Cert certInfo(const X509& x) {
  Cert c;
  c.Thumbprint = ossl::Hex(ossl::SHA1(ossl::CertDER(x)), ossl::HexCase::Upper);
  const X509_NAME* subject = X509_get_subject_name(&x);
  const X509_NAME* issuer = X509_get_issuer_name(&x);
  const std::string subject_text = NameString(subject);
  const std::string issuer_text = NameString(issuer);
  c.Subject = subject != nullptr ? ossl::CommonName(*subject) : "";
  if (c.Subject.empty()) c.Subject = subject_text;
  std::string issuer_cn = issuer != nullptr ? ossl::CommonName(*issuer) : "";
  std::vector<std::string> orgs = issuer != nullptr ? ossl::NameValues(*issuer, NID_organizationName)
                                                     : std::vector<std::string>{};
  if (!issuer_cn.empty() && !orgs.empty() && issuer_cn.find(orgs.front()) == std::string::npos) {
    c.Issuer = issuer_cn + " (" + orgs.front() + ")";
  } else if (!issuer_cn.empty()) {
    c.Issuer = issuer_cn;
  } else {
    c.Issuer = issuer_text;
  }
  c.NotAfter = ossl::NotAfter(x);
  c.DNSNames = DNSNamesOf(x);
  c.SelfSigned = subject_text == issuer_text;
  return c;
}

std::optional<Cert> parseCert(std::string_view data) {
  for (const auto& block : ossl::DecodePEMBlocks(data)) {
    if (block.Damaged || block.Type != "CERTIFICATE") continue;
    if (auto c = FromDER(block.Bytes.View())) return c;
  }
  return FromDER(data);
}

std::optional<std::vector<std::string>> readJKS(std::string_view data, std::string_view password) {
  jksReader r(data);
  auto magic = r.u(4);
  auto version = r.u(4);
  auto count = r.u(4);
  if (!magic || *magic != 0xFEEDFEED || !version || (*version != 1 && *version != 2) || !count) return std::nullopt;
  const bool typed = *version == 2;
  std::vector<std::string> firsts;
  // Every entry takes bytes, so a count past what the file holds ends at
  // its end instead of running on.
  for (std::uint64_t i = 0; i < *count; i++) {
    auto tag = r.u(4);
    if (!tag || !r.skipUTF() || !r.u(8)) return std::nullopt;
    auto read_cert = [&]() -> std::optional<std::string_view> {
      if (typed && !r.skipUTF()) return std::nullopt;
      auto n = r.u(4);
      if (!n) return std::nullopt;
      return r.bytes(*n);
    };
    if (*tag == 1) {
      auto key_len = r.u(4);
      if (!key_len || !r.bytes(*key_len)) return std::nullopt;
      auto chain = r.u(4);
      if (!chain) return std::nullopt;
      for (std::uint64_t j = 0; j < *chain; j++) {
        auto cert = read_cert();
        if (!cert) return std::nullopt;
        if (j == 0) firsts.emplace_back(*cert);
      }
    } else if (*tag == 2) {
      auto cert = read_cert();
      if (!cert) return std::nullopt;
      firsts.emplace_back(*cert);
    } else {
      return std::nullopt;
    }
  }
  if (r.left() != 20) return std::nullopt;
  const std::string digest = ossl::SHA1(deploy::JKSPasswordBytes(password) + "Mighty Aphrodite" +
                                        std::string(data.substr(0, r.at())));
  if (!ossl::ConstantTimeEqual(digest, data.substr(r.at()))) return std::nullopt;
  return firsts;
}

std::optional<Cert> keystoreCert(std::string_view data, std::string_view password) {
  if (auto c = FromPKCS12(data, password)) return c;
  auto entries = readJKS(data, password);
  if (!entries) return std::nullopt;
  for (const auto& der : *entries) {
    if (auto c = FromDER(der)) return c;
  }
  return std::nullopt;
}

}  // namespace quorvane::discover
