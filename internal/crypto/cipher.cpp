#include "crypto/cipher.h"

#include <argon2.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

#include "base/random.h"
#include "ossl/ossl.h"

namespace quorvane::crypto {
namespace {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* Bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// Sizes that reach OpenSSL's int parameters; a secret above 2 GiB is not one we store.
Result<int> IntLength(std::size_t n) {
  if (n > static_cast<std::size_t>(INT32_MAX)) return Error("value too large");
  return static_cast<int>(n);
}

Error AuthenticationFailed() { return Error::Wrap("decrypt", Error("message authentication failed")); }

}  // namespace

Cipher::Cipher(EVP_CIPHER* aead, base::Secret key) : aead_(aead), key_(std::move(key)) {}

Cipher::Cipher(Cipher&& other) noexcept : aead_(other.aead_), key_(std::move(other.key_)) { other.aead_ = nullptr; }

Cipher& Cipher::operator=(Cipher&& other) noexcept {
  if (this != &other) {
    EVP_CIPHER_free(aead_);
    aead_ = other.aead_;
    key_ = std::move(other.key_);
    other.aead_ = nullptr;
  }
  return *this;
}

Cipher::~Cipher() { EVP_CIPHER_free(aead_); }

Result<Cipher> NewCipher(const base::Secret& key) {
  if (key.Size() != kKeySize) return Error(fmt::format("key must be {} bytes, got {}", kKeySize, key.Size()));
  EVP_CIPHER* aead = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  if (aead == nullptr) return Error::Wrap("create aes cipher", ossl::OpenSSLError());
  if (EVP_CIPHER_get_iv_length(aead) != static_cast<int>(kNonceSize)) {
    EVP_CIPHER_free(aead);
    return Error::Wrap("create gcm", Error("unexpected nonce size"));
  }
  return Cipher(aead, key.Clone());
}

Result<std::string> Cipher::Encrypt(std::string_view plaintext) const {
  QV_CHECK(aead_ != nullptr, "a cipher is used only while it owns its algorithm (not after a move)");
  auto nonce = base::RandomBytes(kNonceSize);
  if (!nonce) return Error::Wrap("generate nonce", std::move(nonce).error());
  QV_ASSIGN_OR_RETURN(int length, IntLength(plaintext.size()));

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::string out = *nonce;
  out.resize(kNonceSize + plaintext.size() + kTagSize);
  unsigned char* body = Bytes(out) + kNonceSize;
  int written = 0;
  int final_written = 0;
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), aead_, Bytes(key_.View()), Bytes(*nonce), nullptr) != 1 ||
      (length > 0 && EVP_EncryptUpdate(ctx.get(), body, &written, Bytes(plaintext), length) != 1) ||
      EVP_EncryptFinal_ex(ctx.get(), body + written, &final_written) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          body + plaintext.size()) != 1) {
    return Error::Wrap("encrypt", ossl::OpenSSLError());
  }
  return out;
}

Result<base::Secret> Cipher::Decrypt(std::string_view sealed) const {
  QV_CHECK(aead_ != nullptr, "a cipher is used only while it owns its algorithm (not after a move)");
  if (sealed.size() < kNonceSize) return Error("ciphertext too short");
  if (sealed.size() < kNonceSize + kTagSize) return AuthenticationFailed();
  std::string_view nonce = sealed.substr(0, kNonceSize);
  std::string_view body = sealed.substr(kNonceSize, sealed.size() - kNonceSize - kTagSize);
  std::string tag(sealed.substr(sealed.size() - kTagSize));
  QV_ASSIGN_OR_RETURN(int length, IntLength(body.size()));

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  std::string plain(body.size(), '\0');
  int written = 0;
  int final_written = 0;
  bool ok = ctx && EVP_DecryptInit_ex2(ctx.get(), aead_, Bytes(key_.View()), Bytes(nonce), nullptr) == 1 &&
            (length == 0 || EVP_DecryptUpdate(ctx.get(), Bytes(plain), &written, Bytes(body), length) == 1) &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), Bytes(tag)) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), Bytes(plain) + written, &final_written) == 1;
  if (!ok) {
    // Plaintext of a value that failed authentication never leaves here.
    base::WipeBytes(plain.data(), plain.size());
    ERR_clear_error();
    return AuthenticationFailed();
  }
  return base::Secret(std::move(plain));
}

Result<std::string> GenerateSalt() {
  auto salt = base::RandomBytes(16);
  if (!salt) return Error::Wrap("generate salt", std::move(salt).error());
  return salt;
}

Result<base::Secret> DeriveKey(const base::Secret& master_key, std::string_view salt) {
  std::string key(kKeySize, '\0');
  int rc = argon2id_hash_raw(1, 64 * 1024, 4, master_key.View().data(), master_key.Size(), salt.data(), salt.size(),
                             key.data(), key.size());
  if (rc != ARGON2_OK) {
    base::WipeBytes(key.data(), key.size());
    return Error::Wrap("derive key", Error(argon2_error_message(rc)));
  }
  return base::Secret(std::move(key));
}

}  // namespace quorvane::crypto
