// The leaf's public key goes into the certificate as a legacy key object:
// OpenSSL 3.0 encodes such a key without its encoder chain and keeps the
// object, so the signed certificate needs no parse to be checked.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "localca/x509_build.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <optional>

#include "base/random.h"
#include "localca/keys.h"
#include "base/strings.h"
#include "base/timefmt.h"

namespace quorvane::localca {
namespace {

template <class T, void (*F)(T*)>
struct FreeWith {
  void operator()(T* p) const { F(p); }
};
template <class T, void (*F)(T*)>
using Owned = std::unique_ptr<T, FreeWith<T, F>>;

using GeneralName = Owned<GENERAL_NAME, GENERAL_NAME_free>;
using GeneralNames = Owned<GENERAL_NAMES, GENERAL_NAMES_free>;

int NIDOf(ExtKeyUsage usage) {
  switch (usage) {
    case ExtKeyUsage::ServerAuth:
      return NID_server_auth;
    case ExtKeyUsage::ClientAuth:
      return NID_client_auth;
    case ExtKeyUsage::EmailProtection:
      return NID_email_protect;
    case ExtKeyUsage::CodeSigning:
      return NID_code_sign;
  }
  return NID_undef;
}

Result<void> AddNameEntry(X509_NAME& name, int nid, std::string_view value) {
  if (!base::ValidUTF8(value)) return Error("name attribute " + base::Quote(value) + " is not valid UTF-8");
  // A plain UTF8String type skips OpenSSL's attribute length table, which
  // would refuse common names longer than 64 characters (long DNS names).
  if (X509_NAME_add_entry_by_NID(&name, nid, V_ASN1_UTF8STRING, reinterpret_cast<const unsigned char*>(value.data()),
                                 static_cast<int>(value.size()), -1, 0) != 1) {
    return ossl::OpenSSLError("add name attribute");
  }
  return Ok();
}

Result<GeneralName> IA5Name(int type, std::string_view value) {
  for (char c : value) {
    if (static_cast<unsigned char>(c) > 0x7f) return Error(base::Quote(value) + " cannot be encoded as an IA5String");
  }
  ASN1_IA5STRING* s = ASN1_IA5STRING_new();
  if (s == nullptr || ASN1_STRING_set(s, value.data(), static_cast<int>(value.size())) != 1) {
    ASN1_IA5STRING_free(s);
    return ossl::OpenSSLError("encode name");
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
    return ossl::OpenSSLError("encode address");
  }
  GeneralName gn(GENERAL_NAME_new());
  GENERAL_NAME_set0_value(gn.get(), GEN_IPADD, s);
  return gn;
}

Result<void> AddExt(X509& cert, int nid, void* value, bool critical) {
  if (X509_add1_ext_i2d(&cert, nid, value, critical ? 1 : 0, X509V3_ADD_APPEND) != 1) {
    return ossl::OpenSSLError(std::string("add extension ") + OBJ_nid2sn(nid));
  }
  return Ok();
}

Result<std::string> PublicKeyBits(const EVP_PKEY& key) {
  X509_PUBKEY* pub = nullptr;
  if (X509_PUBKEY_set(&pub, ossl::Mut(key)) != 1) return ossl::OpenSSLError("encode public key");
  const unsigned char* bits = nullptr;
  int n = 0;
  X509_PUBKEY_get0_param(nullptr, &bits, &n, nullptr, pub);
  std::string out(reinterpret_cast<const char*>(bits), static_cast<std::size_t>(n));
  X509_PUBKEY_free(pub);
  return out;
}

Result<void> SetTime(ASN1_TIME* field, base::Time t) {
  if (ASN1_TIME_set(field, static_cast<time_t>(base::ToUnix(t))) == nullptr) return ossl::OpenSSLError("set validity");
  return Ok();
}

Result<void> AddOctets(X509& cert, int nid, std::string_view bytes) {
  Owned<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free> s(ASN1_OCTET_STRING_new());
  ASN1_OCTET_STRING_set(s.get(), reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  return AddExt(cert, nid, s.get(), false);
}

}  // namespace

std::optional<std::string> ParseIP(std::string_view text) {
  std::string s(text);
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 4);
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 16);
  return std::nullopt;
}

Result<ossl::BNPtr> RandomSerial(std::size_t bytes) {
  QV_ASSIGN_OR_RETURN(std::string raw, base::RandomBytes(bytes));
  ossl::BNPtr bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()), nullptr));
  if (!bn) return ossl::OpenSSLError("draw serial");
  return bn;
}

Result<ossl::X509NamePtr> MakeName(const std::vector<std::string>& organization, std::string_view common_name) {
  ossl::X509NamePtr name(X509_NAME_new());
  for (const auto& o : organization) QV_RETURN_IF_ERROR(AddNameEntry(*name, NID_organizationName, o));
  QV_RETURN_IF_ERROR(AddNameEntry(*name, NID_commonName, common_name));
  return name;
}

namespace {

// A public key object of the curve point, as OpenSSL's legacy EC code
// holds it; null when the point does not decode.
ossl::PKeyPtr LegacyPublicKey(const CurvePoint& curve) {
  EC_KEY* ec = EC_KEY_new_by_curve_name(curve.CurveNID);
  if (ec == nullptr) return nullptr;
  const auto* bytes = reinterpret_cast<const unsigned char*>(curve.Point.data());
  if (o2i_ECPublicKey(&ec, &bytes, static_cast<long>(curve.Point.size())) == nullptr) {
    EC_KEY_free(ec);
    return nullptr;
  }
  ossl::PKeyPtr pkey(EVP_PKEY_new());
  if (!pkey || EVP_PKEY_assign_EC_KEY(pkey.get(), ec) != 1) {
    EC_KEY_free(ec);
    return nullptr;
  }
  return pkey;
}

Result<ossl::X509Ptr> NewCertificateWith(const BIGNUM& serial, const X509_NAME& subject, const X509_NAME* issuer,
                                         base::Time not_before, base::Time not_after, const EVP_PKEY& public_key,
                                         bool key_as_bytes) {
  ossl::X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return ossl::OpenSSLError("create certificate");
  if (BN_to_ASN1_INTEGER(&serial, X509_get_serialNumber(cert.get())) == nullptr) return ossl::OpenSSLError("set serial");
  if (X509_set_subject_name(cert.get(), &subject) != 1 ||
      X509_set_issuer_name(cert.get(), issuer ? issuer : &subject) != 1) {
    return ossl::OpenSSLError("set names");
  }
  QV_RETURN_IF_ERROR(SetTime(X509_getm_notBefore(cert.get()), not_before));
  QV_RETURN_IF_ERROR(SetTime(X509_getm_notAfter(cert.get()), not_after));
  std::optional<CurvePoint> curve;
  if (key_as_bytes) curve = NamedCurvePoint(public_key);
  // X509_set_pubkey runs a provider's key through an encoder chain and back
  // through a decoder chain, the dearest part of a leaf; a legacy key object
  // of the same point is encoded directly and kept as it is.
  ossl::PKeyPtr legacy = curve ? LegacyPublicKey(*curve) : nullptr;
  const EVP_PKEY& set = legacy ? static_cast<const EVP_PKEY&>(*legacy) : public_key;
  if (X509_set_pubkey(cert.get(), ossl::Mut(set)) != 1) return ossl::OpenSSLError("set public key");
  return cert;
}

}  // namespace

Result<ossl::X509Ptr> NewCertificate(const BIGNUM& serial, const X509_NAME& subject, const X509_NAME* issuer,
                               base::Time not_before, base::Time not_after, const EVP_PKEY& public_key) {
  return NewCertificateWith(serial, subject, issuer, not_before, not_after, public_key, false);
}

Result<ossl::X509Ptr> NewCertificateFast(const BIGNUM& serial, const X509_NAME& subject, const X509_NAME* issuer,
                                         base::Time not_before, base::Time not_after, const EVP_PKEY& public_key) {
  return NewCertificateWith(serial, subject, issuer, not_before, not_after, public_key, true);
}

Result<void> AddKeyUsage(X509& cert, const std::vector<KeyUsage>& usages) {
  Owned<ASN1_BIT_STRING, ASN1_BIT_STRING_free> ku(ASN1_BIT_STRING_new());
  for (KeyUsage bit : usages) ASN1_BIT_STRING_set_bit(ku.get(), static_cast<int>(bit), 1);
  return AddExt(cert, NID_key_usage, ku.get(), true);
}

Result<void> AddExtKeyUsage(X509& cert, const std::vector<ExtKeyUsage>& usages) {
  Owned<EXTENDED_KEY_USAGE, EXTENDED_KEY_USAGE_free> eku(sk_ASN1_OBJECT_new_null());
  for (ExtKeyUsage u : usages) sk_ASN1_OBJECT_push(eku.get(), OBJ_nid2obj(NIDOf(u)));
  return AddExt(cert, NID_ext_key_usage, eku.get(), false);
}

Result<void> AddBasicConstraintsCA(X509& cert, long path_len) {
  Owned<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free> bc(BASIC_CONSTRAINTS_new());
  bc->ca = 0xff;
  bc->pathlen = ASN1_INTEGER_new();
  ASN1_INTEGER_set(bc->pathlen, path_len);
  return AddExt(cert, NID_basic_constraints, bc.get(), true);
}

Result<void> AddSubjectKeyID(X509& cert, std::string_view id) {
  return AddOctets(cert, NID_subject_key_identifier, id);
}

Result<void> AddAuthorityKeyID(X509& cert, std::string_view id) {
  Owned<AUTHORITY_KEYID, AUTHORITY_KEYID_free> aki(AUTHORITY_KEYID_new());
  aki->keyid = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(aki->keyid, reinterpret_cast<const unsigned char*>(id.data()), static_cast<int>(id.size()));
  return AddExt(cert, NID_authority_key_identifier, aki.get(), false);
}

Result<void> AddIssuerURL(X509& cert, std::string_view url) {
  Owned<AUTHORITY_INFO_ACCESS, AUTHORITY_INFO_ACCESS_free> aia(sk_ACCESS_DESCRIPTION_new_null());
  ACCESS_DESCRIPTION* ad = ACCESS_DESCRIPTION_new();
  sk_ACCESS_DESCRIPTION_push(aia.get(), ad);
  ad->method = OBJ_nid2obj(NID_ad_ca_issuers);
  QV_ASSIGN_OR_RETURN(GeneralName uri, IA5Name(GEN_URI, url));
  GENERAL_NAME_free(ad->location);
  ad->location = uri.release();
  return AddExt(cert, NID_info_access, aia.get(), false);
}

Result<void> AddSubjectAltNames(X509& cert, const AltNames& names) {
  GeneralNames san(sk_GENERAL_NAME_new_null());
  for (const auto& n : names.DNS) {
    QV_ASSIGN_OR_RETURN(GeneralName gn, IA5Name(GEN_DNS, n));
    sk_GENERAL_NAME_push(san.get(), gn.release());
  }
  for (const auto& n : names.Emails) {
    QV_ASSIGN_OR_RETURN(GeneralName gn, IA5Name(GEN_EMAIL, n));
    sk_GENERAL_NAME_push(san.get(), gn.release());
  }
  for (const auto& n : names.IPs) {
    QV_ASSIGN_OR_RETURN(GeneralName gn, IPName(n));
    sk_GENERAL_NAME_push(san.get(), gn.release());
  }
  return AddExt(cert, NID_subject_alt_name, san.get(), false);
}

Result<void> AddPermittedDNS(X509& cert, const std::vector<std::string>& domains) {
  Owned<NAME_CONSTRAINTS, NAME_CONSTRAINTS_free> nc(NAME_CONSTRAINTS_new());
  nc->permittedSubtrees = sk_GENERAL_SUBTREE_new_null();
  for (const auto& d : domains) {
    QV_ASSIGN_OR_RETURN(GeneralName gn, IA5Name(GEN_DNS, d));
    GENERAL_SUBTREE* subtree = GENERAL_SUBTREE_new();
    GENERAL_NAME_free(subtree->base);
    subtree->base = gn.release();
    sk_GENERAL_SUBTREE_push(nc->permittedSubtrees, subtree);
  }
  return AddExt(cert, NID_name_constraints, nc.get(), false);
}

Result<void> AddCRLURL(X509& cert, std::string_view url) {
  Owned<CRL_DIST_POINTS, CRL_DIST_POINTS_free> cdp(sk_DIST_POINT_new_null());
  DIST_POINT* dp = DIST_POINT_new();
  sk_DIST_POINT_push(cdp.get(), dp);
  dp->distpoint = DIST_POINT_NAME_new();
  dp->distpoint->type = 0;
  dp->distpoint->name.fullname = sk_GENERAL_NAME_new_null();
  QV_ASSIGN_OR_RETURN(GeneralName uri, IA5Name(GEN_URI, url));
  sk_GENERAL_NAME_push(dp->distpoint->name.fullname, uri.release());
  return AddExt(cert, NID_crl_distribution_points, cdp.get(), false);
}

Result<std::string> KeyIDSHA256(const EVP_PKEY& key) {
  QV_ASSIGN_OR_RETURN(std::string bits, PublicKeyBits(key));
  return ossl::SHA256(bits).substr(0, 20);
}

Result<std::string> KeyIDSHA1(const EVP_PKEY& key) {
  QV_ASSIGN_OR_RETURN(std::string bits, PublicKeyBits(key));
  return ossl::SHA1(bits);
}

std::string SubjectKeyID(const X509& cert) {
  const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(ossl::Mut(cert));
  if (ski == nullptr) return "";
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(ski)),
                     static_cast<std::size_t>(ASN1_STRING_length(ski)));
}

Result<void> Sign(X509& cert, const EVP_PKEY& signer) {
  if (X509_sign(&cert, ossl::Mut(signer), ossl::DefaultDigest(signer)) <= 0) return ossl::OpenSSLError("sign certificate");
  return Ok();
}

Result<ossl::X509Ptr> SignAndReparse(X509& cert, const EVP_PKEY& signer) {
  QV_RETURN_IF_ERROR(Sign(cert, signer));
  return ossl::ParseCertDER(ossl::CertDER(cert));
}

}  // namespace quorvane::localca
