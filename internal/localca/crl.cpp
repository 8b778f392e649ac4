// Revocation lists in DER, written here rather than through OpenSSL's
// objects and template encoder, which took most of a second for 100,000
// entries (an allocation per field, and the whole list encoded twice: to
// sign, then to output). The bytes are those OpenSSL writes for the same
// list.

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>
#include <string_view>

#include "base/timefmt.h"
#include "i18n/message.h"
#include "localca/crl_internal.h"
#include "localca/issuer.h"
#include "localca/keys.h"
#include "localca/x509_build.h"

namespace quorvane::localca {
namespace {

// A DER header: the tag, then the length in its shortest form.
void AppendHeader(std::string& out, unsigned char tag, std::size_t length) {
  out.push_back(static_cast<char>(tag));
  if (length < 0x80) {
    out.push_back(static_cast<char>(length));
    return;
  }
  int bytes = 0;
  for (std::size_t n = length; n > 0; n >>= 8) bytes++;
  out.push_back(static_cast<char>(0x80 | bytes));
  for (int i = bytes - 1; i >= 0; i--) out.push_back(static_cast<char>((length >> (8 * i)) & 0xff));
}

void AppendElement(std::string& out, unsigned char tag, std::string_view content) {
  AppendHeader(out, tag, content.size());
  out += content;
}

// An INTEGER or ENUMERATED in its shortest two's complement form.
void AppendInt64(std::string& out, unsigned char tag, std::int64_t v) {
  unsigned char bytes[8];
  for (int i = 0; i < 8; i++) bytes[i] = static_cast<unsigned char>(static_cast<std::uint64_t>(v) >> (8 * (7 - i)));
  int start = 0;
  while (start < 7 && ((bytes[start] == 0x00 && (bytes[start + 1] & 0x80) == 0) ||
                       (bytes[start] == 0xff && (bytes[start + 1] & 0x80) != 0))) {
    start++;
  }
  AppendElement(out, tag,
                std::string_view(reinterpret_cast<const char*>(bytes + start), static_cast<std::size_t>(8 - start)));
}

Result<void> AppendSerial(std::string& out, const BIGNUM* serial) {
  if (serial == nullptr) return Error("add revoked entry: no serial");
  if (BN_is_negative(serial)) {
    // Not ours (our serials are positive); left to OpenSSL's encoder.
    ossl::ASN1IntegerPtr integer(BN_to_ASN1_INTEGER(serial, nullptr));
    unsigned char* der = nullptr;
    int n = integer ? i2d_ASN1_INTEGER(integer.get(), &der) : 0;
    if (n <= 0) return ossl::OpenSSLError("add revoked entry");
    out.append(reinterpret_cast<const char*>(der), static_cast<std::size_t>(n));
    OPENSSL_free(der);
    return Ok();
  }
  unsigned char magnitude[1024];
  int bytes = BN_num_bytes(serial);
  if (bytes > static_cast<int>(sizeof magnitude)) return Error("add revoked entry: serial too long");
  BN_bn2bin(serial, magnitude);
  // A leading zero keeps the top bit clear; zero itself is one zero byte.
  bool pad = bytes == 0 || (magnitude[0] & 0x80) != 0;
  AppendHeader(out, V_ASN1_INTEGER, static_cast<std::size_t>(bytes) + (pad ? 1 : 0));
  if (pad) out.push_back('\0');
  out.append(reinterpret_cast<const char*>(magnitude), static_cast<std::size_t>(bytes));
  return Ok();
}

void AppendDigits(std::string& out, int value, int width) {
  char digits[4];
  for (int i = width - 1; i >= 0; i--, value /= 10) digits[i] = static_cast<char>('0' + value % 10);
  out.append(digits, static_cast<std::size_t>(width));
}

// UTCTime from 1950 to 2049, GeneralizedTime for other years, in UTC to the
// second, as RFC 5280 asks and OpenSSL's ASN1_TIME_set writes.
Result<void> AppendTime(std::string& out, base::Time t) {
  const std::chrono::sys_seconds at{std::chrono::seconds(base::ToUnix(t))};
  const auto day = std::chrono::floor<std::chrono::days>(at);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss time{at - day};
  int year = static_cast<int>(date.year());
  if (year < 0 || year > 9999) return Error("set list time: year " + std::to_string(year) + " cannot be written");
  bool utc_time = year >= 1950 && year < 2050;
  AppendHeader(out, utc_time ? V_ASN1_UTCTIME : V_ASN1_GENERALIZEDTIME, utc_time ? 13 : 15);
  if (utc_time) {
    AppendDigits(out, year % 100, 2);
  } else {
    AppendDigits(out, year, 4);
  }
  AppendDigits(out, static_cast<int>(static_cast<unsigned>(date.month())), 2);
  AppendDigits(out, static_cast<int>(static_cast<unsigned>(date.day())), 2);
  AppendDigits(out, static_cast<int>(time.hours().count()), 2);
  AppendDigits(out, static_cast<int>(time.minutes().count()), 2);
  AppendDigits(out, static_cast<int>(time.seconds().count()), 2);
  out.push_back('Z');
  return Ok();
}

// crlExtensions: [0] { authority key identifier, CRL number }, not critical.
std::string ListExtensions(std::string_view key_id, std::int64_t number) {
  static constexpr char kAuthorityKeyID[] = {0x06, 0x03, 0x55, 0x1d, 0x23};
  static constexpr char kCRLNumber[] = {0x06, 0x03, 0x55, 0x1d, 0x14};
  std::string key_identifier, aki_value, aki, number_value, crl_number, both, out;
  AppendElement(key_identifier, V_ASN1_CONTEXT_SPECIFIC | 0, key_id);
  AppendElement(aki_value, V_ASN1_SEQUENCE | V_ASN1_CONSTRUCTED, key_identifier);
  aki.assign(kAuthorityKeyID, sizeof kAuthorityKeyID);
  AppendElement(aki, V_ASN1_OCTET_STRING, aki_value);
  AppendInt64(number_value, V_ASN1_INTEGER, number);
  crl_number.assign(kCRLNumber, sizeof kCRLNumber);
  AppendElement(crl_number, V_ASN1_OCTET_STRING, number_value);
  AppendElement(both, V_ASN1_SEQUENCE | V_ASN1_CONSTRUCTED, aki);
  AppendElement(both, V_ASN1_SEQUENCE | V_ASN1_CONSTRUCTED, crl_number);
  std::string sequence;
  AppendElement(sequence, V_ASN1_SEQUENCE | V_ASN1_CONSTRUCTED, both);
  AppendElement(out, V_ASN1_CONTEXT_SPECIFIC | V_ASN1_CONSTRUCTED | 0, sequence);
  return out;
}

// The signature algorithm the key and digest give, as the provider writes
// it into certificates and lists (X509_CRL_sign asks the same question).
Result<std::string> SignatureAlgorithm(EVP_MD_CTX& md) {
  unsigned char aid[128];
  OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_SIGNATURE_PARAM_ALGORITHM_ID, aid, sizeof aid),
                         OSSL_PARAM_construct_end()};
  EVP_PKEY_CTX* pctx = EVP_MD_CTX_get_pkey_ctx(&md);
  if (pctx == nullptr || EVP_PKEY_CTX_get_params(pctx, params) != 1 || params[0].return_size == 0 ||
      params[0].return_size > sizeof aid) {
    return ossl::OpenSSLError("sign list: no algorithm identifier for the key");
  }
  return std::string(reinterpret_cast<const char*>(aid), params[0].return_size);
}

Result<std::string> BuildCRLSteps(const X509& ca, const EVP_PKEY& key, std::span<const Revoked> entries,
                                  std::int64_t number, base::Time this_update, base::Time next_update) {
  std::string revoked;
  std::string scratch;
  revoked.reserve(entries.size() * 48);
  for (const Revoked& entry : entries) QV_RETURN_IF_ERROR(crl::AppendEntry(revoked, scratch, entry));
  return crl::SignList(ca, key, revoked, number, this_update, next_update);
}

}  // namespace

namespace crl {

// One revokedCertificates entry: serial, date, and the reason code entry
// extension when there is a reason. scratch is reused between calls.
Result<void> AppendEntry(std::string& out, std::string& scratch, const Revoked& entry) {
  scratch.clear();
  QV_RETURN_IF_ERROR(AppendSerial(scratch, entry.Serial.get()));
  QV_RETURN_IF_ERROR(AppendTime(scratch, entry.At));
  if (entry.Reason != 0) {
    // Extensions { Extension { id-ce-cRLReasons, OCTET STRING { ENUMERATED } } }
    static constexpr char kReasonID[] = {0x06, 0x03, 0x55, 0x1d, 0x15};
    std::string reason;
    AppendInt64(reason, V_ASN1_ENUMERATED, entry.Reason);
    std::string extension(kReasonID, sizeof kReasonID);
    AppendElement(extension, V_ASN1_OCTET_STRING, reason);
    std::string extensions;
    AppendElement(extensions, V_ASN1_SEQUENCE | V_ASN1_CONSTRUCTED, extension);
    AppendElement(scratch, V_ASN1_SEQUENCE | V_ASN1_CONSTRUCTED, extensions);
  }
  AppendElement(out, V_ASN1_SEQUENCE | V_ASN1_CONSTRUCTED, scratch);
  return Ok();
}

// Signs a list whose revokedCertificates hold revoked: the DER of its
// entries, one after the other, in their order.
Result<std::string> SignList(const X509& ca, const EVP_PKEY& key, std::string_view revoked, std::int64_t number,
                             base::Time this_update, base::Time next_update) {
  ossl::OSSLPtr<EVP_MD_CTX> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestSignInit(md.get(), nullptr, ossl::DefaultDigest(key), nullptr, ossl::Mut(key)) != 1) {
    return ossl::OpenSSLError("sign list");
  }
  QV_ASSIGN_OR_RETURN(std::string algorithm, SignatureAlgorithm(*md));
  unsigned char* issuer = nullptr;
  int issuer_n = i2d_X509_NAME(X509_get_subject_name(&ca), &issuer);
  if (issuer_n <= 0) return ossl::OpenSSLError("create list");
  std::string head = "\x02\x01\x01";  // version 2
  head += algorithm;
  head.append(reinterpret_cast<const char*>(issuer), static_cast<std::size_t>(issuer_n));
  OPENSSL_free(issuer);
  QV_RETURN_IF_ERROR(AppendTime(head, this_update));
  QV_RETURN_IF_ERROR(AppendTime(head, next_update));
  const std::string extensions = ListExtensions(SubjectKeyID(ca), number);

  // An empty revokedCertificates is left out, as OpenSSL does.
  std::string list_header;
  if (!revoked.empty()) AppendHeader(list_header, V_ASN1_SEQUENCE | V_ASN1_CONSTRUCTED, revoked.size());
  std::string tbs;
  const std::size_t tbs_content = head.size() + list_header.size() + revoked.size() + extensions.size();
  tbs.reserve(tbs_content + 8);
  AppendHeader(tbs, V_ASN1_SEQUENCE | V_ASN1_CONSTRUCTED, tbs_content);
  tbs += head;
  tbs += list_header;
  tbs += revoked;
  tbs += extensions;

  std::size_t sig_n = 0;
  const auto* tbs_bytes = reinterpret_cast<const unsigned char*>(tbs.data());
  if (EVP_DigestSign(md.get(), nullptr, &sig_n, tbs_bytes, tbs.size()) != 1) return ossl::OpenSSLError("sign list");
  std::string bits(sig_n + 1, '\0');  // the first byte: no unused bits
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(bits.data()) + 1, &sig_n, tbs_bytes, tbs.size()) != 1) {
    return ossl::OpenSSLError("sign list");
  }
  bits.resize(sig_n + 1);
  std::string out;
  std::string signature;
  AppendElement(signature, V_ASN1_BIT_STRING, bits);
  out.reserve(tbs.size() + algorithm.size() + signature.size() + 8);
  AppendHeader(out, V_ASN1_SEQUENCE | V_ASN1_CONSTRUCTED, tbs.size() + algorithm.size() + signature.size());
  out += tbs;
  out += algorithm;
  out += signature;
  return out;
}

}  // namespace crl

Result<std::string> BuildCRL(const X509& ca, const EVP_PKEY& key, std::span<const Revoked> entries,
                             std::int64_t number, base::Time this_update, base::Time next_update) {
  if (!CanSignCRL(ca)) return i18n::E("err.localca.crl_unable", ossl::SubjectCommonName(ca));
  auto der = BuildCRLSteps(ca, key, entries, number, this_update, next_update);
  if (!der) return i18n::Wrap(std::move(der).error(), "err.localca.sign");
  return der;
}

}  // namespace quorvane::localca
