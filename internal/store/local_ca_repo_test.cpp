#include "store/local_ca_repo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "base/timefmt.h"
#include "store/certificate_repo.h"
#include "store/repo_testing.h"

namespace quorvane::store {
namespace {

using testing::RepoTime;

class LocalCARepoTest : public testing::RepoTest {
 protected:
  LocalCA MustCreate(std::string_view name, std::string_view parent = "", std::string_view key = "sealed-key") {
    LocalCA ca{.Name = std::string(name), .ParentID = std::string(parent), .Purpose = "tls-server",
               .KeyType = "ec256", .CertificatePEM = "-----BEGIN CERTIFICATE-----", .KeyEnc = std::string(key),
               .NotAfter = RepoTime("2036-03-01T00:00:00Z")};
    auto created = repo_.Create(ctx_, ca);
    EXPECT_TRUE(created.has_value()) << created.error().Message();
    return ca;
  }
  void MustRecord(std::string_view ca, std::string_view serial, std::string_view cert, std::string_view not_after,
                  std::string_view issued_at = "2026-01-01T00:00:00Z") {
    auto recorded = repo_.RecordIssued(ctx_, {.CAID = std::string(ca), .Serial = std::string(serial),
                                              .CertificateID = std::string(cert), .CommonName = "leaf.example",
                                              .NotAfter = RepoTime(not_after), .IssuedAt = RepoTime(issued_at)});
    ASSERT_TRUE(recorded.has_value()) << recorded.error().Message();
  }
  std::vector<std::string> Serials(const std::vector<IssuedCert>& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.Serial);
    return out;
  }
  LocalCARepo repo_{t_.db(), clock_};
};

TEST_F(LocalCARepoTest, CreateAndReadBack) {
  InsertCertificate("ca-row", ", is_ca, source", ", 1, 'internal'");
  LocalCA root = MustCreate("Root", "", "");
  LocalCA sub{.Name = "Sub", .ParentID = root.ID, .Purpose = "smime", .KeyType = "rsa3072", .CertificatePEM = "sub",
              .ChainPEM = "root", .KeyEnc = std::string("\x00key", 4), .NotAfter = RepoTime("2031-01-01T00:00:00Z"),
              .Imported = true, .CertificateID = "ca-row"};
  ASSERT_TRUE(repo_.Create(ctx_, sub).has_value());
  EXPECT_EQ(sub.ID.size(), 32u);
  EXPECT_EQ(sub.CreatedAt, RepoTime("2026-03-01T12:00:00Z"));

  auto got_root = repo_.Get(ctx_, root.ID).value().value();
  EXPECT_FALSE(got_root.HasKey());
  EXPECT_TRUE(got_root.Root());
  EXPECT_EQ(t_.Scalar("SELECT typeof(key_enc) || '|' || quote(parent_id) || '|' || quote(certificate_id) "
                      "FROM local_cas WHERE id = '" + root.ID + "'"),
            "blob|NULL|NULL");

  auto got = repo_.Get(ctx_, sub.ID).value().value();
  EXPECT_EQ(got.Name, "Sub");
  EXPECT_EQ(got.ParentID, root.ID);
  EXPECT_FALSE(got.Root());
  EXPECT_EQ(got.Purpose, "smime");
  EXPECT_EQ(got.KeyType, "rsa3072");
  EXPECT_EQ(got.CertificatePEM, "sub");
  EXPECT_EQ(got.ChainPEM, "root");
  EXPECT_EQ(got.KeyEnc, std::string("\x00key", 4));
  EXPECT_TRUE(got.HasKey());
  EXPECT_EQ(got.NotAfter, RepoTime("2031-01-01T00:00:00Z"));
  EXPECT_TRUE(got.Imported);
  EXPECT_EQ(got.CertificateID, "ca-row");
  EXPECT_EQ(got.CreatedAt, sub.CreatedAt);
  EXPECT_FALSE(repo_.Get(ctx_, "unknown").value().has_value());

  std::vector<std::string> names;
  auto listed = repo_.List(ctx_).value();
  for (const auto& ca : listed) names.push_back(ca.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"Root", "Sub"}));
}

TEST_F(LocalCARepoTest, UnknownReferencesAreRefused) {
  const struct {
    std::string_view name;
    LocalCA ca;
  } kCases[] = {
      {.name = "parent", .ca = {.Name = "x", .ParentID = "missing", .CertificatePEM = "p"}},
      {.name = "certificate row", .ca = {.Name = "x", .CertificatePEM = "p", .CertificateID = "missing"}},
  };
  for (auto c : kCases) {
    SCOPED_TRACE(c.name);
    auto created = repo_.Create(ctx_, c.ca);
    ASSERT_FALSE(created.has_value());
    EXPECT_TRUE(created.error().Message().starts_with("insert local CA: ")) << created.error().Message();
    EXPECT_TRUE(created.error().Is(ErrConstraint));
  }
  EXPECT_EQ(t_.Scalar("SELECT COUNT(*) FROM local_cas"), "0");
}

TEST_F(LocalCARepoTest, KeyAndLinkSetters) {
  InsertCertificate("ca-row");
  LocalCA ca = MustCreate("Offline root", "", "");
  ASSERT_TRUE(repo_.SetKey(ctx_, ca.ID, "later-key", true).has_value());
  ASSERT_TRUE(repo_.SetCertificateID(ctx_, ca.ID, "ca-row").has_value());
  auto got = repo_.Get(ctx_, ca.ID).value().value();
  EXPECT_EQ(got.KeyEnc, "later-key");
  EXPECT_TRUE(got.Imported);
  EXPECT_EQ(got.CertificateID, "ca-row");
  ASSERT_TRUE(repo_.SetCertificateID(ctx_, ca.ID, "").has_value());
  EXPECT_EQ(t_.Scalar("SELECT quote(certificate_id) FROM local_cas"), "NULL");
}

TEST_F(LocalCARepoTest, CAAndItsRowJoinOneTransaction) {
  CertificateRepo certs(t_.db(), nullptr, clock_);
  const struct {
    std::string_view name;
    bool commit;
    std::string_view cas, rows;
  } kCases[] = {
      {.name = "committed: CA, row and link", .commit = true, .cas = "1", .rows = "1"},
      {.name = "rolled back: nothing at all", .commit = false, .cas = "0", .rows = "0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    t_.MustExec("DELETE FROM local_cas");
    t_.MustExec("DELETE FROM certificates");
    auto tx = t_.db().Begin(ctx_);
    ASSERT_TRUE(tx.has_value());
    LocalCA ca{.Name = "Root", .KeyType = "ec256", .CertificatePEM = "pem", .KeyEnc = "k"};
    ASSERT_TRUE(repo_.Create(*tx, ca).has_value());
    Certificate row{.CommonName = "Root", .Status = "active", .Source = "internal", .IsCA = true, .LocalCAID = ca.ID};
    ASSERT_TRUE(certs.Create(*tx, row).has_value());
    ASSERT_TRUE(certs.StoreMaterial(*tx, row.ID, Material{.CertificatePEM = "pem"}).has_value());
    ASSERT_TRUE(repo_.SetCertificateID(*tx, ca.ID, row.ID).has_value());
    if (c.commit) {
      ASSERT_TRUE(tx->Commit().has_value());
    } else {
      ASSERT_TRUE(tx->Rollback().has_value());
    }
    EXPECT_EQ(t_.Scalar("SELECT COUNT(*) FROM local_cas"), c.cas);
    EXPECT_EQ(t_.Scalar("SELECT COUNT(*) FROM certificates"), c.rows);
    if (c.commit) {
      EXPECT_EQ(repo_.Get(ctx_, ca.ID).value()->CertificateID, row.ID);
      EXPECT_EQ(certs.GetMaterial(ctx_, row.ID).value().CertificatePEM, "pem");
    }
  }
}

TEST_F(LocalCARepoTest, WritesRefuseATransactionOfAnotherDatabase) {
  testing::TestDB other;
  CertificateRepo certs(t_.db(), nullptr, clock_);
  auto tx = other.db().Begin(other.ctx());
  ASSERT_TRUE(tx.has_value());
  LocalCA ca{.Name = "Root", .CertificatePEM = "pem"};
  Certificate row{.CommonName = "Root"};
  EXPECT_FALSE(repo_.Create(*tx, ca).has_value());
  EXPECT_FALSE(repo_.SetCertificateID(*tx, "x", "y").has_value());
  EXPECT_FALSE(certs.Create(*tx, row).has_value());
  ASSERT_TRUE(tx->Commit().has_value());
  EXPECT_EQ(other.Scalar("SELECT COUNT(*) FROM local_cas"), "0");
}

TEST_F(LocalCARepoTest, InUse) {
  LocalCA root = MustCreate("Root");
  LocalCA lone = MustCreate("Lone");
  LocalCA sub = MustCreate("Sub", root.ID);
  InsertCertificate("leaf", ", local_ca_id, is_ca", ", '" + sub.ID + "', 0");
  InsertCertificate("own-row", ", local_ca_id, is_ca", ", '" + lone.ID + "', 1");
  const struct {
    std::string_view name;
    std::string id;
    bool want;
  } kCases[] = {
      {.name = "has a child CA", .id = root.ID, .want = true},
      {.name = "issued a leaf", .id = sub.ID, .want = true},
      {.name = "only its own CA row names it", .id = lone.ID, .want = false},
      {.name = "unknown", .id = "unknown", .want = false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(repo_.InUse(ctx_, c.id).value(), c.want);
  }
}

TEST_F(LocalCARepoTest, DeleteTakesTheOwnRowItsTasksHistoryAndRegister) {
  InsertCertificate("ca-row", ", is_ca", ", 1");
  InsertCertificate("other");
  t_.MustExec("INSERT INTO deployment_tasks (id, certificate_id, type) VALUES ('t1', 'ca-row', 'truststore');"
              "INSERT INTO cert_history (id, certificate_id, event) VALUES ('h1', 'ca-row', 'issued');");
  LocalCA ca = MustCreate("Root");
  ASSERT_TRUE(repo_.SetCertificateID(ctx_, ca.ID, "ca-row").has_value());
  MustRecord(ca.ID, "1a", "other", "2027-01-01T00:00:00Z");

  ASSERT_TRUE(repo_.Delete(ctx_, ca.ID).has_value());
  EXPECT_EQ(t_.Scalar("SELECT COUNT(*) FROM local_cas"), "0");
  EXPECT_EQ(t_.Column("SELECT id FROM certificates"), (std::vector<std::string>{"other"}));
  EXPECT_EQ(t_.Scalar("SELECT COUNT(*) FROM deployment_tasks"), "0");
  EXPECT_EQ(t_.Scalar("SELECT COUNT(*) FROM cert_history"), "0");
  EXPECT_EQ(t_.Scalar("SELECT COUNT(*) FROM local_ca_issued"), "0");
}

TEST_F(LocalCARepoTest, DeletingAParentChangesNothing) {
  InsertCertificate("root-row", ", is_ca", ", 1");
  LocalCA root = MustCreate("Root");
  ASSERT_TRUE(repo_.SetCertificateID(ctx_, root.ID, "root-row").has_value());
  MustCreate("Sub", root.ID);
  auto deleted = repo_.Delete(ctx_, root.ID);
  ASSERT_FALSE(deleted.has_value());
  EXPECT_TRUE(deleted.error().Message().starts_with("delete local CA: ")) << deleted.error().Message();
  EXPECT_TRUE(deleted.error().Is(ErrConstraint));
  EXPECT_EQ(t_.Scalar("SELECT COUNT(*) FROM local_cas"), "2");
  EXPECT_EQ(t_.Scalar("SELECT certificate_id FROM local_cas WHERE id = '" + root.ID + "'"), "root-row");
  EXPECT_EQ(t_.Column("SELECT id FROM certificates"), (std::vector<std::string>{"root-row"}));
}

TEST_F(LocalCARepoTest, RecordingASerialAgainOnlyMovesItToTheNewRow) {
  LocalCA ca = MustCreate("Root");
  MustRecord(ca.ID, "ff01", "row-a", "2027-01-01T00:00:00Z", "2026-01-01T00:00:00Z");
  ASSERT_EQ(repo_.RevokeCertificate(ctx_, "row-a", 1, RepoTime("2026-02-01T00:00:00Z")).value(), 1);
  MustRecord(ca.ID, "ff01", "row-b", "2030-01-01T00:00:00Z", "2026-02-15T00:00:00Z");

  auto entries = repo_.IssuedFor(ctx_, "row-b").value();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].NotAfter, RepoTime("2027-01-01T00:00:00Z"));
  EXPECT_EQ(entries[0].IssuedAt, RepoTime("2026-01-01T00:00:00Z"));
  EXPECT_EQ(entries[0].RevokedAt, RepoTime("2026-02-01T00:00:00Z"));
  EXPECT_EQ(entries[0].Reason, 1);
  EXPECT_TRUE(repo_.IssuedFor(ctx_, "row-a").value().empty());
}

TEST_F(LocalCARepoTest, RecordIssuedStampsNowWhenNoTimeIsGiven) {
  LocalCA ca = MustCreate("Root");
  ASSERT_TRUE(repo_.RecordIssued(ctx_, {.CAID = ca.ID, .Serial = "1", .CertificateID = "row",
                                        .NotAfter = RepoTime("2027-01-01T00:00:00Z")})
                  .has_value());
  EXPECT_EQ(repo_.IssuedFor(ctx_, "row").value().at(0).IssuedAt, RepoTime("2026-03-01T12:00:00Z"));
}

TEST_F(LocalCARepoTest, RevokeTakesOnlyValidUnrevokedIssues) {
  LocalCA ca = MustCreate("Root");
  const base::Time now = RepoTime("2026-03-01T00:00:00Z");
  MustRecord(ca.ID, "1", "row", "2026-02-01T00:00:00Z");  // expired
  MustRecord(ca.ID, "2", "row", "2026-03-01T00:00:00Z");  // expires exactly now
  MustRecord(ca.ID, "3", "row", "2027-01-01T00:00:00Z");  // revoked below first
  MustRecord(ca.ID, "4", "row", "2027-01-01T00:00:00Z");
  MustRecord(ca.ID, "5", "other", "2027-01-01T00:00:00Z");
  t_.MustExec("UPDATE local_ca_issued SET revoked_at = '2026-02-20T00:00:00Z', reason = 1 WHERE serial = '3'");

  EXPECT_EQ(repo_.RevokeCertificate(ctx_, "row", 5, now).value(), 1);
  EXPECT_EQ(repo_.RevokeCertificate(ctx_, "row", 5, now).value(), 0);
  EXPECT_EQ(t_.Column("SELECT serial || ':' || quote(revoked_at) || ':' || reason FROM local_ca_issued ORDER BY serial"),
            (std::vector<std::string>{"1:NULL:0", "2:NULL:0", "3:'2026-02-20T00:00:00Z':1",
                                      "4:'2026-03-01T00:00:00Z':5", "5:NULL:0"}));
}

TEST_F(LocalCARepoTest, RevokeSupersededSparesTheCurrentSerial) {
  LocalCA ca = MustCreate("Root");
  MustRecord(ca.ID, "a1", "row", "2027-01-01T00:00:00Z");
  MustRecord(ca.ID, "a2", "row", "2027-01-01T00:00:00Z");
  MustRecord(ca.ID, "a3", "row", "2027-01-01T00:00:00Z");
  EXPECT_EQ(repo_.RevokeSuperseded(ctx_, "row", "a3", RepoTime("2026-03-01T00:00:00Z")).value(), 2);
  EXPECT_EQ(t_.Column("SELECT serial || ':' || quote(revoked_at) || ':' || reason FROM local_ca_issued ORDER BY serial"),
            (std::vector<std::string>{"a1:'2026-03-01T00:00:00Z':4", "a2:'2026-03-01T00:00:00Z':4", "a3:NULL:0"}));
}

TEST_F(LocalCARepoTest, RevokedListsValidRevocationsByTimeThenSerialText) {
  LocalCA ca = MustCreate("Root");
  LocalCA other = MustCreate("Other");
  const base::Time at = RepoTime("2026-03-01T00:00:00Z");
  MustRecord(ca.ID, "9", "r", "2027-01-01T00:00:00Z");
  MustRecord(ca.ID, "10", "r", "2027-01-01T00:00:00Z");
  MustRecord(ca.ID, "8", "r2", "2027-01-01T00:00:00Z");
  MustRecord(ca.ID, "7", "r3", "2026-03-01T00:00:00Z");  // expires at the bound
  MustRecord(ca.ID, "6", "r4", "2027-01-01T00:00:00Z");  // never revoked
  MustRecord(other.ID, "5", "r5", "2027-01-01T00:00:00Z");
  ASSERT_EQ(repo_.RevokeCertificate(ctx_, "r2", 0, RepoTime("2026-02-01T00:00:00Z")).value(), 1);
  ASSERT_EQ(repo_.RevokeCertificate(ctx_, "r", 0, RepoTime("2026-02-10T00:00:00Z")).value(), 2);
  ASSERT_EQ(repo_.RevokeCertificate(ctx_, "r3", 0, RepoTime("2026-01-01T00:00:00Z")).value(), 1);
  ASSERT_EQ(repo_.RevokeCertificate(ctx_, "r5", 0, RepoTime("2026-01-01T00:00:00Z")).value(), 1);

  EXPECT_EQ(Serials(repo_.Revoked(ctx_, ca.ID, at).value()), (std::vector<std::string>{"8", "10", "9"}));
  // The list's own read: the same entries in the same order, with what a list holds of them.
  ASSERT_EQ(repo_.RevokeCertificate(ctx_, "r4", 3, RepoTime("2026-02-20T00:00:00Z")).value(), 1);
  std::vector<std::string> listed;
  auto entries = repo_.RevokedEntries(ctx_, ca.ID, at);
  ASSERT_TRUE(entries.has_value()) << entries.error().Message();
  for (const RevokedEntry& e : *entries) {
    listed.push_back(e.Serial + "@" + base::FormatRFC3339(e.RevokedAt) + "/" + std::to_string(e.Reason));
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"8@2026-02-01T00:00:00Z/0", "10@2026-02-10T00:00:00Z/0",
                                              "9@2026-02-10T00:00:00Z/0", "6@2026-02-20T00:00:00Z/3"}));
}

// A signer keeping a CA's entries reads only what was stamped after the
// point it last saw; moving an entry to another certificate row changes no
// list and stamps nothing, a deletion moves its own counter.
TEST_F(LocalCARepoTest, ChangedSinceGivesWhatWasStampedAfterAPoint) {
  LocalCA ca = MustCreate("Root");
  LocalCA other = MustCreate("Other");
  MustRecord(ca.ID, "a1", "row", "2027-01-01T00:00:00Z");
  MustRecord(ca.ID, "a2", "row2", "2027-01-01T00:00:00Z");
  MustRecord(other.ID, "b1", "row", "2027-01-01T00:00:00Z");
  auto serials = [](const RegisterChanges& changes) {
    std::vector<std::string> out;
    for (const auto& e : changes.Entries) out.push_back(e.Serial + ":" + e.RevokedAt + ":" + std::to_string(e.Reason));
    std::sort(out.begin(), out.end());
    return out;
  };
  RegisterChanges all = repo_.ChangedSince(ctx_, ca.ID, -1).value();
  EXPECT_EQ(serials(all), (std::vector<std::string>{"a1::0", "a2::0"}));
  EXPECT_EQ(all.ListNumber, 0);
  std::int64_t seen = 0;
  for (const auto& e : all.Entries) seen = std::max(seen, e.Changed);
  EXPECT_TRUE(repo_.ChangedSince(ctx_, ca.ID, seen).value().Entries.empty());

  MustRecord(ca.ID, "a2", "moved", "2027-01-01T00:00:00Z");  // the upsert of a renewal
  EXPECT_TRUE(repo_.ChangedSince(ctx_, ca.ID, seen).value().Entries.empty());
  ASSERT_EQ(repo_.RevokeCertificate(ctx_, "row", 1, RepoTime("2026-02-01T00:00:00Z")).value(), 2);
  RegisterChanges revoked = repo_.ChangedSince(ctx_, ca.ID, seen).value();
  EXPECT_EQ(serials(revoked), (std::vector<std::string>{"a1:2026-02-01T00:00:00Z:1"}));
  for (const auto& e : revoked.Entries) EXPECT_GT(e.Changed, seen);

  // Entries revoked together carry the stamp their revocation set, above
  // everything read before; a read after them finds nothing new.
  for (const auto& e : revoked.Entries) seen = std::max(seen, e.Changed);
  MustRecord(ca.ID, "a3", "moved", "2027-01-01T00:00:00Z");
  RegisterChanges recorded = repo_.ChangedSince(ctx_, ca.ID, seen).value();
  for (const auto& e : recorded.Entries) seen = std::max(seen, e.Changed);
  std::int64_t count = 0;
  ASSERT_TRUE(repo_
                  .WithTransaction(ctx_,
                                   [&](Tx& tx) -> Result<void> {
                                     QV_ASSIGN_OR_RETURN(count, repo_.RevokeEntries(tx,
                                                                                    std::vector<IssuedCert>{
                                                                                        {.CAID = ca.ID, .Serial = "a2"},
                                                                                        {.CAID = ca.ID, .Serial = "a3"},
                                                                                        {.CAID = ca.ID, .Serial = "a1"}},
                                                                                    kReasonSuperseded,
                                                                                    RepoTime("2026-03-01T00:00:00Z")));
                                     return Ok();
                                   })
                  .has_value());
  EXPECT_EQ(count, 2);  // a1 was revoked before
  RegisterChanges together = repo_.ChangedSince(ctx_, ca.ID, seen).value();
  EXPECT_EQ(serials(together),
            (std::vector<std::string>{"a2:2026-03-01T00:00:00Z:4", "a3:2026-03-01T00:00:00Z:4"}));
  const std::int64_t before_together = seen;
  for (const auto& e : together.Entries) {
    EXPECT_GT(e.Changed, before_together);
    seen = std::max(seen, e.Changed);
  }
  EXPECT_TRUE(repo_.ChangedSince(ctx_, ca.ID, seen).value().Entries.empty());
  // A write after them is stamped above them.
  ASSERT_EQ(repo_.RevokeCertificate(ctx_, "moved", 2, RepoTime("2026-03-02T00:00:00Z")).value(), 0);
  MustRecord(ca.ID, "a4", "row3", "2027-01-01T00:00:00Z");
  EXPECT_EQ(serials(repo_.ChangedSince(ctx_, ca.ID, seen).value()), (std::vector<std::string>{"a4::0"}));

  ASSERT_TRUE(repo_.SaveCRL(ctx_, ca.ID, {.Number = 7, .DER = "der"}).has_value());
  EXPECT_EQ(repo_.ChangedSince(ctx_, ca.ID, seen).value().ListNumber, 7);
  const std::int64_t removed = revoked.Removed;
  t_.MustExec("DELETE FROM local_ca_issued WHERE serial = 'b1'");
  EXPECT_EQ(repo_.ChangedSince(ctx_, ca.ID, seen).value().Removed, removed + 1);

  auto unknown = repo_.ChangedSince(ctx_, "no-such-ca", -1);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().Is(ErrNoRows));
}

TEST_F(LocalCARepoTest, IssuedForNewestFirstThenSerial) {
  LocalCA ca = MustCreate("Root");
  MustRecord(ca.ID, "b", "row", "2027-01-01T00:00:00Z", "2026-01-01T00:00:00Z");
  MustRecord(ca.ID, "c", "row", "2027-01-01T00:00:00Z", "2026-02-01T00:00:00Z");
  MustRecord(ca.ID, "a", "row", "2027-01-01T00:00:00Z", "2026-01-01T00:00:00Z");
  EXPECT_EQ(Serials(repo_.IssuedFor(ctx_, "row").value()), (std::vector<std::string>{"c", "a", "b"}));
}

TEST_F(LocalCARepoTest, ListedUntilCountsEveryValidEntry) {
  LocalCA ca = MustCreate("Root");
  LocalCA expired_only = MustCreate("Old");
  const base::Time at = RepoTime("2026-03-01T00:00:00Z");
  MustRecord(ca.ID, "1", "r1", "2026-06-01T00:00:00Z");
  MustRecord(ca.ID, "2", "r2", "2026-09-01T00:00:00Z");
  MustRecord(expired_only.ID, "3", "r3", "2026-03-01T00:00:00Z");
  ASSERT_EQ(repo_.RevokeCertificate(ctx_, "r2", 0, at).value(), 1);
  EXPECT_EQ(repo_.ListedUntil(ctx_, ca.ID, at).value(), RepoTime("2026-09-01T00:00:00Z"));
  EXPECT_TRUE(base::IsZero(repo_.ListedUntil(ctx_, expired_only.ID, at).value()));
}

TEST_F(LocalCARepoTest, RevocationListState) {
  LocalCA ca = MustCreate("Root");
  auto none = repo_.CRL(ctx_, ca.ID);
  ASSERT_TRUE(none.has_value()) << none.error().Message();
  EXPECT_EQ(none->Number, 0);
  EXPECT_TRUE(none->DER.empty());

  CRL saved{.Number = 7, .DER = std::string("\x30\x82\x00", 3), .ThisUpdate = RepoTime("2026-03-01T00:00:00Z"),
            .NextUpdate = RepoTime("2026-03-08T00:00:00Z")};
  ASSERT_TRUE(repo_.SaveCRL(ctx_, ca.ID, saved).has_value());
  auto got = repo_.CRL(ctx_, ca.ID).value();
  EXPECT_EQ(got.Number, 7);
  EXPECT_EQ(got.DER, saved.DER);
  EXPECT_EQ(got.ThisUpdate, saved.ThisUpdate);
  EXPECT_EQ(got.NextUpdate, saved.NextUpdate);

  auto missing = repo_.CRL(ctx_, "unknown");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrNoRows));
  EXPECT_EQ(missing.error().Message(), "load revocation list: sql: no rows in result set");
}

// A list is stored in parts, and a part equal to the stored one is not
// written again; every list reads back whole, longer or shorter.
TEST_F(LocalCARepoTest, RevocationListsWriteOnlyThePartsThatDiffer) {
  LocalCA ca = MustCreate("Root");
  LocalCA other = MustCreate("Other");
  t_.MustExec("CREATE TABLE part_writes (part INTEGER)");
  t_.MustExec("CREATE TRIGGER part_inserted AFTER INSERT ON local_ca_crl_parts "
              "BEGIN INSERT INTO part_writes VALUES (NEW.part); END");
  t_.MustExec("CREATE TRIGGER part_updated AFTER UPDATE ON local_ca_crl_parts "
              "BEGIN INSERT INTO part_writes VALUES (NEW.part); END");
  auto written = [&] {
    auto parts = t_.Column("SELECT part FROM part_writes ORDER BY part");
    t_.MustExec("DELETE FROM part_writes");
    return parts;
  };
  // Of 10,000 bytes, as a list grows: its head changes, its middle stays.
  std::string der(10000, '\0');
  for (std::size_t i = 0; i < der.size(); i++) der[i] = static_cast<char>(i * 7 % 251);
  ASSERT_TRUE(repo_.SaveCRL(ctx_, other.ID, {.Number = 1, .DER = "other"}).has_value());
  written();
  const struct {
    std::string_view name;
    std::function<void(std::string&)> change;
    std::vector<std::string> want_written;
  } kCases[] = {
      {.name = "first list", .change = [](std::string&) {}, .want_written = {"0", "1", "2", "3"}},
      {.name = "head and end changed", .change = [](std::string& d) { d[0] = 'h'; d[9000] = 'e'; },
       .want_written = {"0", "2"}},
      {.name = "the same again", .change = [](std::string&) {}, .want_written = {}},
      {.name = "longer", .change = [](std::string& d) { d += std::string(3000, 'x'); },
       .want_written = {"3", "4"}},
      {.name = "shorter", .change = [](std::string& d) { d.resize(4000); }, .want_written = {"1"}},
      {.name = "empty", .change = [](std::string& d) { d.clear(); }, .want_written = {}},
  };
  // The same writes whether the engine compares the parts or the caller
  // tells what is stored; told, the equal parts are not even sent to it.
  int part_statements = 0;
  t_.db().TraceForTest([&](std::string_view sql) {
    if (sql.starts_with("INSERT INTO local_ca_crl_parts")) part_statements++;
  });
  std::int64_t number = 0;
  const std::string start = der;
  for (bool told : {false, true}) {
    der = start;
    std::string stored = repo_.CRL(ctx_, ca.ID).value().DER;
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(c.name) + (told ? ", stored list told" : ""));
      c.change(der);
      const CRL next{.Number = ++number, .DER = der};
      part_statements = 0;
      if (told) {
        ASSERT_TRUE(
            repo_.WithTransaction(ctx_, [&](Tx& tx) { return repo_.SaveCRL(tx, ca.ID, next, stored); }).has_value());
      } else {
        ASSERT_TRUE(repo_.SaveCRL(ctx_, ca.ID, next).has_value());
      }
      stored = der;
      const std::size_t parts = (der.size() + 3071) / 3072;  // the store's parts are 3 KiB
      EXPECT_EQ(part_statements, static_cast<int>(told ? c.want_written.size() : parts));
      EXPECT_EQ(written(), c.want_written);
      auto got = repo_.CRL(ctx_, ca.ID).value();
      EXPECT_EQ(got.Number, number);
      EXPECT_EQ(got.DER, der);
      EXPECT_EQ(repo_.CRL(ctx_, other.ID).value().DER, "other");
    }
  }
  t_.db().TraceForTest(nullptr);
  t_.MustExec("DELETE FROM local_cas WHERE id = '" + other.ID + "'");
  EXPECT_EQ(t_.Scalar("SELECT COUNT(*) FROM local_ca_crl_parts WHERE ca_id = '" + other.ID + "'"), "0");
}

}  // namespace
}  // namespace quorvane::store
