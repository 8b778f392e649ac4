#include "localca/certs.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "base/timefmt.h"
#include "i18n/message.h"
#include "localca/keys.h"
#include "localca/x509_build.h"

namespace quorvane::localca {
namespace {

constexpr auto kBackdate = std::chrono::minutes(5);
constexpr int kMaxCAYears = 10;
constexpr int kMaxTLSServerDays = 825;
constexpr int kMaxOtherDays = 3650;

// What the three profiles fill in; sign turns it into a certificate.
struct Template {
  std::vector<std::string> Organization;
  std::string CommonName;
  base::Time NotBefore;
  base::Time NotAfter;
  std::vector<KeyUsage> Usages;
  std::vector<ExtKeyUsage> ExtUsages;
  std::optional<long> PathLen;  // set for CAs
  bool SubjectKeyID = false;
  std::string CRLURL;
  std::string IssuerURL;
  AltNames Names;
  std::vector<std::string> PermittedDNS;
};

std::vector<ExtKeyUsage> ExtKeyUsageOf(std::string_view purpose) {
  if (purpose == "tls-server") return {ExtKeyUsage::ServerAuth};
  if (purpose == "tls-client") return {ExtKeyUsage::ClientAuth};
  if (purpose == "tls") return {ExtKeyUsage::ServerAuth, ExtKeyUsage::ClientAuth};
  if (purpose == "email") return {ExtKeyUsage::EmailProtection};
  if (purpose == "codesign") return {ExtKeyUsage::CodeSigning};
  return {};
}

bool allowed(std::string_view ca_purpose, std::string_view leaf_purpose) {
  auto leaves = LeafPurposes(ca_purpose);
  return std::find(leaves.begin(), leaves.end(), leaf_purpose) != leaves.end();
}



bool Expired(const base::Clock& clock, const X509& cert) { return clock.Now() > ossl::NotAfter(cert); }

// 1 to 2^127: a random value below 2^127, plus one.
Result<ossl::BNPtr> DrawSerial() {
  QV_ASSIGN_OR_RETURN(ossl::BNPtr bn, RandomSerial(16));
  if (BN_clear_bit(bn.get(), 127) != 1 || BN_add_word(bn.get(), 1) != 1) return ossl::OpenSSLError("draw serial");
  return bn;
}

Result<Issued> signSteps(const Template& t, const X509* parent, const EVP_PKEY& key, const EVP_PKEY& signer) {
  QV_ASSIGN_OR_RETURN(ossl::BNPtr serial, DrawSerial());
  QV_ASSIGN_OR_RETURN(ossl::X509NamePtr name, MakeName(t.Organization, t.CommonName));
  const X509_NAME* issuer = parent ? X509_get_subject_name(parent) : nullptr;
  QV_ASSIGN_OR_RETURN(ossl::X509Ptr cert,
                      NewCertificateFast(*serial, *name, issuer, t.NotBefore, t.NotAfter, key));
  if (!t.Usages.empty()) QV_RETURN_IF_ERROR(AddKeyUsage(*cert, t.Usages));
  if (!t.ExtUsages.empty()) QV_RETURN_IF_ERROR(AddExtKeyUsage(*cert, t.ExtUsages));
  if (t.PathLen) QV_RETURN_IF_ERROR(AddBasicConstraintsCA(*cert, *t.PathLen));
  if (t.SubjectKeyID) {
    QV_ASSIGN_OR_RETURN(std::string id, KeyIDSHA256(key));
    QV_RETURN_IF_ERROR(AddSubjectKeyID(*cert, id));
  }
  // Only for a subject that differs from its issuer, so a certificate that
  // names itself after its issuer by accident carries none.
  std::string issuer_key_id = parent ? SubjectKeyID(*parent) : "";
  if (!issuer_key_id.empty() && X509_NAME_cmp(name.get(), issuer) != 0) {
    QV_RETURN_IF_ERROR(AddAuthorityKeyID(*cert, issuer_key_id));
  }
  if (!t.IssuerURL.empty()) QV_RETURN_IF_ERROR(AddIssuerURL(*cert, t.IssuerURL));
  if (!t.Names.Empty()) QV_RETURN_IF_ERROR(AddSubjectAltNames(*cert, t.Names));
  if (!t.PermittedDNS.empty()) QV_RETURN_IF_ERROR(AddPermittedDNS(*cert, t.PermittedDNS));
  if (!t.CRLURL.empty()) QV_RETURN_IF_ERROR(AddCRLURL(*cert, t.CRLURL));

  // A CA's certificate is parsed back, as those it signs will be checked
  // against it; a leaf keeps the signed object, whose key object is set.
  ossl::X509Ptr signed_cert;
  if (t.PathLen) {
    QV_ASSIGN_OR_RETURN(signed_cert, SignAndReparse(*cert, signer));
  } else {
    QV_RETURN_IF_ERROR(Sign(*cert, signer));
    signed_cert = std::move(cert);
  }
  QV_ASSIGN_OR_RETURN(base::Secret key_pem, EncodeKey(key));
  std::string pem = CertPEM(*signed_cert);
  return Issued{.Cert = std::move(signed_cert), .CertPEM = std::move(pem), .KeyPEM = std::move(key_pem)};
}

// sign: creates the certificate for key, signed by signer; a null parent
// makes it self-issued. Every failure is err.localca.sign.
Result<Issued> sign(const Template& t, const X509* parent, const EVP_PKEY& key, const EVP_PKEY& signer) {
  auto issued = signSteps(t, parent, key, signer);
  if (!issued) return i18n::Wrap(std::move(issued).error(), "err.localca.sign");
  return issued;
}

Result<void> CheckCAYears(int years) {
  if (years < 1 || years > kMaxCAYears) return i18n::E("err.localca.root_years", kMaxCAYears);
  return Ok();
}

bool IsAtext(unsigned char c) {
  if (c >= 0x80) return true;  // UTF-8; the IA5 encoder refuses it later
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsDotAtom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  for (std::size_t i = 0; i < s.size(); i++) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '.') {
      if (s[i + 1] == '.') return false;
      continue;
    }
    if (!IsAtext(c)) return false;
  }
  return true;
}

bool IsQuotedString(std::string_view s) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
  for (std::size_t i = 1; i + 1 < s.size(); i++) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      if (++i + 1 >= s.size()) return false;
      continue;
    }
    if (c == '"' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// One RFC 5322 addr-spec: local-part "@" domain, no display name.
bool IsEmailAddress(std::string_view s) {
  std::size_t at = s.rfind('@');
  if (at == std::string_view::npos) return false;
  std::string_view local = s.substr(0, at), domain = s.substr(at + 1);
  if (!IsDotAtom(local) && !IsQuotedString(local)) return false;
  if (domain.size() > 2 && domain.front() == '[' && domain.back() == ']') {
    for (char c : domain.substr(1, domain.size() - 2)) {
      if (c == '[' || c == ']' || c == '\\' || static_cast<unsigned char>(c) <= 0x20) return false;
    }
    return true;
  }
  return IsDotAtom(domain);
}

base::Time Earlier(base::Time a, base::Time b) { return a < b ? a : b; }

}  // namespace

bool ValidCAPurpose(std::string_view purpose) {
  return std::find(Purposes.begin(), Purposes.end(), purpose) != Purposes.end();
}

std::vector<std::string> LeafPurposes(std::string_view ca_purpose) {
  if (ca_purpose == "any") return {"tls-server", "tls-client", "tls", "email", "codesign"};
  if (ca_purpose == "tls") return {"tls-server", "tls-client", "tls"};
  if (ca_purpose == "tls-server" || ca_purpose == "tls-client" || ca_purpose == "email" || ca_purpose == "codesign") {
    return {std::string(ca_purpose)};
  }
  return {};
}

std::string PurposeOf(const X509& ca_cert) {
  X509* x = ossl::Mut(ca_cert);
  if ((X509_get_extension_flags(x) & EXFLAG_XKUSAGE) == 0) return "any";
  std::uint32_t xku = X509_get_extended_key_usage(x);
  if (xku & XKU_ANYEKU) return "any";
  bool server = xku & XKU_SSL_SERVER, client = xku & XKU_SSL_CLIENT;
  if (server && client) return "tls";
  if (server) return "tls-server";
  if (client) return "tls-client";
  if (xku & XKU_SMIME) return "email";
  if (xku & XKU_CODE_SIGN) return "codesign";
  return "any";
}

Result<ossl::X509Ptr> ParseCert(std::string_view pem) {
  auto block = ossl::FirstPEMBlock(pem);
  if (!block || block->Type != "CERTIFICATE") return i18n::E("err.localca.cert_unreadable");
  return ossl::ParseCertDER(block->Bytes.View());
}

namespace {

// One DER element: where it starts, its size with the header, its content.
struct derElement {
  const unsigned char* Start = nullptr;
  long Size = 0;
  const unsigned char* Content = nullptr;
  long Length = 0;
  int Tag = 0;
  int Class = 0;
};

// The element at p within the left bytes; p and left move past it. Nothing
// for a broken header, an indefinite length (never DER) or one running past
// left.
std::optional<derElement> NextDERElement(const unsigned char*& p, long& left) {
  if (left <= 0) return std::nullopt;
  derElement e{.Start = p};
  const unsigned char* q = p;
  int ret = ASN1_get_object(&q, &e.Length, &e.Tag, &e.Class, left);
  if ((ret & 0x80) != 0 || (ret & 0x01) != 0) return std::nullopt;
  e.Content = q;
  e.Size = static_cast<long>(q - p) + e.Length;
  if (e.Size > left) return std::nullopt;
  p += e.Size;
  left -= e.Size;
  return e;
}

bool IsUniversal(const std::optional<derElement>& e, int tag) {
  return e && e->Class == V_ASN1_UNIVERSAL && e->Tag == tag;
}

// Decodes e whole with d2i; null when it fails or leaves bytes over.
template <class T, class D2I>
ossl::OSSLPtr<T> DecodeWhole(const derElement& e, D2I d2i) {
  const unsigned char* q = e.Start;
  ossl::OSSLPtr<T> out(d2i(nullptr, &q, e.Size));
  if (out && q != e.Start + e.Size) out.reset();
  return out;
}

// The subject's common name read from its DER without OpenSSL's name
// decoder, which took most of ReadCertFacts' time (and ran while a
// deployment result's transaction held the database): the last CN, as
// ossl::CommonName gives it. Only values whose UTF-8 is their bytes (ASCII
// in a UTF8String, PrintableString or IA5String) are read here; nothing
// for any other name, which the caller decodes in full.
std::optional<std::string> PlainCommonName(const derElement& subject) {
  static constexpr unsigned char kCommonNameOID[] = {0x55, 0x04, 0x03};
  const unsigned char* p = subject.Content;
  long left = subject.Length;
  std::optional<std::string> last;
  while (left > 0) {
    auto rdn = NextDERElement(p, left);
    if (!IsUniversal(rdn, V_ASN1_SET)) return std::nullopt;
    const unsigned char* q = rdn->Content;
    long q_left = rdn->Length;
    while (q_left > 0) {
      auto attribute = NextDERElement(q, q_left);
      if (!IsUniversal(attribute, V_ASN1_SEQUENCE)) return std::nullopt;
      const unsigned char* a = attribute->Content;
      long a_left = attribute->Length;
      auto type = NextDERElement(a, a_left);
      auto value = NextDERElement(a, a_left);
      if (!IsUniversal(type, V_ASN1_OBJECT) || !value || a_left != 0) return std::nullopt;
      if (type->Length != sizeof kCommonNameOID || std::memcmp(type->Content, kCommonNameOID, sizeof kCommonNameOID) != 0) {
        continue;
      }
      if (value->Class != V_ASN1_UNIVERSAL ||
          (value->Tag != V_ASN1_UTF8STRING && value->Tag != V_ASN1_PRINTABLESTRING && value->Tag != V_ASN1_IA5STRING)) {
        return std::nullopt;
      }
      std::string text(reinterpret_cast<const char*>(value->Content), static_cast<std::size_t>(value->Length));
      for (unsigned char ch : text) {
        if (ch >= 0x80) return std::nullopt;
      }
      last = std::move(text);
    }
  }
  return last ? last : std::string();
}

}  // namespace

Result<CertFacts> ReadCertFacts(std::string_view pem) {
  auto block = ossl::FirstPEMBlock(pem);
  if (!block || block->Type != "CERTIFICATE") return i18n::E("err.localca.cert_unreadable");
  const auto malformed = [] {
    ERR_clear_error();
    return Error("read certificate: malformed DER");
  };
  std::string_view der = block->Bytes.View();
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  long left = static_cast<long>(der.size());
  auto cert = NextDERElement(p, left);
  if (!IsUniversal(cert, V_ASN1_SEQUENCE) || left != 0) return malformed();
  p = cert->Content;
  left = cert->Length;
  auto tbs = NextDERElement(p, left);
  if (!IsUniversal(tbs, V_ASN1_SEQUENCE)) return malformed();
  p = tbs->Content;
  left = tbs->Length;
  auto field = NextDERElement(p, left);
  // The explicit version, absent for version 1.
  if (field && field->Class == V_ASN1_CONTEXT_SPECIFIC && field->Tag == 0) field = NextDERElement(p, left);
  if (!IsUniversal(field, V_ASN1_INTEGER)) return malformed();
  auto serial = DecodeWhole<ASN1_INTEGER>(*field, d2i_ASN1_INTEGER);
  if (!serial) return malformed();
  CertFacts out{.Serial = SerialHex(*serial)};
  auto signature = NextDERElement(p, left);
  auto issuer = NextDERElement(p, left);
  auto validity = NextDERElement(p, left);
  auto subject = NextDERElement(p, left);
  if (!IsUniversal(signature, V_ASN1_SEQUENCE) || !IsUniversal(issuer, V_ASN1_SEQUENCE) ||
      !IsUniversal(validity, V_ASN1_SEQUENCE) || !IsUniversal(subject, V_ASN1_SEQUENCE)) {
    return malformed();
  }
  const unsigned char* v = validity->Content;
  long v_left = validity->Length;
  for (base::Time* at : {&out.NotBefore, &out.NotAfter}) {
    auto element = NextDERElement(v, v_left);
    if (!element) return malformed();
    auto time = DecodeWhole<ASN1_TIME>(*element, d2i_ASN1_TIME);
    if (!time) return malformed();
    *at = ossl::ASN1TimeToTime(*time);
  }
  if (v_left != 0) return malformed();
  if (auto plain = PlainCommonName(*subject)) {
    out.CommonName = std::move(*plain);
    return out;
  }
  auto name = DecodeWhole<X509_NAME>(*subject, d2i_X509_NAME);
  if (!name) return malformed();
  out.CommonName = ossl::CommonName(*name);
  return out;
}

CertFacts FactsOf(const X509& cert) {
  return CertFacts{.Serial = SerialHex(*X509_get0_serialNumber(&cert)),
                   .CommonName = ossl::SubjectCommonName(cert),
                   .NotBefore = ossl::NotBefore(cert),
                   .NotAfter = ossl::NotAfter(cert)};
}

std::string CertPEM(const X509& cert) { return ossl::EncodePEM("CERTIFICATE", ossl::CertDER(cert)); }

std::string Thumbprint(const X509& cert) { return ossl::Hex(ossl::SHA1(ossl::CertDER(cert)), ossl::HexCase::Upper); }

std::string SerialHex(const BIGNUM& serial) {
  char* hex = BN_bn2hex(&serial);
  if (hex == nullptr) return "";
  std::string s = base::ToLowerASCII(hex);
  OPENSSL_free(hex);
  bool negative = !s.empty() && s[0] == '-';
  std::size_t digits = negative ? 1 : 0;
  std::size_t first = s.find_first_not_of('0', digits);
  if (first == std::string::npos) return "0";
  return (negative ? "-" : "") + s.substr(first);
}

std::string SerialHex(const ASN1_INTEGER& serial) {
  ossl::BNPtr bn(ASN1_INTEGER_to_BN(&serial, nullptr));
  return bn ? SerialHex(*bn) : "";
}

ossl::BNPtr ParseSerialHex(std::string_view hex) {
  if (hex.empty() || hex.size() > 1024) return nullptr;
  std::string s(hex);
  BIGNUM* bn = nullptr;
  int used = BN_hex2bn(&bn, s.c_str());
  ossl::BNPtr out(bn);
  if (used != static_cast<int>(s.size())) return nullptr;
  return out;
}

bool SelfSigned(const X509& cert) {
  if (!ossl::SameNameDER(*X509_get_subject_name(&cert), *X509_get_issuer_name(&cert))) return false;
  EVP_PKEY* pub = X509_get0_pubkey(&cert);
  bool ok = pub != nullptr && X509_verify(ossl::Mut(cert), pub) == 1;
  ERR_clear_error();
  return ok;
}

bool CanSignCRL(const X509& cert) {
  X509* x = ossl::Mut(cert);
  if ((X509_get_extension_flags(x) & EXFLAG_KUSAGE) == 0) return false;
  if ((X509_get_key_usage(x) & KU_CRL_SIGN) == 0) return false;
  const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(x);
  return ski != nullptr && ASN1_STRING_length(ski) > 0;
}

std::string CRLPath(std::string_view ca_id) { return "/crl/" + std::string(ca_id) + ".crl"; }
std::string CertPath(std::string_view ca_id) { return "/ca/" + std::string(ca_id) + ".crt"; }

Result<Issued> NewRoot(const base::Clock& clock, const RootRequest& req) {
  std::string name(base::TrimSpace(req.Name));
  if (name.empty()) return i18n::E("err.localca.name_required");
  QV_RETURN_IF_ERROR(CheckCAYears(req.Years));
  std::vector<std::string> domains;
  for (const auto& raw : req.Domains) {
    std::string_view d = base::TrimSpace(raw);
    while (!d.empty() && d.front() == '.') d.remove_prefix(1);
    while (!d.empty() && d.back() == '.') d.remove_suffix(1);
    std::string clean = base::ToLowerASCII(d);
    if (clean.empty()) continue;
    if (clean.find_first_of(" */:@") != std::string::npos) return i18n::E("err.localca.domain_invalid", clean);
    domains.push_back(std::move(clean));
  }
  QV_ASSIGN_OR_RETURN(ossl::PKeyPtr key, GenerateKey(req.KeyType));

  base::Time now = clock.Now();
  Template t;
  std::string org(base::TrimSpace(req.Organization));
  if (!org.empty()) t.Organization.push_back(org);
  t.CommonName = name;
  t.NotBefore = now - kBackdate;
  t.NotAfter = base::AddDate(now, req.Years, 0, 0);
  t.Usages = {KeyUsage::DigitalSignature, KeyUsage::CertSign, KeyUsage::CRLSign};
  t.PathLen = 1;
  t.SubjectKeyID = true;
  t.PermittedDNS = std::move(domains);
  return sign(t, nullptr, *key, *key);
}

Result<Issued> NewIntermediate(const base::Clock& clock, const X509& parent, const EVP_PKEY& parent_key,
                               const IntermediateRequest& req) {
  std::string name(base::TrimSpace(req.Name));
  if (name.empty()) return i18n::E("err.localca.name_required");
  if (!ValidCAPurpose(req.Purpose)) return i18n::E("err.localca.purpose", req.Purpose);
  QV_RETURN_IF_ERROR(CheckCAYears(req.Years));
  if (Expired(clock, parent)) return i18n::E("err.localca.ca_expired", ossl::SubjectCommonName(parent));
  if (X509_get_pathlen(ossl::Mut(parent)) == 0) return i18n::E("err.localca.pathlen", ossl::SubjectCommonName(parent));
  QV_ASSIGN_OR_RETURN(ossl::PKeyPtr key, GenerateKey(req.KeyType));

  base::Time now = clock.Now();
  Template t;
  auto orgs = ossl::NameValues(*X509_get_subject_name(&parent), NID_organizationName);
  if (!orgs.empty()) t.Organization.push_back(orgs.front());
  t.CommonName = name;
  t.NotBefore = now - kBackdate;
  t.NotAfter = Earlier(base::AddDate(now, req.Years, 0, 0), ossl::NotAfter(parent));
  t.Usages = {KeyUsage::DigitalSignature, KeyUsage::CertSign, KeyUsage::CRLSign};
  t.ExtUsages = ExtKeyUsageOf(req.Purpose);
  t.PathLen = 0;
  t.SubjectKeyID = true;
  t.CRLURL = req.CRLURL;
  t.IssuerURL = req.IssuerURL;
  return sign(t, &parent, *key, parent_key);
}

namespace {

// Chain checks of new leaves, with root as the only anchor and ca as the
// only intermediate, any extended key usage, at the clock's time. The check
// of ca's signature by root is the same for every leaf of a CA and about
// half of the check's cost, so a pair that passed once is remembered and
// later leaves are checked from ca on, with root's validity checked apart.
// A root whose constraints reach down to the leaf (names, policies) is
// always checked whole.
class ChainChecks {
 public:
  Result<void> Verify(const base::Clock& clock, const X509& leaf, const X509& ca, const X509& root) {
    auto key = pairKey(ca, root);
    const time_t at = static_cast<time_t>(base::ToUnix(clock.Now()));
    if (key && known(*key) && !constrains(root)) {
      time_t t = at;
      if (X509_cmp_time(X509_get0_notBefore(&root), &t) > 0) {
        return Error(X509_verify_cert_error_string(X509_V_ERR_CERT_NOT_YET_VALID));
      }
      if (X509_cmp_time(X509_get0_notAfter(&root), &t) < 0) {
        return Error(X509_verify_cert_error_string(X509_V_ERR_CERT_HAS_EXPIRED));
      }
      return check(leaf, ca, nullptr, at);
    }
    QV_RETURN_IF_ERROR(check(leaf, root, &ca, at));
    if (key) remember(*key);
    return Ok();
  }

 private:
  static constexpr std::size_t kMaxPairs = 64;

  // The two certificates' SHA-256, or nothing when ca is root itself.
  static std::optional<std::string> pairKey(const X509& ca, const X509& root) {
    unsigned char a[EVP_MAX_MD_SIZE], b[EVP_MAX_MD_SIZE];
    unsigned int na = 0, nb = 0;
    if (X509_digest(&ca, EVP_sha256(), a, &na) != 1 || X509_digest(&root, EVP_sha256(), b, &nb) != 1) {
      ERR_clear_error();
      return std::nullopt;
    }
    std::string key(reinterpret_cast<const char*>(a), na);
    std::string other(reinterpret_cast<const char*>(b), nb);
    if (key == other) return std::nullopt;
    return key + other;
  }

  static bool constrains(const X509& root) {
    for (int nid : {NID_name_constraints, NID_policy_constraints, NID_policy_mappings, NID_inhibit_any_policy}) {
      if (X509_get_ext_by_NID(&root, nid, -1) >= 0) return true;
    }
    return false;
  }

  // One chain check; ca is the untrusted intermediate, or none when anchor
  // is the leaf's issuer itself.
  static Result<void> check(const X509& leaf, const X509& anchor, const X509* ca, time_t at) {
    ossl::X509StorePtr store(X509_STORE_new());
    if (!store || X509_STORE_add_cert(store.get(), ossl::Mut(anchor)) != 1) {
      return ossl::OpenSSLError("build trust store");
    }
    ossl::OSSLPtr<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
    ossl::X509StackPtr untrusted(sk_X509_new_null());
    if (ca != nullptr) sk_X509_push(untrusted.get(), ossl::Share(*ca).release());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), ossl::Mut(leaf), untrusted.get()) != 1) {
      return ossl::OpenSSLError("start chain check");
    }
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    X509_VERIFY_PARAM_set_time(param, at);
    if (ca == nullptr) X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
    int ok = X509_verify_cert(ctx.get());
    ERR_clear_error();
    if (ok == 1) return Ok();
    const int code = X509_STORE_CTX_get_error(ctx.get());
    std::string text = X509_verify_cert_error_string(code);
    // A name the CA may not certify is a refusal the user caused and can
    // mend: it is said in the page's language, the library's words behind it.
    if (code == X509_V_ERR_PERMITTED_VIOLATION || code == X509_V_ERR_EXCLUDED_VIOLATION) {
      return i18n::E("err.localca.name_constraint", std::move(text));
    }
    return Error(std::move(text));
  }

  bool known(const std::string& key) {
    std::lock_guard lock(mu_);
    return std::find(pairs_.begin(), pairs_.end(), key) != pairs_.end();
  }

  void remember(const std::string& key) {
    std::lock_guard lock(mu_);
    if (std::find(pairs_.begin(), pairs_.end(), key) != pairs_.end()) return;
    if (pairs_.size() == kMaxPairs) pairs_.erase(pairs_.begin());
    pairs_.push_back(key);
  }

  std::mutex mu_;
  std::vector<std::string> pairs_;  // oldest first
};

Result<void> VerifyLeaf(const base::Clock& clock, const X509& leaf, const X509& ca, const X509& root) {
  static ChainChecks* checks = new ChainChecks;
  return checks->Verify(clock, leaf, ca, root);
}

}  // namespace

Result<Issued> IssueLeaf(const base::Clock& clock, const X509& ca, const EVP_PKEY& ca_key, const X509& root,
                         const LeafRequest& req) {
  if (!allowed(req.CAPurpose, req.Purpose)) return i18n::E("err.localca.leaf_purpose", req.Purpose);
  int max_days = (req.Purpose == "tls-server" || req.Purpose == "tls") ? kMaxTLSServerDays : kMaxOtherDays;
  if (req.Days < 1 || req.Days > max_days) return i18n::E("err.localca.leaf_days", max_days);
  if (Expired(clock, ca)) return i18n::E("err.localca.ca_expired", ossl::SubjectCommonName(ca));

  base::Time now = clock.Now();
  Template t;
  t.NotBefore = now - kBackdate;
  t.NotAfter = Earlier(base::AddDate(now, 0, 0, req.Days), ossl::NotAfter(ca));
  bool have_cn = false;
  for (const auto& raw : req.Names) {
    std::string_view name = base::TrimSpace(raw);
    if (name.empty()) continue;
    if (auto ip = ParseIP(name)) {
      t.Names.IPs.push_back(*ip);
    } else if (name.find('@') == std::string_view::npos) {
      if (name.find_first_of(" /:") != std::string_view::npos) return i18n::E("err.localca.name_invalid", name);
      if (req.CheckDNSName) QV_RETURN_IF_ERROR(req.CheckDNSName(name));
      t.Names.DNS.push_back(base::ToLowerASCII(name));
    } else {
      if (!IsEmailAddress(name)) return i18n::E("err.localca.name_invalid", name);
      t.Names.Emails.emplace_back(name);
    }
    if (!have_cn) {
      t.CommonName = std::string(name);
      have_cn = true;
    }
  }
  if (!have_cn) return i18n::E("err.localca.name_required");
  t.Organization = ossl::NameValues(*X509_get_subject_name(&ca), NID_organizationName);

  QV_ASSIGN_OR_RETURN(ossl::PKeyPtr key, GenerateKey(req.KeyType));
  t.Usages = {KeyUsage::DigitalSignature};
  if (EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA) t.Usages.push_back(KeyUsage::KeyEncipherment);
  t.ExtUsages = ExtKeyUsageOf(req.Purpose);
  t.CRLURL = req.CRLURL;
  t.IssuerURL = req.IssuerURL;
  QV_ASSIGN_OR_RETURN(Issued issued, sign(t, &ca, *key, ca_key));

  auto checked = VerifyLeaf(clock, *issued.Cert, ca, root);
  if (!checked) return i18n::Wrap(std::move(checked).error(), "err.localca.chain");
  return issued;
}

}  // namespace quorvane::localca
