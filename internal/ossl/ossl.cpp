#include "ossl/ossl.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/base64.h"
#include "base/strings.h"
#include "base/timefmt.h"

namespace quorvane::ossl {

void OpenSSLFree::operator()(X509* p) const { X509_free(p); }
void OpenSSLFree::operator()(X509_CRL* p) const { X509_CRL_free(p); }
void OpenSSLFree::operator()(X509_REQ* p) const { X509_REQ_free(p); }
void OpenSSLFree::operator()(X509_STORE* p) const { X509_STORE_free(p); }
void OpenSSLFree::operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
void OpenSSLFree::operator()(X509_NAME* p) const { X509_NAME_free(p); }
void OpenSSLFree::operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
void OpenSSLFree::operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
void OpenSSLFree::operator()(BIGNUM* p) const { BN_clear_free(p); }
void OpenSSLFree::operator()(BIO* p) const { BIO_free_all(p); }
void OpenSSLFree::operator()(X509_REVOKED* p) const { X509_REVOKED_free(p); }
void OpenSSLFree::operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
void OpenSSLFree::operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
void OpenSSLFree::operator()(X509_PUBKEY* p) const { X509_PUBKEY_free(p); }
void OpenSSLFree::operator()(stack_st_X509* p) const { sk_X509_pop_free(p, X509_free); }
void OpenSSLFree::operator()(ASN1_STRING* p) const { ASN1_STRING_free(p); }

X509Ptr Share(const X509& cert) {
  X509_up_ref(Mut(cert));
  return X509Ptr(Mut(cert));
}

PKeyPtr Share(const EVP_PKEY& key) {
  EVP_PKEY_up_ref(Mut(key));
  return PKeyPtr(Mut(key));
}

std::string OpenSSLErrorText(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

Error OpenSSLError() { return Error(OpenSSLErrorText("unknown openssl error")); }

Error OpenSSLError(std::string_view step) { return Wrap(step, OpenSSLError()); }

const std::string* PEMBlock::Header(std::string_view name) const {
  for (const auto& [key, value] : Headers) {
    if (key == name) return &value;
  }
  return nullptr;
}

namespace {

constexpr std::string_view kPEMBegin = "-----BEGIN ";
constexpr std::string_view kPEMEnd = "-----END ";
constexpr std::string_view kPEMDashes = "-----";

// The line at pos (without its line end) and the position after it.
std::pair<std::string_view, std::size_t> PEMLine(std::string_view text, std::size_t pos) {
  std::size_t nl = text.find('\n', pos);
  std::size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
  std::string_view line = text.substr(pos, (nl == std::string_view::npos ? text.size() : nl) - pos);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return {line, next};
}

// Position of the next BEGIN marker at the start of a line, from pos on.
std::size_t FindPEMBegin(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    std::size_t at = text.find(kPEMBegin, pos);
    if (at == std::string_view::npos) return at;
    if (at == 0 || text[at - 1] == '\n') return at;
    pos = at + 1;
  }
  return std::string_view::npos;
}

// Position of the END line of a block of type type, at the start of a line.
std::size_t FindPEMEnd(std::string_view text, std::size_t pos, std::string_view type) {
  std::string marker = std::string(kPEMEnd) + std::string(type) + std::string(kPEMDashes);
  while (pos <= text.size()) {
    std::size_t at = text.find(marker, pos);
    if (at == std::string_view::npos) return at;
    if (at == 0 || text[at - 1] == '\n') return at;
    pos = at + 1;
  }
  return std::string_view::npos;
}

}  // namespace

std::vector<PEMBlock> DecodePEMBlocks(std::string_view text) {
  std::vector<PEMBlock> blocks;
  std::size_t pos = 0;
  while (true) {
    std::size_t begin = FindPEMBegin(text, pos);
    if (begin == std::string_view::npos) break;
    auto [first, after_first] = PEMLine(text, begin);
    pos = after_first;
    if (first.size() < kPEMBegin.size() + kPEMDashes.size() || !first.ends_with(kPEMDashes)) continue;
    PEMBlock block;
    block.Type = std::string(first.substr(kPEMBegin.size(), first.size() - kPEMBegin.size() - kPEMDashes.size()));

    std::size_t body = after_first;
    while (body < text.size()) {
      auto [line, next] = PEMLine(text, body);
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) break;
      block.Headers.emplace_back(std::string(base::TrimSpace(line.substr(0, colon))),
                                 std::string(base::TrimSpace(line.substr(colon + 1))));
      body = next;
    }

    std::size_t end = FindPEMEnd(text, body, block.Type);
    if (end == std::string_view::npos) {
      block.Damaged = true;
      block.Problem = "PEM block " + block.Type + " has no end line";
      blocks.push_back(std::move(block));
      break;
    }
    std::string compact;
    compact.reserve(end - body);
    for (char c : text.substr(body, end - body)) {
      if (c != '\n' && c != '\r' && c != ' ' && c != '\t') compact.push_back(c);
    }
    auto decoded = base::DecodeBase64(compact);
    base::WipeBytes(compact.data(), compact.size());
    if (decoded) {
      block.Bytes = base::Secret(std::move(*decoded));
    } else {
      block.Damaged = true;
      block.Problem = "PEM block " + block.Type + ": " + decoded.error().Message();
    }
    pos = PEMLine(text, end).second;
    if (!block.Damaged) block.End = pos;
    blocks.push_back(std::move(block));
  }
  return blocks;
}

int AddPEMCertificates(X509_STORE* store, std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  int added = 0;
  while (X509* cert = bio != nullptr ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr) {
    if (X509_STORE_add_cert(store, cert) == 1) added++;
    X509_free(cert);
  }
  BIO_free(bio);
  ERR_clear_error();
  return added;
}

std::optional<PEMBlock> FirstPEMBlock(std::string_view text) {
  for (auto& block : DecodePEMBlocks(text)) {
    if (!block.Damaged) return std::move(block);
  }
  return std::nullopt;
}

namespace {

std::string WrapPEM(std::string_view type, std::string_view b64) {
  std::string out;
  out.reserve(b64.size() + b64.size() / 64 + 2 * type.size() + 40);
  out.append(kPEMBegin).append(type).append(kPEMDashes).push_back('\n');
  for (std::size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64.substr(i, 64)).push_back('\n');
  }
  out.append(kPEMEnd).append(type).append(kPEMDashes).push_back('\n');
  return out;
}

}  // namespace

std::string EncodePEM(std::string_view type, std::string_view der) {
  return WrapPEM(type, base::EncodeBase64(der));
}

base::Secret EncodePEMSecret(std::string_view type, const base::Secret& der) {
  std::string b64 = base::EncodeBase64(der.View());
  base::Secret out(WrapPEM(type, b64));
  base::WipeBytes(b64.data(), b64.size());
  return out;
}

std::string CertDER(const X509& cert) {
  int n = i2d_X509(&cert, nullptr);
  if (n <= 0) return {};
  std::string der(static_cast<std::size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(&cert, &p);
  return der;
}

Result<X509Ptr> ParseCertDER(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* start = p;
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return OpenSSLError("parse certificate");
  if (static_cast<std::size_t>(p - start) != der.size()) {
    return Error("parse certificate: trailing data after the certificate");
  }
  return cert;
}

namespace {

// One DER element and its place in the input.
struct derElement {
  int Tag = 0;
  int Class = 0;
  bool Constructed = false;
  std::string_view Whole, Contents;

  bool Is(int tag, bool constructed) const {
    return Class == V_ASN1_UNIVERSAL && Tag == tag && Constructed == constructed;
  }
};

// The element at the front of der, which then starts past it; nullopt when
// der does not start with a whole element in definite length.
std::optional<derElement> nextDER(std::string_view& der) {
  if (der.empty()) return std::nullopt;
  const auto* start = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* p = start;
  long length = 0;
  int tag = 0, cls = 0;
  const int got = ASN1_get_object(&p, &length, &tag, &cls, static_cast<long>(der.size()));
  // 0x80: malformed or longer than der; 0x01: indefinite length, not DER.
  if ((got & 0x80) != 0 || (got & 0x01) != 0 || length < 0) {
    ERR_clear_error();
    return std::nullopt;
  }
  const auto header = static_cast<std::size_t>(p - start);
  const auto size = static_cast<std::size_t>(length);
  if (size > der.size() - header) return std::nullopt;
  derElement e{.Tag = tag, .Class = cls, .Constructed = (got & V_ASN1_CONSTRUCTED) != 0,
               .Whole = der.substr(0, header + size), .Contents = der.substr(header, size)};
  der.remove_prefix(header + size);
  return e;
}

}  // namespace

Result<std::string_view> CertPublicKeyInfoDER(std::string_view der) {
  const Error malformed("parse certificate: no DER certificate");
  std::string_view rest = der;
  auto cert = nextDER(rest);
  if (!cert || !cert->Is(V_ASN1_SEQUENCE, true)) return malformed;
  if (!rest.empty()) return Error("parse certificate: trailing data after the certificate");
  // Certificate: tbsCertificate, signatureAlgorithm, signatureValue (RFC 5280 4.1).
  std::string_view parts = cert->Contents;
  auto tbs = nextDER(parts);
  auto algorithm = nextDER(parts);
  auto signature = nextDER(parts);
  if (!tbs || !tbs->Is(V_ASN1_SEQUENCE, true) || !algorithm || !algorithm->Is(V_ASN1_SEQUENCE, true) || !signature ||
      !signature->Is(V_ASN1_BIT_STRING, false) || !parts.empty()) {
    return malformed;
  }
  // tbsCertificate: [0] version (optional), serialNumber, signature, issuer,
  // validity, subject, subjectPublicKeyInfo, then what this does not read.
  std::string_view fields = tbs->Contents;
  auto field = nextDER(fields);
  if (field && field->Class == V_ASN1_CONTEXT_SPECIFIC && field->Tag == 0 && field->Constructed) field = nextDER(fields);
  if (!field || !field->Is(V_ASN1_INTEGER, false)) return malformed;
  for (int i = 0; i < 5; i++) {
    field = nextDER(fields);
    if (!field || !field->Is(V_ASN1_SEQUENCE, true)) return malformed;
  }
  return field->Whole;
}

std::vector<std::string> NameValues(const X509_NAME& name, int nid) {
  std::vector<std::string> out;
  int i = -1;
  while ((i = X509_NAME_get_index_by_NID(&name, nid, i)) >= 0) {
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(&name, i)));
    if (n >= 0) out.emplace_back(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
    OPENSSL_free(utf8);
  }
  return out;
}

std::string CommonName(const X509_NAME& name) {
  auto cns = NameValues(name, NID_commonName);
  return cns.empty() ? std::string() : cns.back();
}

std::string SubjectCommonName(const X509& cert) { return CommonName(*X509_get_subject_name(&cert)); }

bool SameNameDER(const X509_NAME& a, const X509_NAME& b) {
  const unsigned char *a_der = nullptr, *b_der = nullptr;
  std::size_t a_len = 0, b_len = 0;
  if (X509_NAME_get0_der(&a, &a_der, &a_len) != 1 || X509_NAME_get0_der(&b, &b_der, &b_len) != 1) return false;
  return a_len == b_len && std::memcmp(a_der, b_der, a_len) == 0;
}

// Through the calendar rather than timegm or time_t, which end in 2038 where
// time_t has 32 bits (the agent's 32-bit Linux builds).
base::Time ASN1TimeToTime(const ASN1_TIME& t) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(&t, &tm) != 1) return base::Time{};
  const std::chrono::year_month_day date{std::chrono::year(tm.tm_year + 1900),
                                         std::chrono::month(static_cast<unsigned>(tm.tm_mon + 1)),
                                         std::chrono::day(static_cast<unsigned>(tm.tm_mday))};
  const auto at = std::chrono::sys_days(date) + std::chrono::hours(tm.tm_hour) + std::chrono::minutes(tm.tm_min) +
                  std::chrono::seconds(tm.tm_sec);
  return base::FromUnix(static_cast<std::int64_t>(at.time_since_epoch().count()));
}

bool SetASN1Time(ASN1_TIME& out, base::Time t) {
  const std::chrono::sys_seconds at{std::chrono::seconds(base::ToUnix(t))};
  const auto day = std::chrono::floor<std::chrono::days>(at);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss time{at - day};
  // A time point holds years 1677 to 2262, four digits each.
  char text[24];
  std::snprintf(text, sizeof text, "%04d%02u%02u%02d%02d%02dZ", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()));
  // UTCTime for 1950 to 2049, else GeneralizedTime, as RFC 5280 asks.
  return ASN1_TIME_set_string_X509(&out, text) == 1;
}

base::Time NotBefore(const X509& cert) { return ASN1TimeToTime(*X509_get0_notBefore(&cert)); }
base::Time NotAfter(const X509& cert) { return ASN1TimeToTime(*X509_get0_notAfter(&cert)); }

std::string Hex(std::string_view bytes, HexCase hex_case, std::string_view sep) {
  const char* digits = hex_case == HexCase::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * (2 + sep.size()));
  for (std::size_t i = 0; i < bytes.size(); i++) {
    if (i > 0) out.append(sep);
    auto b = static_cast<unsigned char>(bytes[i]);
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0f]);
  }
  return out;
}

namespace {

std::string Digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  return std::string(reinterpret_cast<const char*>(out), n);
}

// Fetched once for the process: the EVP_sha1()/EVP_sha256() handles make
// every digest look its implementation up in the provider store again.
const EVP_MD* Fetched(const char* name, const EVP_MD* fallback) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  return md != nullptr ? md : fallback;
}

}  // namespace

std::string SHA1(std::string_view data) {
  static const EVP_MD* md = Fetched("SHA1", EVP_sha1());
  return Digest(md, data);
}
std::string SHA256(std::string_view data) {
  static const EVP_MD* md = Fetched("SHA256", EVP_sha256());
  return Digest(md, data);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool SamePublicKey(const EVP_PKEY& a, const EVP_PKEY& b) { return EVP_PKEY_eq(&a, &b) == 1; }

const EVP_MD* DefaultDigest(const EVP_PKEY& key) {
  switch (EVP_PKEY_get_base_id(&key)) {
    case EVP_PKEY_ED25519:
    case EVP_PKEY_ED448:
      return nullptr;
    case EVP_PKEY_EC: {
      int bits = EVP_PKEY_get_bits(&key);
      if (bits > 384) return EVP_sha512();
      if (bits > 256) return EVP_sha384();
      return EVP_sha256();
    }
    default:
      return EVP_sha256();
  }
}

}  // namespace quorvane::ossl
