#include "store/project_repo.h"

#include <gtest/gtest.h>

#include "store/repo_testing.h"

namespace quorvane::store {
namespace {

using testing::RepoTime;
using namespace std::chrono_literals;

class ProjectRepoTest : public testing::RepoTest {
 protected:
  void SetUp() override {
    t_.MustExec("INSERT INTO dns_credentials (id, name, provider, secrets_enc) VALUES "
                "('cred-old', 'old', 'hetzner', x'00'), ('cred-new', 'new', 'desec', x'00')");
  }
  Project MustCreate(std::string_view name) {
    Project p{.Name = std::string(name), .DNSProvider = "hetzner", .DNSCredentialID = "cred-old", .CA = "letsencrypt",
              .AccountEmail = "ops@example.com"};
    auto created = repo_.Create(ctx_, p);
    EXPECT_TRUE(created.has_value()) << created.error().Message();
    return p;
  }
  // A certificate of the project, following it or not.
  void AddCertificate(std::string_view id, std::string_view project_id, bool follows) {
    InsertCertificate(id, ", project_id, dns_from_project, dns_provider, dns_credential_id, updated_at",
                      ", '" + std::string(project_id) + "', " + (follows ? "1" : "0") +
                          ", 'hetzner', 'cred-old', '2026-01-01T00:00:00Z'");
  }
  std::string CertDNS(std::string_view id) {
    return t_.Scalar("SELECT dns_provider || '|' || quote(dns_credential_id) || '|' || updated_at || '|' || "
                     "quote(project_id) || '|' || dns_from_project FROM certificates WHERE id = '" +
                     std::string(id) + "'");
  }
  ProjectRepo repo_{t_.db(), clock_};
};

TEST_F(ProjectRepoTest, CreateTrimsTheStoredNameAndListIgnoresCase) {
  Project p = MustCreate("  Web shop \t");
  EXPECT_EQ(p.Name, "  Web shop \t");
  EXPECT_EQ(p.ID.size(), 32u);
  // The caller's record has the moment of creation; the row keeps whole seconds.
  EXPECT_EQ(p.CreatedAt, RepoTime("2026-03-01T12:00:00.250Z"));
  MustCreate("intranet");
  MustCreate("Billing");

  auto got = repo_.Get(ctx_, p.ID).value().value();
  EXPECT_EQ(got.Name, "Web shop");
  EXPECT_EQ(got.DNSProvider, "hetzner");
  EXPECT_EQ(got.DNSCredentialID, "cred-old");
  EXPECT_EQ(got.CA, "letsencrypt");
  EXPECT_EQ(got.AccountEmail, "ops@example.com");
  EXPECT_EQ(got.CreatedAt, RepoTime("2026-03-01T12:00:00Z"));
  EXPECT_FALSE(repo_.Get(ctx_, "unknown").value().has_value());

  std::vector<std::string> names;
  auto listed = repo_.List(ctx_).value();
  for (const auto& project : listed) names.push_back(project.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"Billing", "intranet", "Web shop"}));
}

TEST_F(ProjectRepoTest, UpdatePushesDNSSettingsToFollowingCertificatesOnly) {
  Project p = MustCreate("Shop");
  Project other = MustCreate("Other");
  AddCertificate("follows", p.ID, true);
  AddCertificate("own", p.ID, false);
  AddCertificate("elsewhere", other.ID, true);
  clock_.Advance(1h);

  const struct {
    std::string_view name, provider, credential, want_follows;
  } kCases[] = {
      {.name = "new provider and credential", .provider = "desec", .credential = "cred-new",
       .want_follows = "desec|'cred-new'|2026-03-01T13:00:00Z"},
      {.name = "no credential", .provider = "manual", .credential = "",
       .want_follows = "manual|NULL|2026-03-01T13:00:00Z"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    p.Name = " Shop 2 ";
    p.DNSProvider = c.provider;
    p.DNSCredentialID = c.credential;
    p.CA = "zerossl";
    ASSERT_TRUE(repo_.Update(ctx_, p).value());
    EXPECT_EQ(CertDNS("follows"), std::string(c.want_follows) + "|'" + p.ID + "'|1");
    EXPECT_EQ(CertDNS("own"), "hetzner|'cred-old'|2026-01-01T00:00:00Z|'" + p.ID + "'|0");
    EXPECT_EQ(CertDNS("elsewhere"), "hetzner|'cred-old'|2026-01-01T00:00:00Z|'" + other.ID + "'|1");
    auto got = repo_.Get(ctx_, p.ID).value().value();
    EXPECT_EQ(got.Name, "Shop 2");
    EXPECT_EQ(got.CA, "zerossl");
    EXPECT_EQ(got.DNSCredentialID, c.credential);
  }
  EXPECT_EQ(t_.Scalar("SELECT quote(dns_credential_id) FROM projects WHERE id = '" + p.ID + "'"), "NULL");
}

TEST_F(ProjectRepoTest, UpdateOfAMissingProjectChangesNothing) {
  Project p = MustCreate("Shop");
  AddCertificate("follows", p.ID, true);
  Project ghost{.ID = "ghost", .Name = "ghost", .DNSProvider = "desec"};
  EXPECT_FALSE(repo_.Update(ctx_, ghost).value());
  EXPECT_EQ(CertDNS("follows"), "hetzner|'cred-old'|2026-01-01T00:00:00Z|'" + p.ID + "'|1");
}

TEST_F(ProjectRepoTest, AnUnknownCredentialIsRefusedAndChangesNothing) {
  Project p = MustCreate("Shop");
  AddCertificate("follows", p.ID, true);

  Project bad{.Name = "bad", .DNSCredentialID = "missing"};
  auto created = repo_.Create(ctx_, bad);
  ASSERT_FALSE(created.has_value());
  EXPECT_TRUE(created.error().Message().starts_with("insert project: ")) << created.error().Message();
  EXPECT_TRUE(created.error().Is(ErrConstraint));

  p.DNSProvider = "desec";
  p.DNSCredentialID = "missing";
  auto updated = repo_.Update(ctx_, p);
  ASSERT_FALSE(updated.has_value());
  EXPECT_TRUE(updated.error().Message().starts_with("update project: ")) << updated.error().Message();
  EXPECT_EQ(repo_.Get(ctx_, p.ID).value().value().DNSProvider, "hetzner");
  EXPECT_EQ(CertDNS("follows"), "hetzner|'cred-old'|2026-01-01T00:00:00Z|'" + p.ID + "'|1");
  EXPECT_EQ(t_.Scalar("SELECT COUNT(*) FROM projects"), "1");
}

TEST_F(ProjectRepoTest, AFailedCertificateUpdateRollsBackTheProject) {
  Project p = MustCreate("Shop");
  AddCertificate("follows", p.ID, true);
  t_.MustExec("CREATE TRIGGER refuse_cert BEFORE UPDATE OF dns_provider ON certificates "
              "BEGIN SELECT RAISE(ABORT, 'locked'); END");
  p.Name = "Renamed";
  p.DNSProvider = "desec";
  auto updated = repo_.Update(ctx_, p);
  ASSERT_FALSE(updated.has_value());
  EXPECT_EQ(updated.error().Message(), "update project certificates: locked");
  EXPECT_EQ(repo_.Get(ctx_, p.ID).value().value().Name, "Shop");
}

TEST_F(ProjectRepoTest, DeleteReleasesTheCertificates) {
  Project p = MustCreate("Shop");
  AddCertificate("follows", p.ID, true);
  AddCertificate("own", p.ID, false);
  EXPECT_TRUE(repo_.Delete(ctx_, p.ID).value());
  EXPECT_EQ(CertDNS("follows"), "hetzner|'cred-old'|2026-01-01T00:00:00Z|NULL|0");
  EXPECT_EQ(CertDNS("own"), "hetzner|'cred-old'|2026-01-01T00:00:00Z|NULL|0");
  EXPECT_FALSE(repo_.Delete(ctx_, p.ID).value());
  EXPECT_FALSE(repo_.Delete(ctx_, "unknown").value());
}

// The writes a caller's transaction holds stay undone with it.
TEST_F(ProjectRepoTest, WritesInACallersTransactionGoWithIt) {
  Project kept = MustCreate("kept");
  AddCertificate("follower", kept.ID, true);
  const std::string dns_before = CertDNS("follower");
  {
    auto tx = t_.db().Begin(ctx_);
    ASSERT_TRUE(tx.has_value());
    Project fresh{.Name = "fresh"};
    ASSERT_TRUE(repo_.Create(*tx, fresh).has_value());
    Project changed = kept;
    changed.DNSProvider = "desec";
    changed.DNSCredentialID = "cred-new";
    EXPECT_TRUE(repo_.Update(*tx, changed).value());
    Project gone{.ID = "gone", .Name = "gone"};
    EXPECT_FALSE(repo_.Update(*tx, gone).value());
    EXPECT_TRUE(repo_.Delete(*tx, kept.ID).value());
    ASSERT_TRUE(tx->Rollback().has_value());
  }
  auto listed = repo_.List(ctx_).value();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].DNSCredentialID, "cred-old");
  EXPECT_EQ(CertDNS("follower"), dns_before);
}

}  // namespace
}  // namespace quorvane::store
