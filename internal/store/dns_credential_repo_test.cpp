#include "store/dns_credential_repo.h"

#include <gtest/gtest.h>

#include "store/repo_testing.h"

namespace quorvane::store {
namespace {

using testing::RepoTime;

class DNSCredentialRepoTest : public testing::RepoTest {
 protected:
  DNSCredential MustCreate(std::string_view name, std::string_view provider = "hetzner") {
    DNSCredential c{.Name = std::string(name), .Provider = std::string(provider), .SecretsEnc = "sealed"};
    auto created = repo_.Create(ctx_, c);
    EXPECT_TRUE(created.has_value()) << created.error().Message();
    return c;
  }
  DNSCredentialRepo repo_{t_.db(), clock_};
};

TEST_F(DNSCredentialRepoTest, CreateFillsIdentifierAndEqualTimes) {
  DNSCredential c{.Name = "prod", .Provider = "rfc2136", .SecretsEnc = std::string("\x00\x01sealed", 8)};
  ASSERT_TRUE(repo_.Create(ctx_, c).has_value());
  EXPECT_EQ(c.ID.size(), 32u);
  EXPECT_EQ(c.CreatedAt, RepoTime("2026-03-01T12:00:00Z"));
  EXPECT_EQ(c.UpdatedAt, c.CreatedAt);

  auto got = repo_.Get(ctx_, c.ID).value();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Name, "prod");
  EXPECT_EQ(got->Provider, "rfc2136");
  EXPECT_EQ(got->SecretsEnc, c.SecretsEnc);
  EXPECT_EQ(got->CreatedAt, c.CreatedAt);
  EXPECT_EQ(got->UpdatedAt, c.UpdatedAt);
  EXPECT_FALSE(repo_.Get(ctx_, "unknown").value().has_value());
}

TEST_F(DNSCredentialRepoTest, DuplicateNamesAreRefused) {
  DNSCredential first = MustCreate("prod");
  DNSCredential other = MustCreate("staging");

  DNSCredential dup{.Name = "prod", .Provider = "cloudflare", .SecretsEnc = "x"};
  auto created = repo_.Create(ctx_, dup);
  ASSERT_FALSE(created.has_value());
  EXPECT_TRUE(created.error().Message().starts_with("insert dns credential: ")) << created.error().Message();
  EXPECT_TRUE(created.error().Is(ErrConstraint));
  EXPECT_EQ(t_.Scalar("SELECT COUNT(*) FROM dns_credentials"), "2");

  other.Name = "prod";
  auto renamed = repo_.Update(ctx_, other);
  ASSERT_FALSE(renamed.has_value());
  EXPECT_TRUE(renamed.error().Message().starts_with("update dns credential: ")) << renamed.error().Message();
  EXPECT_EQ(repo_.Get(ctx_, other.ID).value()->Name, "staging");
}

TEST_F(DNSCredentialRepoTest, UpdateChangesEverythingButCreation) {
  DNSCredential c = MustCreate("prod");
  clock_.Advance(std::chrono::minutes(5));
  c.Name = "production";
  c.Provider = "desec";
  c.SecretsEnc = "resealed";
  c.CreatedAt = RepoTime("2020-01-01T00:00:00Z");
  ASSERT_TRUE(repo_.Update(ctx_, c).value());
  EXPECT_EQ(c.UpdatedAt, RepoTime("2026-03-01T12:05:00Z"));

  auto got = repo_.Get(ctx_, c.ID).value().value();
  EXPECT_EQ(got.Name, "production");
  EXPECT_EQ(got.Provider, "desec");
  EXPECT_EQ(got.SecretsEnc, "resealed");
  EXPECT_EQ(got.CreatedAt, RepoTime("2026-03-01T12:00:00Z"));
  EXPECT_EQ(got.UpdatedAt, RepoTime("2026-03-01T12:05:00Z"));
}

TEST_F(DNSCredentialRepoTest, UnknownIdentifiersChangeNothing) {
  MustCreate("prod");
  DNSCredential ghost{.ID = "ghost", .Name = "ghost", .Provider = "x", .SecretsEnc = "x"};
  EXPECT_FALSE(repo_.Update(ctx_, ghost).value());
  EXPECT_FALSE(repo_.Delete(ctx_, "ghost").value());
  EXPECT_EQ(t_.Scalar("SELECT COUNT(*) FROM dns_credentials"), "1");
}

TEST_F(DNSCredentialRepoTest, DeletingACredentialInUseClearsItsReferences) {
  DNSCredential c = MustCreate("prod");
  t_.MustExec("INSERT INTO projects (id, name, dns_credential_id, created_at) VALUES ('p1', 'P', '" + c.ID +
              "', '2026-01-01T00:00:00Z')");
  InsertCertificate("c1", ", dns_credential_id, project_id", ", '" + c.ID + "', 'p1'");
  ASSERT_TRUE(repo_.Delete(ctx_, c.ID).value());
  EXPECT_EQ(t_.Scalar("SELECT quote(dns_credential_id) || '|' || project_id FROM certificates"), "NULL|p1");
  EXPECT_EQ(t_.Scalar("SELECT quote(dns_credential_id) FROM projects"), "NULL");
}

TEST_F(DNSCredentialRepoTest, ListIsInByteOrderOfNames) {
  MustCreate("b");
  MustCreate("A");
  MustCreate("a");
  std::vector<std::string> names;
  auto listed = repo_.List(ctx_).value();
  for (const auto& c : listed) names.push_back(c.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "a", "b"}));
}

}  // namespace
}  // namespace quorvane::store
