#include "deploy/cert_store.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/random.h"

namespace quorvane::deploy {
namespace {

using keyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using certPtr = std::unique_ptr<X509, decltype(&X509_free)>;

// A fresh self-signed certificate (its own key each time, so no run meets
// another's copy in the machine's stores), with its key: P-256, or RSA
// where wine's key providers need it.
std::pair<certPtr, keyPtr> SelfSignedPair(std::string_view cn, bool rsa = false) {
  keyPtr key(rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"), EVP_PKEY_free);
  certPtr cert(X509_new(), X509_free);
  if (!key || !cert) return {certPtr(nullptr, X509_free), std::move(key)};
  X509_set_version(cert.get(), 2);
  std::string serial = base::RandomBytes(8).value();
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(serial.data()), 8, nullptr), BN_free);
  BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()));
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.data()),
                             static_cast<int>(cn.size()), -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) cert.reset();
  return {std::move(cert), std::move(key)};
}

std::string DER(X509* cert) {
  if (cert == nullptr) return {};
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  if (len <= 0) return {};
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

std::string SelfSigned(std::string_view cn) { return DER(SelfSignedPair(cn).first.get()); }

// A PKCS#12 container of the certificate and its key, encrypted the way
// every Windows version reads (3DES, SHA-1 MAC).
std::string PFX(X509* cert, EVP_PKEY* key, const char* password) {
  std::unique_ptr<PKCS12, decltype(&PKCS12_free)> p12(
      PKCS12_create(password, "quorvane", key, cert, nullptr, NID_pbe_WithSHA1And3_Key_TripleDES_CBC,
                    NID_pbe_WithSHA1And3_Key_TripleDES_CBC, 2048, 1, 0),
      PKCS12_free);
  if (!p12) return {};
  unsigned char* der = nullptr;
  int len = i2d_PKCS12(p12.get(), &der);
  if (len <= 0) return {};
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

// The SHA-1 of the DER, worked out apart from the store.
std::string SHA1Hex(std::string_view der) {
  unsigned char hash[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(der.data()), der.size(), hash);
  std::string out;
  for (unsigned char b : hash) out += "0123456789ABCDEF"[b >> 4], out += "0123456789ABCDEF"[b & 15];
  return out;
}

// "ab12cd..." as "ab 12 cd ...": the form thumbprints are often pasted in.
std::string Spaced(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    if (i > 0) out += ' ';
    out += hex.substr(i, 2);
  }
  return out;
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

certStore MustOpen(std::string_view name, storeAccess access) {
  auto store = certStore::open(name, storeLocation::LocalMachine, access);
  EXPECT_TRUE(store) << name << ": " << store.error().Message();
  if (!store) std::abort();
  return std::move(*store);
}

long CountOf(const certStore& store, std::string_view der) {
  auto all = store.certificates();
  return std::count(all.begin(), all.end(), der);
}

// Removes what a test added, whatever became of the test.
class CertStoreWin32Test : public ::testing::Test {
 protected:
  ~CertStoreWin32Test() override {
    for (const auto& [store, thumbprint] : added_) {
      if (auto s = certStore::open(store, storeLocation::LocalMachine, storeAccess::Writable)) (void)s->remove(thumbprint);
    }
  }
  void Added(std::string store, std::string thumbprint) { added_.emplace_back(std::move(store), std::move(thumbprint)); }

 private:
  std::vector<std::pair<std::string, std::string>> added_;
};

TEST_F(CertStoreWin32Test, CertificateInMyIsFoundRenamedAndGoneAfterDelete) {
  const std::string der = SelfSigned("store test");
  ASSERT_FALSE(der.empty());
  const std::string want = SHA1Hex(der);
  {
    certStore my = MustOpen("My", storeAccess::Writable);
    auto thumbprint = my.add(der, addMode::ReplaceExisting);
    ASSERT_TRUE(thumbprint) << thumbprint.error().Message();
    EXPECT_EQ(*thumbprint, want);
    Added("My", want);
    EXPECT_EQ(my.friendlyName(want).value_or("?"), "") << "no name until one is set";
    ASSERT_TRUE(my.setFriendlyName(want, "Quorvane 証明書 ä"));
    EXPECT_EQ(my.friendlyName(want).value_or("?"), "Quorvane 証明書 ä");
  }
  {
    certStore my = MustOpen("my", storeAccess::ReadOnly);
    EXPECT_TRUE(my.has(Lower(Spaced(want))));
    EXPECT_EQ(my.friendlyName(want).value_or("?"), "Quorvane 証明書 ä");
    EXPECT_EQ(CountOf(my, der), 1);
  }
  {
    certStore my = MustOpen("My", storeAccess::Writable);
    EXPECT_EQ(my.remove(Spaced(want)).value_or(false), true);
    EXPECT_EQ(my.remove(want).value_or(true), false) << "a second delete finds nothing";
  }
  certStore my = MustOpen("My", storeAccess::ReadOnly);
  EXPECT_FALSE(my.has(want)) << "the deletion reached the stored copy";
  EXPECT_EQ(CountOf(my, der), 0);
}

TEST_F(CertStoreWin32Test, CACertificatesGoIntoRootAndCAOnce) {
  for (std::string_view store : {"Root", "CA"}) {
    SCOPED_TRACE(store);
    const std::string der = SelfSigned("trust test");
    ASSERT_FALSE(der.empty());
    {
      certStore s = MustOpen(store, storeAccess::Writable);
      auto first = s.add(der, addMode::KeepExisting);
      ASSERT_TRUE(first) << first.error().Message();
      Added(std::string(store), *first);
      auto again = s.add(der, addMode::KeepExisting);
      ASSERT_TRUE(again) << again.error().Message();
      EXPECT_EQ(*again, *first);
    }
    certStore read = MustOpen(store, storeAccess::ReadOnly);
    EXPECT_EQ(CountOf(read, der), 1) << "a copy already there is kept, not doubled";
    EXPECT_TRUE(read.has(SHA1Hex(der)));
  }
}

// Wine records the keys of a container imported into the machine's key set
// without that key set's flag, so they do not open again; in the current
// user's key set they do, and there the key check is shown
// (ContainerKeyOpensAfterItsCertificateIsAdded).
TEST_F(CertStoreWin32Test, ContainerIsReadAndItsCertificateAddedToMy) {
  auto [cert, key] = SelfSignedPair("pfx test", true);
  ASSERT_TRUE(cert && key);
  const std::string pfx = PFX(cert.get(), key.get(), "password");
  ASSERT_FALSE(pfx.empty());
  const std::string der = DER(cert.get());

  const struct {
    std::string_view name, data, password;
  } kRefused[] = {
      {.name = "wrong password", .data = pfx, .password = "wrong"},
      {.name = "no container", .data = "not a container", .password = "password"},
      {.name = "empty", .data = "", .password = "password"},
  };
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(pfxStore::import(c.data, c.password, storeLocation::LocalMachine));
  }
  auto nul = pfxStore::import(pfx, std::string_view("p\0ssword", 8), storeLocation::LocalMachine);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().Message(), "invalid argument");

  auto imported = pfxStore::import(pfx, "password", storeLocation::LocalMachine);
  ASSERT_TRUE(imported) << imported.error().Message();
  ASSERT_EQ(imported->size(), 1u);
  EXPECT_EQ(imported->der(0), der);
  {
    certStore my = MustOpen("My", storeAccess::Writable);
    auto thumbprint = imported->addTo(0, my, addMode::ReplaceExisting);
    ASSERT_TRUE(thumbprint) << thumbprint.error().Message();
    Added("My", *thumbprint);
    EXPECT_EQ(*thumbprint, SHA1Hex(der));
  }
  certStore my = MustOpen("My", storeAccess::ReadOnly);
  EXPECT_EQ(CountOf(my, der), 1);
}

TEST_F(CertStoreWin32Test, ContainerKeyOpensAfterItsCertificateIsAdded) {
  auto [cert, key] = SelfSignedPair("pfx key test", true);
  ASSERT_TRUE(cert && key);
  const std::string pfx = PFX(cert.get(), key.get(), "password");
  ASSERT_FALSE(pfx.empty());
  auto imported = pfxStore::import(pfx, "password", storeLocation::CurrentUser);
  ASSERT_TRUE(imported) << imported.error().Message();
  ASSERT_EQ(imported->size(), 1u);
  EXPECT_TRUE(imported->hasKey(0));

  auto my = certStore::open("My", storeLocation::CurrentUser, storeAccess::Writable);
  ASSERT_TRUE(my) << my.error().Message();
  auto thumbprint = imported->addTo(0, *my, addMode::ReplaceExisting);
  ASSERT_TRUE(thumbprint) << thumbprint.error().Message();
  auto usable = keyUsable(*my, *thumbprint);
  EXPECT_TRUE(usable) << usable.error().Message();
  EXPECT_FALSE(keyUsable(*my, SHA1Hex(SelfSigned("not in the store"))));
  EXPECT_EQ(my->remove(*thumbprint).value_or(false), true);
}

TEST_F(CertStoreWin32Test, ReadOnlyOpenOfMissingStoreFailsAndCreatesNothing) {
  std::string name = "QuorvaneMissing";
  for (unsigned char c : base::RandomBytes(4).value()) name += "0123456789abcdef"[c >> 4], name += "0123456789abcdef"[c & 15];
  for (int attempt = 0; attempt < 2; attempt++) {
    auto store = certStore::open(name, storeLocation::LocalMachine, storeAccess::ReadOnly);
    ASSERT_FALSE(store);
    EXPECT_TRUE(store.error().Is(ErrNoStore)) << store.error().Message();
  }
}

TEST_F(CertStoreWin32Test, BadInputIsAnErrorOrFindsNothing) {
  const struct {
    std::string_view name, der;
  } kBadCerts[] = {
      {.name = "empty", .der = ""},
      {.name = "not DER", .der = "not a certificate"},
      {.name = "cut sequence", .der = std::string_view("\x30\x82\x7f\xff\x30", 5)},
  };
  certStore my = MustOpen("My", storeAccess::Writable);
  for (const auto& c : kBadCerts) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(my.add(c.der, addMode::KeepExisting));
  }
  const std::string_view kBadThumbprints[] = {"", "abc", "zz", "00"};
  for (std::string_view t : kBadThumbprints) {
    SCOPED_TRACE(t);
    EXPECT_FALSE(my.has(t));
    EXPECT_EQ(my.remove(t).value_or(true), false);
    EXPECT_FALSE(my.friendlyName(t));
    EXPECT_FALSE(my.setFriendlyName(t, "x"));
  }
  EXPECT_FALSE(certStore::open(std::string_view("My\0x", 4), storeLocation::LocalMachine, storeAccess::ReadOnly));
  EXPECT_FALSE(certStore::open("\xff", storeLocation::LocalMachine, storeAccess::ReadOnly));
}

}  // namespace
}  // namespace quorvane::deploy
