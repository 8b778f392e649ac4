#include "cipher.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "notify_test_support.h"
#include "store/settings_repo.h"

namespace quorvane::servercmd {
namespace {

using testing::notifyFixture;

TEST(CipherTest, FirstStartSealsTheCheckAndLaterStartsProveTheKey) {
  notifyFixture f;
  const auto ctx = notifyFixture::ctx();
  auto first = initCipher(ctx, f.settings(), base::Secret(std::string("master-one")));
  ASSERT_TRUE(first) << first.error().Message();
  const auto salt = f.settings().Get(ctx, store::kSettingKDFSalt);
  const auto check = f.settings().Get(ctx, store::kSettingKDFCheck);
  ASSERT_TRUE(salt && *salt && check && *check);
  EXPECT_EQ(base::DecodeBase64(**salt)->size(), 16u);

  auto sealed = first->Encrypt("secret");
  ASSERT_TRUE(sealed);
  auto again = initCipher(ctx, f.settings(), base::Secret(std::string("master-one")));
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->Decrypt(*sealed)->View(), "secret") << "the same key is derived again";

  auto wrong = initCipher(ctx, f.settings(), base::Secret(std::string("master-two")));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "master key does not match the one used to encrypt this database");
  EXPECT_EQ(*f.settings().Get(ctx, store::kSettingKDFSalt), *salt) << "a mismatch changes nothing";
  EXPECT_EQ(*f.settings().Get(ctx, store::kSettingKDFCheck), *check);
}

TEST(CipherTest, StoredValuesThatDoNotProveTheKey) {
  struct Case {
    std::string name;
    std::optional<std::string> salt;
    // Written as is; "seal:" seals the rest with the key of the stored salt.
    std::optional<std::string> check;
    std::string masterKey = "master";
    std::string wantPrefix;  // empty: the start succeeds
  };
  const std::string salt = base::EncodeBase64(std::string(16, 's'));
  const Case cases[] = {
      {"an empty master key fails before the database is read", "%%%", "%%%", "",
       "master key required: set QUORVANE_MASTER_KEY or server.master_key to encrypt stored secrets"},
      {"a salt that is no Base64", "%%%", std::nullopt, "master", "decode stored salt: "},
      {"a check value that is no Base64", salt, "%%%", "master", "decode check token: "},
      {"a salt without a check value seals a new one", salt, std::nullopt, "master", ""},
      {"a check value that opens to another length", salt, "seal:quorvane-master-key-ok!", "master",
       "master key does not match the one used to encrypt this database"},
      {"a check value that opens to another text", salt, "seal:quorvane-master-key-OK", "master",
       "master key does not match the one used to encrypt this database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    notifyFixture f;
    const auto ctx = notifyFixture::ctx();
    if (c.salt) {
      ASSERT_TRUE(f.settings().Set(ctx, store::kSettingKDFSalt, *c.salt));
    }
    if (c.check) {
      std::string value = *c.check;
      if (value.starts_with("seal:")) {
        auto key = crypto::DeriveKey(base::Secret(c.masterKey), *base::DecodeBase64(*c.salt));
        auto cipher = crypto::NewCipher(*key);
        value = base::EncodeBase64(*cipher->Encrypt(value.substr(5)));
      }
      ASSERT_TRUE(f.settings().Set(ctx, store::kSettingKDFCheck, value));
    }
    auto got = initCipher(ctx, f.settings(), base::Secret(c.masterKey));
    if (c.wantPrefix.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_TRUE(f.settings().Get(ctx, store::kSettingKDFCheck)->has_value());
      EXPECT_EQ(f.settings().Get(ctx, store::kSettingKDFSalt)->value_or(""), salt) << "the stored salt is kept";
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Message().starts_with(c.wantPrefix)) << got.error().Message();
    }
  }
}

}  // namespace
}  // namespace quorvane::servercmd
