#include <gtest/gtest.h>

#include <set>

#include "base/time_testing.h"
#include "base/timefmt.h"
#include "store/conventions.h"
#include "store/conventions_internal.h"
#include "store/store_testing.h"

namespace quorvane::store {
namespace {

using testing::TestDB;

using base::testing::At;

TEST(NewIDTest, GivesFreshLowerCaseHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; i++) {
    auto id = NewID();
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(TimeFormTest, WritesUTCToTheSecond) {
  EXPECT_EQ(formatTime(At("2026-03-01T16:05:09.987+02:00")), "2026-03-01T14:05:09Z");
  EXPECT_EQ(nullTime(base::Time{}), std::nullopt);
  EXPECT_EQ(nullTime(At("2026-03-01T14:05:09Z")), "2026-03-01T14:05:09Z");
}

TEST(TimeFormTest, ReadsBothStoredFormsAndNothingElse) {
  const struct {
    std::string_view name;
    std::optional<std::string> text;
    base::Time want;
  } kCases[] = {
      {.name = "store form", .text = "2026-03-01T14:05:09Z", .want = At("2026-03-01T14:05:09Z")},
      {.name = "offset and fraction", .text = "2026-03-01T16:05:09.5+02:00", .want = At("2026-03-01T14:05:09.5Z")},
      {.name = "engine's own form", .text = "2026-03-01 14:05:09", .want = At("2026-03-01T14:05:09Z")},
      {.name = "NULL", .text = std::nullopt, .want = base::Time{}},
      {.name = "empty", .text = "", .want = base::Time{}},
      {.name = "other text", .text = "yesterday", .want = base::Time{}},
      {.name = "date only", .text = "2026-03-01", .want = base::Time{}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseTime(c.text), c.want);
  }
}

TEST(ListFormTest, SplitsAndJoins) {
  EXPECT_EQ(splitSANs(" a.example , ,b.example "), (std::vector<std::string>{"a.example", "b.example"}));
  EXPECT_TRUE(splitSANs("").empty());
  EXPECT_TRUE(splitSANs("   ").empty());
  EXPECT_EQ(joinSANs({"a.example", "b.example"}), "a.example,b.example");
  EXPECT_EQ(joinSANs({}), "");
  EXPECT_EQ(nullString(""), std::nullopt);
  EXPECT_EQ(nullString("x"), std::optional<std::string_view>("x"));
}

TEST(SealTest, SealsAndUnseals) {
  auto cipher = testing::TestCipher();
  auto sealed = seal(&cipher, "hmac-key").value();
  EXPECT_TRUE(sealed.starts_with("enc:v1:"));
  EXPECT_EQ(unseal(&cipher, sealed).value(), "hmac-key");
  // Nothing to seal: no sealer, or the empty value.
  EXPECT_EQ(seal(nullptr, "plain").value(), "plain");
  EXPECT_EQ(seal(&cipher, "").value(), "");
  // Legacy plaintext reads back as it is, with or without a sealer.
  EXPECT_EQ(unseal(&cipher, "plain").value(), "plain");
  EXPECT_EQ(unseal(nullptr, "enc:v1").value(), "enc:v1");
}

TEST(SealTest, RefusesValuesItCannotOpen) {
  auto cipher = testing::TestCipher('a');
  auto other = testing::TestCipher('b');
  auto sealed = seal(&cipher, "hmac-key").value();
  std::string tampered = sealed;
  tampered[10] = tampered[10] == 'A' ? 'B' : 'A';
  const struct {
    std::string_view name;
    const Sealer* sealer;
    std::string stored, want;
  } kCases[] = {
      {.name = "no sealer", .sealer = nullptr, .stored = sealed,
       .want = "value is encrypted but no master key is available"},
      {.name = "damaged base64", .sealer = &cipher, .stored = "enc:v1:***",
       .want = "unseal: illegal base64 data at input byte 0"},
      {.name = "another key", .sealer = &other, .stored = sealed,
       .want = "unseal: decrypt: message authentication failed"},
      {.name = "tampered", .sealer = &cipher, .stored = tampered,
       .want = "unseal: decrypt: message authentication failed"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = unseal(c.sealer, c.stored);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

class SealLegacySecretsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t_.MustExec(
        "INSERT INTO certificates (id, common_name, eab_hmac) VALUES ('c1', 'a.example', 'plain-hmac'), "
        "('c2', 'b.example', ''), ('c3', 'c.example', 'enc:v1:AAAA');"
        "INSERT INTO deployment_tasks (id, certificate_id, type, config) VALUES ('t1', 'c1', 'file', '{}'), "
        "('t2', 'c1', 'file', '{\"path\":\"/x\"}'), ('t3', 'c1', 'file', '');");
  }
  TestDB t_;
  crypto::Cipher cipher_ = testing::TestCipher();
};

TEST_F(SealLegacySecretsTest, SealsPlaintextOnceAndOnlyOnce) {
  auto first = SealLegacySecrets(t_.ctx(), t_.db(), &cipher_);
  ASSERT_TRUE(first.Status.has_value()) << first.Status.error().Message();
  EXPECT_EQ(first.Count, 3);  // two configurations, one HMAC
  auto configs = t_.Column("SELECT config FROM deployment_tasks ORDER BY id");
  EXPECT_EQ(unseal(&cipher_, configs[0]).value(), "{}");
  EXPECT_EQ(unseal(&cipher_, configs[1]).value(), "{\"path\":\"/x\"}");
  EXPECT_EQ(configs[2], "");
  EXPECT_EQ(unseal(&cipher_, t_.Scalar("SELECT eab_hmac FROM certificates WHERE id = 'c1'")).value(), "plain-hmac");
  EXPECT_EQ(t_.Scalar("SELECT eab_hmac FROM certificates WHERE id = 'c3'"), "enc:v1:AAAA");

  auto snapshot = t_.Column("SELECT config FROM deployment_tasks UNION ALL SELECT eab_hmac FROM certificates");
  auto second = SealLegacySecrets(t_.ctx(), t_.db(), &cipher_);
  ASSERT_TRUE(second.Status.has_value());
  EXPECT_EQ(second.Count, 0);
  EXPECT_EQ(t_.Column("SELECT config FROM deployment_tasks UNION ALL SELECT eab_hmac FROM certificates"), snapshot);
}

TEST_F(SealLegacySecretsTest, WithoutASealerWritesNothing) {
  auto got = SealLegacySecrets(t_.ctx(), t_.db(), nullptr);
  ASSERT_FALSE(got.Status.has_value());
  EXPECT_EQ(got.Status.error().Message(), "value is encrypted but no master key is available");
  EXPECT_EQ(got.Count, 0);
  EXPECT_EQ(t_.Scalar("SELECT eab_hmac FROM certificates WHERE id = 'c1'"), "plain-hmac");
}

// Fails on the n-th seal, to show what a failure half-way leaves behind.
class FailingSealer final : public Sealer {
 public:
  explicit FailingSealer(int fail_at) : fail_at_(fail_at) {}
  Result<std::string> Encrypt(std::string_view plaintext) const override {
    if (++calls_ == fail_at_) return Error("random source broken");
    return "sealed:" + std::string(plaintext);
  }
  Result<base::Secret> Decrypt(std::string_view) const override { return Error("not used"); }

 private:
  int fail_at_;
  mutable int calls_ = 0;
};

TEST_F(SealLegacySecretsTest, StopsAtTheFirstFailureAndCountsWhatItSealed) {
  FailingSealer sealer(2);
  auto got = SealLegacySecrets(t_.ctx(), t_.db(), &sealer);
  ASSERT_FALSE(got.Status.has_value());
  EXPECT_EQ(got.Status.error().Message(), "seal: random source broken");
  EXPECT_EQ(got.Count, 1);
  // The second column is not touched after the first one failed.
  EXPECT_EQ(t_.Scalar("SELECT eab_hmac FROM certificates WHERE id = 'c1'"), "plain-hmac");
}

}  // namespace
}  // namespace quorvane::store
