#pragma once

// Ownership of OpenSSL objects, OpenSSL's errors as values, and the PEM,
// certificate-field and digest helpers every package that handles keys and
// certificates shares (acme, localca, agentca, certimport, crypto, httpd).
// OpenSSL types stay incomplete here: the deleters are defined out of line.

#include <openssl/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/secret.h"

// Missing from <openssl/types.h>; the same declaration <openssl/x509.h> makes.
typedef struct X509_req_st X509_REQ;  // NOLINT(modernize-use-using)
struct stack_st_X509;

namespace quorvane::ossl {

struct OpenSSLFree {
  void operator()(X509* p) const;
  void operator()(X509_CRL* p) const;
  void operator()(X509_REQ* p) const;
  void operator()(X509_STORE* p) const;
  void operator()(X509_STORE_CTX* p) const;
  void operator()(X509_NAME* p) const;
  void operator()(EVP_PKEY* p) const;
  void operator()(EVP_PKEY_CTX* p) const;
  void operator()(BIGNUM* p) const;
  void operator()(BIO* p) const;
  void operator()(X509_REVOKED* p) const;
  void operator()(PKCS8_PRIV_KEY_INFO* p) const;
  void operator()(EVP_MD_CTX* p) const;
  void operator()(X509_PUBKEY* p) const;
  // A certificate stack owns its certificates.
  void operator()(stack_st_X509* p) const;
  // Every ASN1_* string type (integers and times too) is one struct.
  void operator()(ASN1_STRING* p) const;
};

template <class T>
using OSSLPtr = std::unique_ptr<T, OpenSSLFree>;
using X509Ptr = OSSLPtr<X509>;
using X509CRLPtr = OSSLPtr<X509_CRL>;
using X509ReqPtr = OSSLPtr<X509_REQ>;
using X509StorePtr = OSSLPtr<X509_STORE>;
using X509StoreCtxPtr = OSSLPtr<X509_STORE_CTX>;
using X509NamePtr = OSSLPtr<X509_NAME>;
using PKeyPtr = OSSLPtr<EVP_PKEY>;
using PKeyCtxPtr = OSSLPtr<EVP_PKEY_CTX>;
using BNPtr = OSSLPtr<BIGNUM>;
using BIOPtr = OSSLPtr<BIO>;
using X509StackPtr = OSSLPtr<stack_st_X509>;
using ASN1IntegerPtr = OSSLPtr<ASN1_INTEGER>;

// A new owning reference to the same object (reference counts, no copy).
X509Ptr Share(const X509& cert);
PKeyPtr Share(const EVP_PKEY& key);

// The text of the oldest error on OpenSSL's queue for this thread, or
// fallback when the queue is empty; the queue is cleared.
std::string OpenSSLErrorText(std::string_view fallback);
// That error as an Error; "unknown openssl error" when the queue is empty.
Error OpenSSLError();
// OpenSSLError wrapped in a phrase naming the step.
Error OpenSSLError(std::string_view step);

// One PEM block. Bytes are wiped on destruction, since keys travel in them.
struct PEMBlock {
  std::string Type;
  // Header lines ("Proc-Type", "DEK-Info") in their order.
  std::vector<std::pair<std::string, std::string>> Headers;
  base::Secret Bytes;
  // Set when the block has a BEGIN line but no matching END line or its
  // body is no valid Base64; Problem says which.
  bool Damaged = false;
  std::string Problem;
  // Offset in the text just past the END line; 0 for a damaged block.
  std::size_t End = 0;

  const std::string* Header(std::string_view name) const;
};

// Every block of text in order; text around blocks is ignored. A BEGIN line
// counts only at the start of a line.
std::vector<PEMBlock> DecodePEMBlocks(std::string_view text);
// The first block that is not damaged, if any.
std::optional<PEMBlock> FirstPEMBlock(std::string_view text);
// Adds every certificate of pem to store (what does not parse is skipped,
// and OpenSSL's errors of it cleared); how many were added.
int AddPEMCertificates(X509_STORE* store, std::string_view pem);
// One PEM block with 64-character Base64 lines and a final newline.
std::string EncodePEM(std::string_view type, std::string_view der);
// As EncodePEM, for key material.
base::Secret EncodePEMSecret(std::string_view type, const base::Secret& der);

// The DER encoding of a certificate.
std::string CertDER(const X509& cert);
// Parses exactly one DER certificate; trailing bytes fail.
Result<X509Ptr> ParseCertDER(std::string_view der);
// The SubjectPublicKeyInfo of exactly one DER certificate, as encoded (a
// view into der), once the certificate's outer structure checks out; the
// fields are not parsed. Parsing a whole certificate builds its public key
// through OpenSSL 3's decoder chain, which costs more than the rest of it.
Result<std::string_view> CertPublicKeyInfoDER(std::string_view der);

// The values of one attribute type (an OpenSSL NID) of a name, as UTF-8.
std::vector<std::string> NameValues(const X509_NAME& name, int nid);
// The last common name of a name, as UTF-8; empty when it has none.
std::string CommonName(const X509_NAME& name);
// CommonName of the certificate's subject.
std::string SubjectCommonName(const X509& cert);
// Whether two names have the same DER encoding, byte for byte.
bool SameNameDER(const X509_NAME& a, const X509_NAME& b);

// Validity bounds of a certificate as time points.
base::Time NotBefore(const X509& cert);
base::Time NotAfter(const X509& cert);
base::Time ASN1TimeToTime(const ASN1_TIME& t);
// Sets out to t, to the second; false when OpenSSL refuses the text.
bool SetASN1Time(ASN1_TIME& out, base::Time t);

// Bytes as hexadecimal digits: "0A1B" or "0a1b", optionally joined by sep.
enum class HexCase { Upper, Lower };
std::string Hex(std::string_view bytes, HexCase hex_case, std::string_view sep = "");

// SHA-1 and SHA-256 digests of bytes.
std::string SHA1(std::string_view data);
std::string SHA256(std::string_view data);

// Equal bytes, compared in constant time; different lengths never match.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Whether two keys have the same public half.
bool SamePublicKey(const EVP_PKEY& a, const EVP_PKEY& b);

// The signature digest Quorvane uses with a signing key: SHA-384 for P-384,
// SHA-512 for P-521, none for Ed25519 and Ed448, SHA-256 otherwise.
const EVP_MD* DefaultDigest(const EVP_PKEY& key);

// OpenSSL often takes non-const pointers for objects it only reads.
inline X509* Mut(const X509& x) { return const_cast<X509*>(&x); }
inline EVP_PKEY* Mut(const EVP_PKEY& k) { return const_cast<EVP_PKEY*>(&k); }

}  // namespace quorvane::ossl
