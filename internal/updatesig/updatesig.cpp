#include "updatesig/updatesig.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>

#include "base/file.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "embed/embed.h"
#include "ossl/ossl.h"

namespace quorvane::updatesig {

struct Trust::Roots {
  std::vector<ossl::X509Ptr> Certs;
};

namespace {

// Where the build puts the release-signing roots among the embedded files.
constexpr std::string_view kEmbeddedRootsPath = "updatesig/roots.pem";

constexpr std::size_t kSignatureBytes = 64;
constexpr std::int64_t kCRLSkewSeconds = 24 * 60 * 60;

Error KindDetail(const Sentinel& kind, std::string_view detail) {
  return Error(std::string(kind.Text) + ": " + std::string(detail)).Tag(kind);
}

Error KindCause(const Sentinel& kind, Error cause) { return Error::Wrap(kind.Text, std::move(cause)).Tag(kind); }

bool IsEd25519(const EVP_PKEY* key) { return key != nullptr && EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519; }

std::string KeyTypeName(const EVP_PKEY* key) {
  if (key == nullptr) return "none";
  const char* name = EVP_PKEY_get0_type_name(key);
  return name != nullptr ? name : "unknown";
}

std::string WrongKeyText(const EVP_PKEY* key) { return "key of type " + KeyTypeName(key) + ", want Ed25519"; }

// A serial as lower-case hexadecimal without leading zeros ("-" ahead of a
// negative one), the form revocation entries are compared in.
std::string SerialHex(const ASN1_INTEGER* serial) {
  ossl::BNPtr bn(ASN1_INTEGER_to_BN(serial, nullptr));
  if (!bn) return "";
  char* hex = BN_bn2hex(bn.get());
  if (hex == nullptr) return "";
  std::string text = base::ToLowerASCII(hex);
  OPENSSL_free(hex);
  std::size_t digits = !text.empty() && text[0] == '-' ? 1 : 0;
  std::size_t first = text.find_first_not_of('0', digits);
  if (first == std::string::npos) return "0";
  return text.substr(0, digits) + text.substr(first);
}

// A certificate or list time as Unix seconds and its date text; nullopt
// when OpenSSL cannot read it.
struct asn1Date {
  std::int64_t Unix = 0;
  std::string Day;
};

std::optional<asn1Date> ReadASN1Date(const ASN1_TIME* t) {
  if (t == nullptr) return std::nullopt;
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  char day[32];
  std::snprintf(day, sizeof day, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  // The civil date to seconds through the calendar, as timegm does where it exists.
  using namespace std::chrono;
  const sys_days date = year{tm.tm_year + 1900} / (tm.tm_mon + 1) / tm.tm_mday;
  const auto at = date + hours{tm.tm_hour} + minutes{tm.tm_min} + seconds{tm.tm_sec};
  return asn1Date{.Unix = static_cast<std::int64_t>(at.time_since_epoch().count()), .Day = day};
}

std::int64_t UnixSeconds(base::Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

Result<ossl::X509Ptr> LoadRoot(std::string_view der) {
  auto cert = ossl::ParseCertDER(der);
  if (!cert) return KindCause(ErrNoRoot, std::move(cert).error());
  const EVP_PKEY* key = X509_get0_pubkey(cert->get());
  if (!IsEd25519(key)) return KindDetail(ErrNoRoot, WrongKeyText(key));
  // X509_check_ca also refuses a key usage without certificate signing.
  if (X509_check_ca(cert->get()) == 0) {
    return KindDetail(ErrNoRoot, "the certificate is no CA allowed to sign certificates");
  }
  if (X509_verify(cert->get(), ossl::Mut(*key)) != 1) {
    ERR_clear_error();
    return KindDetail(ErrNoRoot, "the certificate is not signed by its own key");
  }
  return std::move(*cert);
}

struct bundleParts {
  std::string Certificate, CRL, Signature;
};

Result<bundleParts> ReadBundle(std::string_view bundle) {
  if (bundle.size() > kMaxBundleBytes) return KindDetail(ErrMalformed, std::to_string(bundle.size()) + " bytes");
  std::optional<std::string> cert, crl, sig;
  std::size_t end = 0;
  // A damaged block is skipped like any text between blocks; after the last
  // good one, only white space may follow.
  for (auto& block : ossl::DecodePEMBlocks(bundle)) {
    if (block.Damaged) continue;
    std::optional<std::string>* slot = nullptr;
    if (block.Type == kCRLBlock) {
      slot = &crl;
    } else if (block.Type == kCertificateBlock) {
      slot = &cert;
    } else if (block.Type == kSignatureBlock) {
      slot = &sig;
    } else {
      return KindDetail(ErrMalformed, "unexpected block " + base::Quote(block.Type));
    }
    if (slot->has_value()) return KindDetail(ErrMalformed, "second block " + base::Quote(block.Type));
    *slot = std::string(block.Bytes.View());
    end = block.End;
  }
  if (!base::TrimSpace(bundle.substr(end)).empty()) return KindDetail(ErrMalformed, "trailing data");
  if (!cert || !crl || !sig) {
    return KindDetail(ErrMalformed, "certificate, revocation list and signature are all required");
  }
  if (sig->size() != kSignatureBytes) {
    return KindDetail(ErrMalformed, "signature has " + std::to_string(sig->size()) + " bytes");
  }
  return bundleParts{.Certificate = std::move(*cert), .CRL = std::move(*crl), .Signature = std::move(*sig)};
}

// The chain error of cert against one root alone, or none.
std::optional<Error> ChainError(X509& cert, const X509& root, base::Time now) {
  ossl::X509StorePtr store(X509_STORE_new());
  ossl::X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!store || !ctx || X509_STORE_add_cert(store.get(), ossl::Mut(root)) != 1 ||
      X509_STORE_CTX_init(ctx.get(), store.get(), &cert, nullptr) != 1) {
    return ossl::OpenSSLError("set up the chain check");
  }
  X509_VERIFY_PARAM_set_time(X509_STORE_CTX_get0_param(ctx.get()), static_cast<time_t>(UnixSeconds(now)));
  if (X509_verify_cert(ctx.get()) != 1) {
    int code = X509_STORE_CTX_get_error(ctx.get());
    ERR_clear_error();
    return Error(X509_verify_cert_error_string(code));
  }
  // OpenSSL 3.0 has no code-signing purpose to ask the chain check for.
  if ((X509_get_extension_flags(&cert) & EXFLAG_XKUSAGE) == 0 ||
      (X509_get_extended_key_usage(&cert) & XKU_CODE_SIGN) == 0) {
    return Error("the certificate is not for code signing");
  }
  return std::nullopt;
}

struct signerFound {
  ossl::X509Ptr Cert;
  const X509* Root = nullptr;
};

Result<signerFound> CheckSigner(const std::vector<ossl::X509Ptr>& roots, std::string_view der, base::Time now) {
  auto cert = ossl::ParseCertDER(der);
  if (!cert) return KindCause(ErrUntrustedSigner, std::move(cert).error());
  X509* c = cert->get();
  if ((X509_get_extension_flags(c) & EXFLAG_KUSAGE) == 0 || (X509_get_key_usage(c) & KU_DIGITAL_SIGNATURE) == 0) {
    return KindDetail(ErrUntrustedSigner, "not allowed to sign");
  }
  const EVP_PKEY* key = X509_get0_pubkey(c);
  if (!IsEd25519(key)) return KindDetail(ErrUntrustedSigner, WrongKeyText(key));
  std::optional<Error> last;
  for (const auto& root : roots) {
    last = ChainError(*c, *root, now);
    if (!last) return signerFound{.Cert = std::move(*cert), .Root = root.get()};
  }
  return KindCause(ErrUntrustedSigner, last.value_or(Error("no root to try")));
}

Result<std::int64_t> CheckCRL(const X509& root, std::string_view der, std::string_view signer_serial, base::Time now,
                              std::int64_t floor) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* start = p;
  ossl::X509CRLPtr crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size())));
  if (!crl) return KindCause(ErrBadCRL, ossl::OpenSSLError("parse revocation list"));
  if (static_cast<std::size_t>(p - start) != der.size()) {
    return KindDetail(ErrBadCRL, "parse revocation list: trailing data after the list");
  }
  X509* r = ossl::Mut(root);
  if ((X509_get_extension_flags(r) & EXFLAG_KUSAGE) != 0 && (X509_get_key_usage(r) & KU_CRL_SIGN) == 0) {
    return KindDetail(ErrBadCRL, "the root is not allowed to sign revocation lists");
  }
  if (X509_CRL_verify(crl.get(), X509_get0_pubkey(r)) != 1) {
    ERR_clear_error();
    return KindDetail(ErrBadCRL, "not signed by the root");
  }
  std::int64_t now_unix = UnixSeconds(now);
  auto next = ReadASN1Date(X509_CRL_get0_nextUpdate(crl.get()));
  // A list without a next-update time never stops being current, so it
  // counts as expired.
  if (!next) return KindDetail(ErrBadCRL, "expired on 0001-01-01");
  if (now_unix > next->Unix) return KindDetail(ErrBadCRL, "expired on " + next->Day);
  auto issued = ReadASN1Date(X509_CRL_get0_lastUpdate(crl.get()));
  if (!issued) return KindDetail(ErrBadCRL, "no usable issue date");
  if (now_unix + kCRLSkewSeconds < issued->Unix) return KindDetail(ErrBadCRL, "not valid before " + issued->Day);

  int critical = 0;
  ossl::ASN1IntegerPtr number(
      static_cast<ASN1_INTEGER*>(X509_CRL_get_ext_d2i(crl.get(), NID_crl_number, &critical, nullptr)));
  std::int64_t n = 0;
  if (!number || ASN1_INTEGER_get_int64(&n, number.get()) != 1 || n < 0) {
    ERR_clear_error();
    return KindDetail(ErrBadCRL, "no usable number");
  }
  if (n < floor) {
    return KindDetail(ErrOldCRL, "number " + std::to_string(n) + ", seen " + std::to_string(floor));
  }
  const STACK_OF(X509_REVOKED)* revoked = X509_CRL_get_REVOKED(crl.get());
  for (int i = 0; i < sk_X509_REVOKED_num(revoked); ++i) {
    if (SerialHex(X509_REVOKED_get0_serialNumber(sk_X509_REVOKED_value(revoked, i))) == signer_serial) {
      return KindDetail(ErrRevoked, "serial " + std::string(signer_serial));
    }
  }
  return n;
}

bool SignatureVerifies(const EVP_PKEY& key, std::string_view signature, std::string_view message) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, ossl::Mut(key)) == 1 &&
            EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  ERR_clear_error();
  return ok;
}

// Serialises the floor's read, compare and write within the process, so
// that a lower number written late never replaces a higher one.
base::Mutex& FloorMutex() {
  static base::Mutex mu;
  return mu;
}

}  // namespace

std::string SignedMessage(std::string_view name, std::string_view payload) {
  std::string message;
  message.reserve(kContextPrefix.size() + name.size() + payload.size() + 2);
  message.append(kContextPrefix).push_back('\0');
  message.append(name).push_back('\0');
  message.append(payload);
  return message;
}

std::size_t Trust::Size() const { return roots_ ? roots_->Certs.size() : 0; }

Result<std::int64_t> Trust::Verify(std::string_view bundle, std::string_view name, std::string_view payload,
                                   base::Time now, std::int64_t floor) const {
  if (Size() == 0) return Error(ErrNoRoot);
  QV_ASSIGN_OR_RETURN(auto parts, ReadBundle(bundle));
  QV_ASSIGN_OR_RETURN(auto signer, CheckSigner(roots_->Certs, parts.Certificate, now));
  QV_ASSIGN_OR_RETURN(std::int64_t number, CheckCRL(*signer.Root, parts.CRL,
                                                    SerialHex(X509_get0_serialNumber(signer.Cert.get())), now, floor));
  if (!SignatureVerifies(*X509_get0_pubkey(signer.Cert.get()), parts.Signature, SignedMessage(name, payload))) {
    return Error(ErrBadSignature);
  }
  return number;
}

Result<Trust> NewTrust(const std::vector<std::string>& ders) {
  if (ders.empty()) return Error(ErrNoRoot);
  auto roots = std::make_shared<Trust::Roots>();
  for (const auto& der : ders) {
    QV_ASSIGN_OR_RETURN(auto root, LoadRoot(der));
    roots->Certs.push_back(std::move(root));
  }
  Trust trust;
  trust.roots_ = std::move(roots);
  return trust;
}

Result<Trust> Embedded() {
  std::vector<std::string> ders;
  if (auto text = embed::Open(kEmbeddedRootsPath)) {
    for (auto& block : ossl::DecodePEMBlocks(*text)) {
      if (block.Damaged) return KindDetail(ErrNoRoot, block.Problem);
      ders.emplace_back(block.Bytes.View());
    }
  }
  return NewTrust(ders);
}

std::int64_t ReadFloor(const std::filesystem::path& path) {
  if (path.empty()) return 0;
  auto text = base::ReadFile(path, 4096);
  if (!text) return 0;
  auto n = base::ParseInt(base::TrimSpace(*text));
  return n && *n > 0 ? *n : 0;
}

Result<void> WriteFloor(const std::filesystem::path& path, std::int64_t number) {
  if (path.empty()) return Ok();
  base::MutexLock lock(FloorMutex());
  if (ReadFloor(path) >= number) return Ok();
  return base::WriteFileAtomic(path, std::to_string(number) + "\n", base::FileMode::Public);
}

}  // namespace quorvane::updatesig
