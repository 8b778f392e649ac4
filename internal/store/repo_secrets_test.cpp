// Secrets handed to the repositories never reach the database file in a
// readable form: what callers seal stays sealed, and session tokens are kept
// only as their digest.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/base64.h"
#include "store/account_repo.h"
#include "store/channel_repo.h"
#include "store/dns_credential_repo.h"
#include "store/local_ca_repo.h"
#include "store/repo_testing.h"
#include "store/session_repo.h"
#include "store/settings_repo.h"

namespace quorvane::store {
namespace {

class RepoSecretsTest : public testing::RepoTest {
 protected:
  std::string Seal(std::string_view plaintext) { return cipher_.Encrypt(plaintext).value(); }

  // Every byte the database keeps on disk: the main file and its write-ahead log.
  std::string FileBytes() {
    std::string all;
    for (const char* suffix : {"", "-wal", "-journal"}) {
      std::ifstream in(t_.Path().string() + suffix, std::ios::binary);
      if (!in) continue;
      std::ostringstream s;
      s << in.rdbuf();
      all += s.str();
    }
    return all;
  }

  crypto::Cipher cipher_ = testing::TestCipher();
};

TEST_F(RepoSecretsTest, NoPlaintextSecretInTheDatabaseFiles) {
  const std::string kAccountKey = "-----BEGIN EC PRIVATE KEY----- account-key-plaintext";
  const std::string kDNSSecrets = R"({"HETZNER_API_TOKEN":"dns-token-plaintext"})";
  const std::string kChannelConfig = R"({"password":"smtp-password-plaintext"})";
  const std::string kCAKey = "-----BEGIN PRIVATE KEY----- ca-key-plaintext";
  const std::string kTOTPSecret = "totp-secret-plaintext";

  ASSERT_TRUE(AccountRepo(t_.db()).Upsert(ctx_, "https://acme.example/dir", "a@example.com", Seal(kAccountKey))
                  .has_value());
  DNSCredential cred{.Name = "prod", .Provider = "hetzner", .SecretsEnc = Seal(kDNSSecrets)};
  ASSERT_TRUE(DNSCredentialRepo(t_.db()).Create(ctx_, cred).has_value());
  NotificationChannel ch{.Name = "mail", .Type = "email", .ConfigEnc = Seal(kChannelConfig), .Enabled = true};
  ASSERT_TRUE(ChannelRepo(t_.db()).Create(ctx_, ch).has_value());
  LocalCA ca{.Name = "Root", .CertificatePEM = "pem", .KeyEnc = Seal(kCAKey)};
  ASSERT_TRUE(LocalCARepo(t_.db()).Create(ctx_, ca).has_value());
  ASSERT_TRUE(
      SettingsRepo(t_.db()).Set(ctx_, kSettingTOTPSecretEnc, base::EncodeBase64(Seal(kTOTPSecret))).has_value());
  auto session = SessionRepo(t_.db()).Create(ctx_, "admin", "admin", std::chrono::hours(1)).value();
  const std::string token(session.Token.View());

  const std::string bytes = FileBytes();
  ASSERT_FALSE(bytes.empty());
  // The sanity check that the search works at all: a value stored in clear is found.
  ASSERT_NE(bytes.find("https://acme.example/dir"), std::string::npos);
  for (const std::string& secret : {kAccountKey, kDNSSecrets, kChannelConfig, kCAKey, kTOTPSecret, token}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(bytes.find(secret), std::string::npos);
  }
  for (std::string_view marker : {"account-key-plaintext", "dns-token-plaintext", "smtp-password-plaintext",
                                  "ca-key-plaintext"}) {
    SCOPED_TRACE(marker);
    EXPECT_EQ(bytes.find(marker), std::string::npos);
  }

  // What the repositories hand back still opens with the cipher.
  auto key = AccountRepo(t_.db()).Get(ctx_, "https://acme.example/dir", "a@example.com").value().value();
  EXPECT_EQ(cipher_.Decrypt(key).value().View(), kAccountKey);
  auto got = DNSCredentialRepo(t_.db()).Get(ctx_, cred.ID).value().value();
  EXPECT_EQ(cipher_.Decrypt(got.SecretsEnc).value().View(), kDNSSecrets);
  EXPECT_TRUE(SessionRepo(t_.db()).Get(ctx_, token).value().has_value());
}

}  // namespace
}  // namespace quorvane::store
