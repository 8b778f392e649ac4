#include "crypto/cipher.h"

#include <gtest/gtest.h>

namespace quorvane::crypto {
namespace {

base::Secret KeyOf(char fill) { return base::Secret(std::string(kKeySize, fill)); }

class CipherTest : public testing::Test {
 protected:
  Cipher cipher_ = NewCipher(KeyOf('k')).value();
};

TEST(NewCipherTest, RefusesKeysOfOtherLengths) {
  for (std::size_t n : {0u, 16u, 31u, 33u}) {
    SCOPED_TRACE(n);
    auto got = NewCipher(base::Secret(std::string(n, 'x')));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), "key must be 32 bytes, got " + std::to_string(n));
  }
}

TEST_F(CipherTest, SealsWithFreshNonces) {
  auto a = cipher_.Encrypt("account key").value();
  auto b = cipher_.Encrypt("account key").value();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), std::string_view("account key").size() + 28);
  EXPECT_EQ(cipher_.Decrypt(a).value().View(), "account key");
  EXPECT_EQ(cipher_.Decrypt(b).value().View(), "account key");
}

TEST_F(CipherTest, EmptyPlaintextSealsTo28Bytes) {
  auto sealed = cipher_.Encrypt("").value();
  EXPECT_EQ(sealed.size(), 28u);
  EXPECT_TRUE(cipher_.Decrypt(sealed).value().Empty());
}

TEST_F(CipherTest, RefusesShortOrChangedValues) {
  std::string sealed = cipher_.Encrypt("dns token").value();
  EXPECT_EQ(cipher_.Decrypt(sealed.substr(0, 11)).error().Message(), "ciphertext too short");
  for (std::size_t n = 12; n <= 27; n++) {
    SCOPED_TRACE(n);
    EXPECT_EQ(cipher_.Decrypt(sealed.substr(0, n)).error().Message(), "decrypt: message authentication failed");
  }
  for (std::size_t byte = 0; byte < sealed.size(); byte++) {
    for (int bit = 0; bit < 8; bit++) {
      std::string changed = sealed;
      changed[byte] = static_cast<char>(changed[byte] ^ (1 << bit));
      auto got = cipher_.Decrypt(changed);
      ASSERT_FALSE(got.has_value()) << "byte " << byte << " bit " << bit;
      EXPECT_EQ(got.error().Message(), "decrypt: message authentication failed");
    }
  }
}

TEST_F(CipherTest, OtherKeyCannotOpen) {
  auto other = NewCipher(KeyOf('o')).value();
  auto got = other.Decrypt(cipher_.Encrypt("secret").value());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "decrypt: message authentication failed");
}

TEST_F(CipherTest, MovedCipherStillWorks) {
  auto sealed = cipher_.Encrypt("x").value();
  Cipher moved = std::move(cipher_);
  EXPECT_EQ(moved.Decrypt(sealed).value().View(), "x");
}

TEST(GenerateSaltTest, GivesSixteenFreshBytes) {
  auto a = GenerateSalt().value();
  auto b = GenerateSalt().value();
  EXPECT_EQ(a.size(), 16u);
  EXPECT_NE(a, b);
}

TEST(DeriveKeyTest, DependsOnMasterKeyAndSalt) {
  base::Secret master(std::string_view("correct horse battery staple"));
  auto k1 = DeriveKey(master, "0123456789abcdef").value();
  auto k2 = DeriveKey(master, "0123456789abcdef").value();
  EXPECT_EQ(k1.Size(), kKeySize);
  EXPECT_TRUE(k1 == k2);
  EXPECT_FALSE(k1 == DeriveKey(master, "fedcba9876543210").value());
  EXPECT_FALSE(k1 == DeriveKey(base::Secret(std::string_view("another master key")), "0123456789abcdef").value());
  EXPECT_TRUE(NewCipher(k1).has_value());
}

}  // namespace
}  // namespace quorvane::crypto
