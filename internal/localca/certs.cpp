#include "localca/certs.h"

#include <arpa/inet.h>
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
#include <optional>

#include "base/random.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "i18n/message.h"
#include "localca/keys.h"

namespace quorvane::localca {
namespace {

constexpr auto kBackdate = std::chrono::minutes(5);
constexpr int kMaxCAYears = 10;
constexpr int kMaxTLSServerDays = 825;
constexpr int kMaxOtherDays = 3650;

// Key usage bit positions of RFC 5280.
constexpr int kDigitalSignature = 0;
constexpr int kKeyEncipherment = 2;
constexpr int kKeyCertSign = 5;
constexpr int kCRLSign = 6;

template <class T, void (*F)(T*)>
struct FreeWith {
  void operator()(T* p) const { F(p); }
};
template <class T, void (*F)(T*)>
using Owned = std::unique_ptr<T, FreeWith<T, F>>;

using GeneralName = Owned<GENERAL_NAME, GENERAL_NAME_free>;
using GeneralNames = Owned<GENERAL_NAMES, GENERAL_NAMES_free>;

// What the three profiles fill in; sign turns it into a certificate.
struct Template {
  std::vector<std::string> Organization;
  std::string CommonName;
  base::Time NotBefore;
  base::Time NotAfter;
  std::vector<int> KeyUsage;     // bit positions
  std::vector<int> ExtKeyUsage;  // NIDs, in order
  std::optional<long> PathLen;   // set for CAs
  bool SubjectKeyID = false;
  std::string CRLURL;
  std::string IssuerURL;
  std::vector<std::string> DNSNames;
  std::vector<std::string> Emails;
  std::vector<std::string> IPs;  // 4 or 16 raw bytes each
  std::vector<std::string> PermittedDNS;
};

std::vector<int> ExtKeyUsageOf(std::string_view purpose) {
  if (purpose == "tls-server") return {NID_server_auth};
  if (purpose == "tls-client") return {NID_client_auth};
  if (purpose == "tls") return {NID_server_auth, NID_client_auth};
  if (purpose == "email") return {NID_email_protect};
  if (purpose == "codesign") return {NID_code_sign};
  return {};
}

bool allowed(std::string_view ca_purpose, std::string_view leaf_purpose) {
  auto leaves = LeafPurposes(ca_purpose);
  return std::find(leaves.begin(), leaves.end(), leaf_purpose) != leaves.end();
}

// Values of one attribute type of a name, as UTF-8.
std::vector<std::string> NameValues(const X509_NAME& name, int nid) {
  std::vector<std::string> out;
  int i = -1;
  while ((i = X509_NAME_get_index_by_NID(&name, nid, i)) >= 0) {
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(&name, i));
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, data);
    if (n >= 0) out.emplace_back(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
    OPENSSL_free(utf8);
  }
  return out;
}

std::string CommonNameOf(const X509& cert) {
  auto cns = NameValues(*X509_get_subject_name(&cert), NID_commonName);
  return cns.empty() ? std::string() : cns.back();
}

bool Expired(const base::Clock& clock, const X509& cert) { return clock.Now() > NotAfter(cert); }

Error SignFailure(Error cause) { return i18n::Wrap(std::move(cause), "err.localca.sign"); }

Result<BNPtr> DrawSerial() {
  QV_ASSIGN_OR_RETURN(std::string bytes, base::RandomBytes(16));
  bytes[0] = static_cast<char>(bytes[0] & 0x7f);  // below 2^127
  BNPtr bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), 16, nullptr));
  if (!bn || BN_add_word(bn.get(), 1) != 1) return OpenSSLError("draw serial");
  return bn;
}

Result<void> AddNameEntry(X509_NAME& name, int nid, std::string_view value) {
  if (!base::ValidUTF8(value)) return Error("name attribute " + base::Quote(value) + " is not valid UTF-8");
  // A plain UTF8String type skips OpenSSL's attribute length table, which
  // would refuse common names longer than 64 characters (long DNS names).
  if (X509_NAME_add_entry_by_NID(&name, nid, V_ASN1_UTF8STRING, reinterpret_cast<const unsigned char*>(value.data()),
                                 static_cast<int>(value.size()), -1, 0) != 1) {
    return OpenSSLError("add name attribute");
  }
  return Ok();
}

// subject: the organisation values ahead of the common name.
Result<X509NamePtr> subject(const std::vector<std::string>& organization, std::string_view common_name) {
  X509NamePtr name(X509_NAME_new());
  for (const auto& o : organization) QV_RETURN_IF_ERROR(AddNameEntry(*name, NID_organizationName, o));
  QV_RETURN_IF_ERROR(AddNameEntry(*name, NID_commonName, common_name));
  return name;
}

Result<GeneralName> IA5Name(int type, std::string_view value) {
  for (char c : value) {
    if (static_cast<unsigned char>(c) > 0x7f) return Error(base::Quote(value) + " cannot be encoded as an IA5String");
  }
  ASN1_IA5STRING* s = ASN1_IA5STRING_new();
  if (s == nullptr || ASN1_STRING_set(s, value.data(), static_cast<int>(value.size())) != 1) {
    ASN1_IA5STRING_free(s);
    return OpenSSLError("encode name");
  }
  GeneralName gn(GENERAL_NAME_new());
  GENERAL_NAME_set0_value(gn.get(), type, s);
  return gn;
}

Result<GeneralName> IPName(std::string_view raw) {
  ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
  if (s == nullptr || ASN1_OCTET_STRING_set(s, reinterpret_cast<const unsigned char*>(raw.data()),
                                            static_cast<int>(raw.size())) != 1) {
    ASN1_OCTET_STRING_free(s);
    return OpenSSLError("encode address");
  }
  GeneralName gn(GENERAL_NAME_new());
  GENERAL_NAME_set0_value(gn.get(), GEN_IPADD, s);
  return gn;
}

Result<void> AddExt(X509& cert, int nid, void* value, bool critical) {
  if (X509_add1_ext_i2d(&cert, nid, value, critical ? 1 : 0, X509V3_ADD_APPEND) != 1) {
    return OpenSSLError(std::string("add extension ") + OBJ_nid2sn(nid));
  }
  return Ok();
}

// RFC 7093 method 1: the first 160 bits of SHA-256 over the public key bits.
Result<std::string> KeyIdentifier(const EVP_PKEY& key) {
  X509_PUBKEY* pub = nullptr;
  if (X509_PUBKEY_set(&pub, Mut(key)) != 1) return OpenSSLError("encode public key");
  const unsigned char* bits = nullptr;
  int n = 0;
  X509_PUBKEY_get0_param(nullptr, &bits, &n, nullptr, pub);
  std::string id = SHA256(std::string_view(reinterpret_cast<const char*>(bits), static_cast<std::size_t>(n)));
  X509_PUBKEY_free(pub);
  return id.substr(0, 20);
}

Result<void> AddExtensions(X509& cert, const Template& t, const X509* parent) {
  if (!t.KeyUsage.empty()) {
    Owned<ASN1_BIT_STRING, ASN1_BIT_STRING_free> ku(ASN1_BIT_STRING_new());
    for (int bit : t.KeyUsage) ASN1_BIT_STRING_set_bit(ku.get(), bit, 1);
    QV_RETURN_IF_ERROR(AddExt(cert, NID_key_usage, ku.get(), true));
  }
  if (!t.ExtKeyUsage.empty()) {
    Owned<EXTENDED_KEY_USAGE, EXTENDED_KEY_USAGE_free> eku(sk_ASN1_OBJECT_new_null());
    for (int nid : t.ExtKeyUsage) sk_ASN1_OBJECT_push(eku.get(), OBJ_nid2obj(nid));
    QV_RETURN_IF_ERROR(AddExt(cert, NID_ext_key_usage, eku.get(), false));
  }
  if (t.PathLen) {
    Owned<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free> bc(BASIC_CONSTRAINTS_new());
    bc->ca = 0xff;
    bc->pathlen = ASN1_INTEGER_new();
    ASN1_INTEGER_set(bc->pathlen, *t.PathLen);
    QV_RETURN_IF_ERROR(AddExt(cert, NID_basic_constraints, bc.get(), true));
  }
  if (t.SubjectKeyID) {
    QV_ASSIGN_OR_RETURN(std::string id, KeyIdentifier(*X509_get0_pubkey(&cert)));
    Owned<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free> ski(ASN1_OCTET_STRING_new());
    ASN1_OCTET_STRING_set(ski.get(), reinterpret_cast<const unsigned char*>(id.data()), static_cast<int>(id.size()));
    QV_RETURN_IF_ERROR(AddExt(cert, NID_subject_key_identifier, ski.get(), false));
  }
  const ASN1_OCTET_STRING* issuer_ski = parent ? X509_get0_subject_key_id(Mut(*parent)) : nullptr;
  if (issuer_ski != nullptr && ASN1_STRING_length(issuer_ski) > 0 &&
      X509_NAME_cmp(X509_get_subject_name(&cert), X509_get_issuer_name(&cert)) != 0) {
    Owned<AUTHORITY_KEYID, AUTHORITY_KEYID_free> aki(AUTHORITY_KEYID_new());
    aki->keyid = ASN1_OCTET_STRING_dup(issuer_ski);
    QV_RETURN_IF_ERROR(AddExt(cert, NID_authority_key_identifier, aki.get(), false));
  }
  if (!t.IssuerURL.empty()) {
    Owned<AUTHORITY_INFO_ACCESS, AUTHORITY_INFO_ACCESS_free> aia(sk_ACCESS_DESCRIPTION_new_null());
    ACCESS_DESCRIPTION* ad = ACCESS_DESCRIPTION_new();
    sk_ACCESS_DESCRIPTION_push(aia.get(), ad);
    ad->method = OBJ_nid2obj(NID_ad_ca_issuers);
    QV_ASSIGN_OR_RETURN(GeneralName uri, IA5Name(GEN_URI, t.IssuerURL));
    GENERAL_NAME_free(ad->location);
    ad->location = uri.release();
    QV_RETURN_IF_ERROR(AddExt(cert, NID_info_access, aia.get(), false));
  }
  if (!t.DNSNames.empty() || !t.Emails.empty() || !t.IPs.empty()) {
    GeneralNames san(sk_GENERAL_NAME_new_null());
    for (const auto& n : t.DNSNames) {
      QV_ASSIGN_OR_RETURN(GeneralName gn, IA5Name(GEN_DNS, n));
      sk_GENERAL_NAME_push(san.get(), gn.release());
    }
    for (const auto& n : t.Emails) {
      QV_ASSIGN_OR_RETURN(GeneralName gn, IA5Name(GEN_EMAIL, n));
      sk_GENERAL_NAME_push(san.get(), gn.release());
    }
    for (const auto& n : t.IPs) {
      QV_ASSIGN_OR_RETURN(GeneralName gn, IPName(n));
      sk_GENERAL_NAME_push(san.get(), gn.release());
    }
    QV_RETURN_IF_ERROR(AddExt(cert, NID_subject_alt_name, san.get(), false));
  }
  if (!t.PermittedDNS.empty()) {
    Owned<NAME_CONSTRAINTS, NAME_CONSTRAINTS_free> nc(NAME_CONSTRAINTS_new());
    nc->permittedSubtrees = sk_GENERAL_SUBTREE_new_null();
    for (const auto& d : t.PermittedDNS) {
      QV_ASSIGN_OR_RETURN(GeneralName gn, IA5Name(GEN_DNS, d));
      GENERAL_SUBTREE* subtree = GENERAL_SUBTREE_new();
      GENERAL_NAME_free(subtree->base);
      subtree->base = gn.release();
      sk_GENERAL_SUBTREE_push(nc->permittedSubtrees, subtree);
    }
    QV_RETURN_IF_ERROR(AddExt(cert, NID_name_constraints, nc.get(), false));
  }
  if (!t.CRLURL.empty()) {
    Owned<CRL_DIST_POINTS, CRL_DIST_POINTS_free> cdp(sk_DIST_POINT_new_null());
    DIST_POINT* dp = DIST_POINT_new();
    sk_DIST_POINT_push(cdp.get(), dp);
    dp->distpoint = DIST_POINT_NAME_new();
    dp->distpoint->type = 0;
    dp->distpoint->name.fullname = sk_GENERAL_NAME_new_null();
    QV_ASSIGN_OR_RETURN(GeneralName uri, IA5Name(GEN_URI, t.CRLURL));
    sk_GENERAL_NAME_push(dp->distpoint->name.fullname, uri.release());
    QV_RETURN_IF_ERROR(AddExt(cert, NID_crl_distribution_points, cdp.get(), false));
  }
  return Ok();
}

Result<void> SetTime(ASN1_TIME* field, base::Time t) {
  if (ASN1_TIME_set(field, static_cast<time_t>(base::ToUnix(t))) == nullptr) return OpenSSLError("set validity");
  return Ok();
}

Result<Issued> signSteps(const Template& t, const X509* parent, const EVP_PKEY& key, const EVP_PKEY& signer) {
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return OpenSSLError("create certificate");
  QV_ASSIGN_OR_RETURN(BNPtr serial, DrawSerial());
  if (BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return OpenSSLError("set serial");
  }
  QV_ASSIGN_OR_RETURN(X509NamePtr name, subject(t.Organization, t.CommonName));
  if (X509_set_subject_name(cert.get(), name.get()) != 1 ||
      X509_set_issuer_name(cert.get(), parent ? X509_get_subject_name(parent) : name.get()) != 1) {
    return OpenSSLError("set names");
  }
  QV_RETURN_IF_ERROR(SetTime(X509_getm_notBefore(cert.get()), t.NotBefore));
  QV_RETURN_IF_ERROR(SetTime(X509_getm_notAfter(cert.get()), t.NotAfter));
  if (X509_set_pubkey(cert.get(), Mut(key)) != 1) return OpenSSLError("set public key");
  QV_RETURN_IF_ERROR(AddExtensions(*cert, t, parent));
  if (X509_sign(cert.get(), Mut(signer), DefaultDigest(signer)) <= 0) return OpenSSLError("sign certificate");

  std::string der = CertDER(*cert);
  QV_ASSIGN_OR_RETURN(X509Ptr parsed, ParseCertDER(der));
  QV_ASSIGN_OR_RETURN(base::Secret key_pem, EncodeKey(key));
  return Issued{.Cert = std::move(parsed), .CertPEM = EncodePEM("CERTIFICATE", der), .KeyPEM = std::move(key_pem)};
}

// sign: creates the certificate for key, signed by signer; parent null
// makes it self-issued.
Result<Issued> sign(const Template& t, const X509* parent, const EVP_PKEY& key, const EVP_PKEY& signer) {
  auto issued = signSteps(t, parent, key, signer);
  if (!issued) return SignFailure(std::move(issued).error());
  return issued;
}

Result<void> CheckCAYears(int years) {
  if (years < 1 || years > kMaxCAYears) return i18n::E("err.localca.root_years", kMaxCAYears);
  return Ok();
}

std::optional<std::string> ParseIP(std::string_view text) {
  std::string s(text);
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 4);
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 16);
  return std::nullopt;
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
  X509* x = Mut(ca_cert);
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

Result<X509Ptr> ParseCert(std::string_view pem) {
  auto block = FirstPEMBlock(pem);
  if (!block || block->Type != "CERTIFICATE") return i18n::E("err.localca.cert_unreadable");
  return ParseCertDER(block->Bytes.View());
}

std::string CertPEM(const X509& cert) { return EncodePEM("CERTIFICATE", CertDER(cert)); }

std::string Thumbprint(const X509& cert) { return Hex(SHA1(CertDER(cert)), HexCase::Upper); }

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
  BNPtr bn(ASN1_INTEGER_to_BN(&serial, nullptr));
  return bn ? SerialHex(*bn) : "";
}

BNPtr ParseSerialHex(std::string_view hex) {
  if (hex.empty() || hex.size() > 1024) return nullptr;
  std::string s(hex);
  BIGNUM* bn = nullptr;
  int used = BN_hex2bn(&bn, s.c_str());
  BNPtr out(bn);
  if (used != static_cast<int>(s.size())) return nullptr;
  return out;
}

bool SelfSigned(const X509& cert) {
  const unsigned char *subject_der = nullptr, *issuer_der = nullptr;
  std::size_t subject_len = 0, issuer_len = 0;
  if (X509_NAME_get0_der(X509_get_subject_name(&cert), &subject_der, &subject_len) != 1 ||
      X509_NAME_get0_der(X509_get_issuer_name(&cert), &issuer_der, &issuer_len) != 1) {
    return false;
  }
  if (subject_len != issuer_len || std::memcmp(subject_der, issuer_der, subject_len) != 0) return false;
  EVP_PKEY* pub = X509_get0_pubkey(&cert);
  bool ok = pub != nullptr && X509_verify(Mut(cert), pub) == 1;
  ERR_clear_error();
  return ok;
}

bool CanSignCRL(const X509& cert) {
  X509* x = Mut(cert);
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
  QV_ASSIGN_OR_RETURN(PKeyPtr key, GenerateKey(req.KeyType));

  base::Time now = clock.Now();
  Template t;
  std::string org(base::TrimSpace(req.Organization));
  if (!org.empty()) t.Organization.push_back(org);
  t.CommonName = name;
  t.NotBefore = now - kBackdate;
  t.NotAfter = base::AddDate(now, req.Years, 0, 0);
  t.KeyUsage = {kDigitalSignature, kKeyCertSign, kCRLSign};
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
  if (Expired(clock, parent)) return i18n::E("err.localca.ca_expired", CommonNameOf(parent));
  if (X509_get_pathlen(Mut(parent)) == 0) return i18n::E("err.localca.pathlen", CommonNameOf(parent));
  QV_ASSIGN_OR_RETURN(PKeyPtr key, GenerateKey(req.KeyType));

  base::Time now = clock.Now();
  Template t;
  auto orgs = NameValues(*X509_get_subject_name(&parent), NID_organizationName);
  if (!orgs.empty()) t.Organization.push_back(orgs.front());
  t.CommonName = name;
  t.NotBefore = now - kBackdate;
  t.NotAfter = Earlier(base::AddDate(now, req.Years, 0, 0), NotAfter(parent));
  t.KeyUsage = {kDigitalSignature, kKeyCertSign, kCRLSign};
  t.ExtKeyUsage = ExtKeyUsageOf(req.Purpose);
  t.PathLen = 0;
  t.SubjectKeyID = true;
  t.CRLURL = req.CRLURL;
  t.IssuerURL = req.IssuerURL;
  return sign(t, &parent, *key, parent_key);
}

namespace {

// The chain check of a new leaf: root as the only anchor, ca as the only
// intermediate, any extended key usage, at the clock's time.
Result<void> VerifyLeaf(const base::Clock& clock, const X509& leaf, const X509& ca, const X509& root) {
  X509StorePtr store(X509_STORE_new());
  if (!store || X509_STORE_add_cert(store.get(), Mut(root)) != 1) return OpenSSLError("build trust store");
  OSSLPtr<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
  X509StackPtr untrusted(sk_X509_new_null());
  sk_X509_push(untrusted.get(), Share(ca).release());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), Mut(leaf), untrusted.get()) != 1) {
    return OpenSSLError("start chain check");
  }
  X509_VERIFY_PARAM_set_time(X509_STORE_CTX_get0_param(ctx.get()), static_cast<time_t>(base::ToUnix(clock.Now())));
  int ok = X509_verify_cert(ctx.get());
  ERR_clear_error();
  if (ok != 1) return Error(X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get())));
  return Ok();
}

}  // namespace

Result<Issued> IssueLeaf(const base::Clock& clock, const X509& ca, const EVP_PKEY& ca_key, const X509& root,
                         const LeafRequest& req) {
  if (!allowed(req.CAPurpose, req.Purpose)) return i18n::E("err.localca.leaf_purpose", req.Purpose);
  int max_days = (req.Purpose == "tls-server" || req.Purpose == "tls") ? kMaxTLSServerDays : kMaxOtherDays;
  if (req.Days < 1 || req.Days > max_days) return i18n::E("err.localca.leaf_days", max_days);
  if (Expired(clock, ca)) return i18n::E("err.localca.ca_expired", CommonNameOf(ca));

  base::Time now = clock.Now();
  Template t;
  t.NotBefore = now - kBackdate;
  t.NotAfter = Earlier(base::AddDate(now, 0, 0, req.Days), NotAfter(ca));
  bool have_cn = false;
  for (const auto& raw : req.Names) {
    std::string_view name = base::TrimSpace(raw);
    if (name.empty()) continue;
    if (auto ip = ParseIP(name)) {
      t.IPs.push_back(*ip);
    } else if (name.find('@') == std::string_view::npos) {
      if (name.find_first_of(" /:") != std::string_view::npos) return i18n::E("err.localca.name_invalid", name);
      t.DNSNames.push_back(base::ToLowerASCII(name));
    } else {
      if (!IsEmailAddress(name)) return i18n::E("err.localca.name_invalid", name);
      t.Emails.emplace_back(name);
    }
    if (!have_cn) {
      t.CommonName = std::string(name);
      have_cn = true;
    }
  }
  if (!have_cn) return i18n::E("err.localca.name_required");
  t.Organization = NameValues(*X509_get_subject_name(&ca), NID_organizationName);

  QV_ASSIGN_OR_RETURN(PKeyPtr key, GenerateKey(req.KeyType));
  t.KeyUsage = {kDigitalSignature};
  if (EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA) t.KeyUsage.push_back(kKeyEncipherment);
  t.ExtKeyUsage = ExtKeyUsageOf(req.Purpose);
  t.CRLURL = req.CRLURL;
  t.IssuerURL = req.IssuerURL;
  QV_ASSIGN_OR_RETURN(Issued issued, sign(t, &ca, *key, ca_key));

  auto checked = VerifyLeaf(clock, *issued.Cert, ca, root);
  if (!checked) return i18n::Wrap(std::move(checked).error(), "err.localca.chain");
  return issued;
}

}  // namespace quorvane::localca
