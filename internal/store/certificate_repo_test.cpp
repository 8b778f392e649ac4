#include "store/certificate_repo.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/time_testing.h"
#include "base/timefmt.h"
#include "store/history_repo.h"
#include "store/store_testing.h"

namespace quorvane::store {
namespace {

using testing::TestDB;

using base::testing::At;

class CertificateRepoTest : public ::testing::Test {
 protected:
  // A row with the given state, written straight into the table.
  std::string Row(std::string_view status, std::string_view source, bool is_ca = false) {
    Certificate c{.CommonName = "row.example", .Status = std::string(status), .EABHMAC = "hmac",
                  .NotAfter = At("2026-06-01T00:00:00Z"), .LastError = "old error", .RetryCount = 3,
                  .NextAttemptAt = At("2026-02-01T00:00:00Z"), .Source = std::string(source), .IsCA = is_ca};
    EXPECT_TRUE(repo_.Create(ctx_, c).has_value());
    return c.ID;
  }
  Certificate MustGet(std::string_view id) {
    auto got = repo_.Get(ctx_, id);
    EXPECT_TRUE(got.has_value()) << got.error().Message();
    return got.value_or(Certificate{});
  }

  TestDB t_;
  const base::Context& ctx_ = t_.ctx();
  base::FakeClock clock_{At("2026-03-01T12:00:00.250Z")};
  crypto::Cipher cipher_ = testing::TestCipher();
  CertificateRepo repo_{t_.db(), &cipher_, clock_};
};

TEST_F(CertificateRepoTest, CreateFillsInTheDefaults) {
  Certificate c{.CommonName = "a.example"};
  ASSERT_TRUE(repo_.Create(ctx_, c).has_value());
  EXPECT_EQ(c.ID.size(), 32u);
  EXPECT_EQ(c.Status, "pending");
  EXPECT_EQ(c.Source, "acme");
  EXPECT_EQ(c.RenewBeforeDays, 30);
  EXPECT_EQ(c.CreatedAt, clock_.Now());
  auto got = MustGet(c.ID);
  EXPECT_EQ(got.Status, "pending");
  EXPECT_EQ(got.Source, "acme");
  EXPECT_EQ(got.RenewBeforeDays, 30);
  EXPECT_EQ(got.CreatedAt, At("2026-03-01T12:00:00Z"));
  EXPECT_EQ(t_.Scalar("SELECT eab_hmac || '|' || quote(dns_credential_id) || '|' || quote(project_id) || '|' || "
                      "quote(not_after) FROM certificates"),
            "|NULL|NULL|NULL");
}

TEST_F(CertificateRepoTest, RoundTripsEveryField) {
  t_.MustExec(
      "INSERT INTO dns_credentials (id, name, provider, secrets_enc) VALUES ('cred', 'c', 'rfc2136', x'00');"
      "INSERT INTO projects (id, name, created_at) VALUES ('proj', 'p', '2026-01-01T00:00:00Z');");
  Certificate c{.CommonName = "a.example", .SANs = {"b.example", "c.example"}, .Status = "error",
                .KeyType = "rsa4096", .ChallengeType = "dns-01", .CADirURL = "https://ca/dir",
                .AccountEmail = "ops@example.com", .DNSProvider = "rfc2136", .HTTPIface = "10.0.0.1",
                .HTTPPort = "8080", .HTTPWebroot = "/var/www", .HTTPAgentID = "agent-1", .TLSIface = "10.0.0.2",
                .TLSPort = "8443", .DNSCredentialID = "cred", .ProjectID = "proj", .DNSFromProject = true,
                .RenewBeforeDays = 14, .EABKID = "kid", .EABHMAC = "hmac-secret",
                .NotAfter = At("2026-06-01T00:00:00Z"), .LastError = "boom", .RetryCount = 2,
                .NextAttemptAt = At("2026-03-01T13:00:00Z"), .LastRenewedAt = At("2026-01-01T00:00:00Z"),
                .Source = "internal", .IsCA = false, .Issuer = "CN=Local", .LocalCAID = "ca-1",
                .ValidityDays = 90, .Purpose = "tls-server", .RevokeSuperseded = true};
  ASSERT_TRUE(repo_.Create(ctx_, c).has_value());
  EXPECT_EQ(c.EABHMAC, "hmac-secret");  // the caller's record stays plain
  EXPECT_EQ(t_.Scalar("SELECT substr(eab_hmac, 1, 7) FROM certificates"), "enc:v1:");

  Certificate want = c;
  want.CreatedAt = want.UpdatedAt = At("2026-03-01T12:00:00Z");
  auto got = MustGet(c.ID);
  EXPECT_EQ(got.SANs, want.SANs);
  EXPECT_EQ(got.EABHMAC, "hmac-secret");
  EXPECT_EQ(got.NotAfter, want.NotAfter);
  EXPECT_EQ(got.NextAttemptAt, want.NextAttemptAt);
  EXPECT_EQ(got.LastRenewedAt, want.LastRenewedAt);
  EXPECT_EQ(got.CreatedAt, want.CreatedAt);
  EXPECT_EQ(got.UpdatedAt, want.UpdatedAt);
  EXPECT_EQ(std::tie(got.CommonName, got.Status, got.KeyType, got.ChallengeType, got.CADirURL, got.AccountEmail,
                     got.DNSProvider, got.HTTPIface, got.HTTPPort, got.HTTPWebroot, got.HTTPAgentID, got.TLSIface,
                     got.TLSPort, got.DNSCredentialID, got.ProjectID, got.DNSFromProject, got.RenewBeforeDays,
                     got.EABKID, got.LastError, got.RetryCount, got.Source, got.IsCA, got.Issuer, got.LocalCAID,
                     got.ValidityDays, got.Purpose, got.RevokeSuperseded),
            std::tie(want.CommonName, want.Status, want.KeyType, want.ChallengeType, want.CADirURL,
                     want.AccountEmail, want.DNSProvider, want.HTTPIface, want.HTTPPort, want.HTTPWebroot,
                     want.HTTPAgentID, want.TLSIface, want.TLSPort, want.DNSCredentialID, want.ProjectID,
                     want.DNSFromProject, want.RenewBeforeDays, want.EABKID, want.LastError, want.RetryCount,
                     want.Source, want.IsCA, want.Issuer, want.LocalCAID, want.ValidityDays, want.Purpose,
                     want.RevokeSuperseded));
}

TEST_F(CertificateRepoTest, EachShownReadsWhatAListShowsAndNothingElse) {
  t_.MustExec("INSERT INTO projects (id, name, created_at) VALUES ('proj', 'p', '2026-01-01T00:00:00Z')");
  Certificate full{.CommonName = "b.example", .SANs = {"x.example", "y.example"}, .Status = "error",
                   .KeyType = "rsa4096", .ChallengeType = "dns-01", .CADirURL = "https://ca/dir",
                   .AccountEmail = "ops@example.com", .DNSProvider = "rfc2136", .HTTPPort = "8080",
                   .ProjectID = "proj", .RenewBeforeDays = 14, .EABKID = "kid", .EABHMAC = "hmac-secret",
                   .NotAfter = At("2026-06-01T00:00:00Z"), .LastError = "boom",
                   .LastErrorMsg = R"([{"k":"err.internal"}])", .RetryCount = 2, .Source = "internal", .IsCA = true,
                   .Issuer = "CN=Local", .LocalCAID = "ca-1", .ValidityDays = 90};
  Certificate bare{.CommonName = "a.example"};
  ASSERT_TRUE(repo_.Create(ctx_, full).has_value());
  ASSERT_TRUE(repo_.Create(ctx_, bare).has_value());

  std::vector<Certificate> listed, shown;
  ASSERT_TRUE(repo_.Each(ctx_, [&](const Certificate& c) -> Result<void> {
    listed.push_back(c);
    return Ok();
  }).has_value());
  ASSERT_TRUE(repo_.EachShown(ctx_, [&](const Certificate& c) -> Result<void> {
    shown.push_back(c);
    return Ok();
  }).has_value());
  ASSERT_EQ(shown.size(), 2u);
  ASSERT_EQ(listed.size(), 2u);
  for (std::size_t i = 0; i < shown.size(); i++) {
    SCOPED_TRACE(listed[i].CommonName);
    const Certificate& got = shown[i];
    const Certificate& want = listed[i];
    EXPECT_EQ(std::tie(got.ID, got.CommonName, got.SANs, got.Status, got.ChallengeType, got.CADirURL, got.DNSProvider,
                       got.ProjectID, got.NotAfter, got.LastError, got.LastErrorMsg, got.Source, got.IsCA,
                       got.LocalCAID, got.CreatedAt),
              std::tie(want.ID, want.CommonName, want.SANs, want.Status, want.ChallengeType, want.CADirURL,
                       want.DNSProvider, want.ProjectID, want.NotAfter, want.LastError, want.LastErrorMsg, want.Source,
                       want.IsCA, want.LocalCAID, want.CreatedAt));
    // What the list does not show is not read, secrets least of all.
    const Certificate none;
    EXPECT_EQ(std::tie(got.KeyType, got.AccountEmail, got.HTTPPort, got.EABKID, got.EABHMAC, got.Issuer,
                       got.RetryCount, got.ValidityDays),
              std::tie(none.KeyType, none.AccountEmail, none.HTTPPort, none.EABKID, none.EABHMAC, none.Issuer,
                       none.RetryCount, none.ValidityDays));
  }
  EXPECT_EQ(shown[1].SANs, full.SANs);
  EXPECT_TRUE(shown[1].IsCA);
}

TEST_F(CertificateRepoTest, ListNamesReadsTheNamesInListOrderAndNothingElse) {
  Certificate full{.CommonName = "b.example", .SANs = {"x.example", "y.example"}, .Status = "error",
                   .KeyType = "rsa4096", .ChallengeType = "dns-01", .CADirURL = "https://ca/dir",
                   .EABKID = "kid", .EABHMAC = "hmac-secret", .LastError = "boom", .Source = "internal"};
  Certificate bare{.CommonName = "a.example", .HTTPWebroot = "/var/www/a", .IsCA = true};
  Certificate last{.CommonName = "c.example", .SANs = {"*.c.example"}};
  for (Certificate* c : {&full, &bare, &last}) ASSERT_TRUE(repo_.Create(ctx_, *c).has_value());

  const auto listed = repo_.List(ctx_).value();
  const auto names = repo_.ListNames(ctx_).value();
  ASSERT_EQ(names.size(), listed.size());
  for (std::size_t i = 0; i < names.size(); i++) {
    SCOPED_TRACE(listed[i].CommonName);
    const Certificate& got = names[i];
    EXPECT_EQ(std::tie(got.ID, got.CommonName, got.SANs, got.IsCA, got.HTTPWebroot),
              std::tie(listed[i].ID, listed[i].CommonName, listed[i].SANs, listed[i].IsCA, listed[i].HTTPWebroot));
    // Nothing else is read, secrets least of all.
    const Certificate none;
    EXPECT_EQ(std::tie(got.Status, got.KeyType, got.ChallengeType, got.CADirURL, got.EABKID, got.EABHMAC,
                       got.LastError, got.Source, got.CreatedAt),
              std::tie(none.Status, none.KeyType, none.ChallengeType, none.CADirURL, none.EABKID, none.EABHMAC,
                       none.LastError, none.Source, none.CreatedAt));
  }
  EXPECT_EQ(names[1].SANs, full.SANs);
}

TEST_F(CertificateRepoTest, StatusTransitions) {
  using Op = std::function<Result<bool>(CertificateRepo&, const std::string&)>;
  auto flagless = [](auto fn) -> Op {
    return [fn](CertificateRepo& r, const std::string& id) -> Result<bool> {
      QV_RETURN_IF_ERROR(fn(r, id));
      return true;
    };
  };
  const base::Context& ctx = ctx_;
  const Imported replacement{.CommonName = "new.example", .NotAfter = At("2027-01-01T00:00:00Z")};
  const Op kMarkRenewed = flagless([&](CertificateRepo& r, const std::string& id) {
    return r.MarkRenewed(ctx, id, At("2026-09-01T00:00:00Z"));
  });
  const Op kMarkRenewedStale = flagless([&](CertificateRepo& r, const std::string& id) {
    return r.MarkRenewedStale(ctx, id, At("2026-09-01T00:00:00Z"));
  });
  const Op kMarkFailed = flagless([&](CertificateRepo& r, const std::string& id) {
    return r.MarkFailed(ctx, id, "order failed", 4, At("2026-03-01T13:00:00Z"));
  });
  const Op kMarkRevoked = flagless([&](CertificateRepo& r, const std::string& id) { return r.MarkRevoked(ctx, id); });
  const Op kRequestRenew = [&](CertificateRepo& r, const std::string& id) { return r.RequestRenew(ctx, id); };
  const Op kReplaceImported = [&](CertificateRepo& r, const std::string& id) {
    return r.ReplaceImported(ctx, id, replacement);
  };
  auto update = [&](bool reissue) -> Op {
    return [&, reissue](CertificateRepo& r, const std::string& id) {
      Certificate c{.ID = id, .CommonName = "row.example"};
      return r.Update(ctx, c, reissue);
    };
  };

  const struct {
    std::string_view name, status, source;
    bool is_ca;
    Op op;
    bool changed;
    std::string_view want;
  } kCases[] = {
      {.name = "renewed", .status = "error", .source = "acme", .op = kMarkRenewed, .changed = true, .want = "active"},
      {.name = "renewed while edited", .status = "active", .source = "acme", .op = kMarkRenewedStale, .changed = true,
       .want = "pending"},
      {.name = "failed", .status = "active", .source = "acme", .op = kMarkFailed, .changed = true, .want = "error"},
      {.name = "revoked", .status = "active", .source = "internal", .op = kMarkRevoked, .changed = true,
       .want = "revoked"},
      {.name = "renew requested", .status = "active", .source = "acme", .op = kRequestRenew, .changed = true,
       .want = "pending"},
      {.name = "renew of a revoked row", .status = "revoked", .source = "acme", .op = kRequestRenew, .changed = true,
       .want = "pending"},
      {.name = "renew of a local CA leaf", .status = "error", .source = "internal", .op = kRequestRenew,
       .changed = true, .want = "pending"},
      {.name = "renew of a CA's own row", .status = "active", .source = "internal", .is_ca = true,
       .op = kRequestRenew, .changed = false, .want = "active"},
      {.name = "renew of an import", .status = "active", .source = "imported", .op = kRequestRenew, .changed = false,
       .want = "active"},
      {.name = "edit of an active row", .status = "active", .source = "acme", .op = update(false), .changed = true,
       .want = "active"},
      {.name = "edit that changes the issuance", .status = "active", .source = "acme", .op = update(true),
       .changed = true, .want = "pending"},
      {.name = "edit of a failed row", .status = "error", .source = "acme", .op = update(false), .changed = true,
       .want = "pending"},
      {.name = "edit of a revoked row", .status = "revoked", .source = "acme", .op = update(false), .changed = true,
       .want = "pending"},
      {.name = "edit of an import", .status = "active", .source = "imported", .op = update(true), .changed = false,
       .want = "active"},
      {.name = "replacement of an import", .status = "error", .source = "imported", .op = kReplaceImported,
       .changed = true, .want = "active"},
      {.name = "replacement of a taken-over import", .status = "active", .source = "internal",
       .op = kReplaceImported, .changed = false, .want = "active"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string id = Row(c.status, c.source, c.is_ca);
    clock_.Advance(std::chrono::minutes(1));
    auto changed = c.op(repo_, id);
    ASSERT_TRUE(changed.has_value()) << changed.error().Message();
    EXPECT_EQ(*changed, c.changed);
    auto got = MustGet(id);
    EXPECT_EQ(got.Status, c.want);
    if (!c.changed) {
      EXPECT_EQ(got.LastError, "old error");
      EXPECT_EQ(got.UpdatedAt, got.CreatedAt);
    }
  }
}

TEST_F(CertificateRepoTest, RenewalOutcomesResetOrRecordTheRetryState) {
  std::string id = Row("error", "acme");
  clock_.Advance(std::chrono::hours(1));
  ASSERT_TRUE(repo_.MarkRenewed(ctx_, id, At("2026-09-01T00:00:00Z")).has_value());
  auto got = MustGet(id);
  EXPECT_EQ(got.NotAfter, At("2026-09-01T00:00:00Z"));
  EXPECT_EQ(got.LastRenewedAt, At("2026-03-01T13:00:00Z"));
  EXPECT_EQ(got.LastError, "");
  EXPECT_EQ(got.RetryCount, 0);
  EXPECT_EQ(got.NextAttemptAt, base::Time{});

  ASSERT_TRUE(repo_.SetLastErrorMsg(ctx_, id, "[{\"k\":\"x\"}]").has_value());
  ASSERT_TRUE(repo_.MarkFailed(ctx_, id, "rate limited", 5, At("2026-03-02T00:00:00Z")).has_value());
  got = MustGet(id);
  EXPECT_EQ(got.LastError, "rate limited");
  EXPECT_EQ(got.LastErrorMsg, "");
  EXPECT_EQ(got.RetryCount, 5);
  EXPECT_EQ(got.NextAttemptAt, At("2026-03-02T00:00:00Z"));
  EXPECT_EQ(got.NotAfter, At("2026-09-01T00:00:00Z"));

  ASSERT_TRUE(repo_.MarkRenewed(ctx_, id, base::Time{}).has_value());
  EXPECT_EQ(t_.Scalar("SELECT quote(not_after) FROM certificates WHERE id = '" + id + "'"), "NULL");

  ASSERT_TRUE(repo_.RequestRenew(ctx_, id).has_value());
  EXPECT_EQ(MustGet(id).NotAfter, base::Time{});
}

TEST_F(CertificateRepoTest, RecordRenewedJudgesTheDefinitionAndWritesTheRecordsWithTheRow) {
  HistoryRepo history(t_.db(), clock_);
  TestDB other;
  HistoryRepo elsewhere(other.db(), clock_);
  const struct {
    std::string_view name;
    // Applied to the row after the order read it; empty: left as it was.
    std::function<void(Certificate&)> edit;
    bool deleted = false;
    // The history written with the outcome; elsewhere's fails.
    const HistoryRepo* records = nullptr;
    bool also_fails = false;
    bool stale = false;
  } kCases[] = {
      {.name = "unchanged", .records = &history},
      {.name = "other names", .edit = [](Certificate& c) { c.SANs = {"other.example"}; }, .records = &history,
       .stale = true},
      {.name = "other key type", .edit = [](Certificate& c) { c.KeyType = "rsa2048"; }, .stale = true},
      {.name = "other CA", .edit = [](Certificate& c) { c.CADirURL = "https://ca.example/dir"; }, .stale = true},
      {.name = "challenge only", .edit = [](Certificate& c) { c.ChallengeType = "dns-01"; }},
      {.name = "records fail", .also_fails = true},
      {.name = "records of another database", .records = &elsewhere, .also_fails = true},
      {.name = "row deleted", .deleted = true},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    std::string id = Row("error", "acme");
    Certificate ordered = MustGet(id);
    if (k.edit) {
      Certificate changed = ordered;
      k.edit(changed);
      ASSERT_TRUE(repo_.Update(ctx_, changed, !changed.SameIssuance(ordered)).has_value());
    }
    if (k.deleted) {
      ASSERT_TRUE(repo_.Delete(ctx_, id).has_value());
    }
    Certificate before = k.deleted ? Certificate{} : MustGet(id);
    auto got = repo_.RecordRenewed(ctx_, ordered, At("2026-09-01T00:00:00Z"), [&](Tx& tx) -> Result<void> {
      if (k.records) QV_RETURN_IF_ERROR(k.records->Add(tx, {.CertificateID = id, .Event = "renewed"}));
      if (k.also_fails && !k.records) return Error("records refused");
      return Ok();
    });
    ASSERT_EQ(got.has_value(), !k.also_fails) << (got ? "" : got.error().Message());
    std::string events = t_.Scalar("SELECT count(*) FROM cert_history WHERE certificate_id = '" + id + "'");
    if (k.deleted) {
      EXPECT_FALSE(got->has_value());
      continue;
    }
    Certificate row = MustGet(id);
    if (k.also_fails) {
      // Nothing of the outcome is kept.
      EXPECT_EQ(row.Status, before.Status);
      EXPECT_EQ(row.RetryCount, before.RetryCount);
      EXPECT_EQ(row.NotAfter, before.NotAfter);
      EXPECT_EQ(events, "0");
      continue;
    }
    EXPECT_EQ(row.Status, k.stale ? "pending" : "active");
    EXPECT_EQ(row.NotAfter, At("2026-09-01T00:00:00Z"));
    EXPECT_EQ(row.RetryCount, 0);
    EXPECT_EQ(events, k.records == &history ? "1" : "0");
    ASSERT_EQ(got->has_value(), k.stale);
    if (k.stale) {
      EXPECT_EQ((*got)->Domains(), before.Domains());
      EXPECT_EQ((*got)->KeyType, before.KeyType);
      EXPECT_EQ((*got)->CADirURL, before.CADirURL);
    }
  }
  EXPECT_EQ(other.Scalar("SELECT count(*) FROM cert_history"), "0");
}

TEST_F(CertificateRepoTest, RecordFailedWritesTheRetryStateWithTheRecordsOrNothing) {
  HistoryRepo history(t_.db(), clock_);
  for (bool also_fails : {false, true}) {
    SCOPED_TRACE(also_fails ? "records fail" : "recorded");
    std::string id = Row("active", "acme");
    ASSERT_TRUE(repo_.SetLastErrorMsg(ctx_, id, "[{\"k\":\"old\"}]").has_value());
    Certificate before = MustGet(id);
    auto got = repo_.RecordFailed(ctx_, id, "rate limited", "[{\"k\":\"new\"}]", 4, At("2026-03-02T00:00:00Z"),
                                  [&](Tx& tx) -> Result<void> {
                                    QV_RETURN_IF_ERROR(history.Add(tx, {.CertificateID = id, .Event = "renew_failed"}));
                                    if (also_fails) return Error("records refused");
                                    return Ok();
                                  });
    EXPECT_EQ(got.has_value(), !also_fails);
    Certificate row = MustGet(id);
    std::string events = t_.Scalar("SELECT count(*) FROM cert_history WHERE certificate_id = '" + id + "'");
    if (also_fails) {
      EXPECT_EQ(row.Status, before.Status);
      EXPECT_EQ(row.LastError, before.LastError);
      EXPECT_EQ(row.LastErrorMsg, before.LastErrorMsg);
      EXPECT_EQ(row.RetryCount, before.RetryCount);
      EXPECT_EQ(events, "0");
      continue;
    }
    EXPECT_EQ(row.Status, "error");
    EXPECT_EQ(row.LastError, "rate limited");
    EXPECT_EQ(row.LastErrorMsg, "[{\"k\":\"new\"}]");
    EXPECT_EQ(row.RetryCount, 4);
    EXPECT_EQ(row.NextAttemptAt, At("2026-03-02T00:00:00Z"));
    EXPECT_EQ(row.NotAfter, before.NotAfter);
    EXPECT_EQ(events, "1");
  }
}

TEST_F(CertificateRepoTest, UpdateKeepsWhatTheEditLeavesEmpty) {
  std::string id = Row("active", "acme");
  t_.MustExec("UPDATE certificates SET key_type = 'rsa2048', renew_before_days = 7 WHERE id = '" + id + "'");
  Certificate edit{.ID = id, .CommonName = "edited.example", .SANs = {"x.example"}, .KeyType = "",
                   .ChallengeType = "dns-01", .EABHMAC = ""};
  ASSERT_TRUE(repo_.Update(ctx_, edit, false).value());
  auto got = MustGet(id);
  EXPECT_EQ(got.CommonName, "edited.example");
  EXPECT_EQ(got.ChallengeType, "dns-01");
  EXPECT_EQ(got.KeyType, "rsa2048");
  EXPECT_EQ(got.EABHMAC, "hmac");
  EXPECT_EQ(got.RenewBeforeDays, 7);
  EXPECT_EQ(got.NotAfter, At("2026-06-01T00:00:00Z"));
  EXPECT_EQ(got.RetryCount, 0);
  EXPECT_EQ(got.NextAttemptAt, base::Time{});
  EXPECT_EQ(got.LastError, "");

  edit.KeyType = "ec384";
  edit.EABHMAC = "new-hmac";
  ASSERT_TRUE(repo_.Update(ctx_, edit, true).value());
  got = MustGet(id);
  EXPECT_EQ(got.KeyType, "ec384");
  EXPECT_EQ(got.EABHMAC, "new-hmac");
  EXPECT_EQ(t_.Scalar("SELECT substr(eab_hmac, 1, 7) FROM certificates"), "enc:v1:");

  Certificate missing{.ID = "nope", .CommonName = "x"};
  EXPECT_FALSE(repo_.Update(ctx_, missing, true).value());
}

TEST_F(CertificateRepoTest, SetProjectCopiesDNSSettingsOnlyWhenFollowing) {
  t_.MustExec(
      "INSERT INTO dns_credentials (id, name, provider, secrets_enc) VALUES ('cred', 'c', 'pdns', x'00');"
      "INSERT INTO projects (id, name, created_at) VALUES ('proj', 'p', '2026-01-01T00:00:00Z');");
  std::string id = Row("active", "acme");
  ASSERT_TRUE(repo_.SetProject(ctx_, id, "proj", false, "pdns", "cred").value());
  auto got = MustGet(id);
  EXPECT_EQ(std::tie(got.ProjectID, got.DNSFromProject, got.DNSProvider, got.DNSCredentialID),
            std::make_tuple(std::string("proj"), false, std::string(""), std::string("")));
  ASSERT_TRUE(repo_.SetProject(ctx_, id, "proj", true, "pdns", "cred").value());
  got = MustGet(id);
  EXPECT_EQ(std::tie(got.DNSFromProject, got.DNSProvider, got.DNSCredentialID),
            std::make_tuple(true, std::string("pdns"), std::string("cred")));
  EXPECT_EQ(got.Status, "active");
  ASSERT_TRUE(repo_.SetProject(ctx_, id, "", false, "", "").value());
  EXPECT_EQ(t_.Scalar("SELECT quote(project_id) FROM certificates"), "NULL");
}

TEST_F(CertificateRepoTest, MissingRowsAreErrorsOnlyForGet) {
  auto got = repo_.Get(ctx_, "nope");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(ErrNoRows));
  EXPECT_EQ(got.error().Message(), "scan certificate: sql: no rows in result set");
  auto material = repo_.GetMaterial(ctx_, "nope");
  ASSERT_FALSE(material.has_value());
  EXPECT_TRUE(material.error().Is(ErrNoRows));
  EXPECT_EQ(material.error().Message(), "get material: sql: no rows in result set");
  EXPECT_TRUE(repo_.StoreMaterial(ctx_, "nope", Material{.CertificatePEM = "pem"}).has_value());
  EXPECT_FALSE(repo_.Delete(ctx_, "nope").value());
  EXPECT_FALSE(repo_.RequestRenew(ctx_, "nope").value());
}

TEST_F(CertificateRepoTest, MaterialIsReadAndWrittenApart) {
  std::string id = Row("active", "acme");
  EXPECT_EQ(repo_.GetMaterial(ctx_, id).value().CertificatePEM, "");
  Material m{.CertificatePEM = "leaf+chain", .ChainPEM = "chain", .PrivateKeyEnc = std::string("\x00\x01\xff", 3)};
  ASSERT_TRUE(repo_.StoreMaterial(ctx_, id, m).has_value());
  auto got = repo_.GetMaterial(ctx_, id).value();
  EXPECT_EQ(got.CertificatePEM, m.CertificatePEM);
  EXPECT_EQ(got.ChainPEM, m.ChainPEM);
  EXPECT_EQ(got.PrivateKeyEnc, m.PrivateKeyEnc);
  EXPECT_EQ(t_.Scalar("SELECT typeof(private_key_enc) FROM certificates"), "blob");
  EXPECT_TRUE(repo_.Delete(ctx_, id).value());
}

TEST_F(CertificateRepoTest, CreateImported) {
  const Imported file{.CommonName = "imp.example", .SANs = {"alt.example"}, .NotAfter = At("2027-01-01T00:00:00Z"),
                      .KeyType = "rsa2048", .Issuer = "CN=Other CA",
                      .Material = {.CertificatePEM = "leaf", .ChainPEM = "chain", .PrivateKeyEnc = "key"}};
  const struct {
    std::string_view name, local_ca, want_source, want_key_type;
    bool takeover;
    std::int64_t want_days;
  } kCases[] = {
      {.name = "plain import", .local_ca = "", .want_source = "imported", .want_key_type = "rsa2048",
       .takeover = false, .want_days = 30},
      {.name = "takeover without a local CA is ignored", .local_ca = "", .want_source = "imported",
       .want_key_type = "rsa2048", .takeover = true, .want_days = 30},
      {.name = "taken over by the local CA", .local_ca = "ca-1", .want_source = "internal", .want_key_type = "ec384",
       .takeover = true, .want_days = 20},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Imported in = file;
    in.LocalCAID = c.local_ca;
    if (c.takeover) in.Renew = Takeover{.Purpose = "tls-server", .ValidityDays = 90, .KeyType = "ec384", .RenewBeforeDays = 20};
    auto created = repo_.CreateImported(ctx_, in, "");
    ASSERT_TRUE(created.has_value()) << created.error().Message();
    auto got = MustGet(created->ID);
    EXPECT_EQ(got.Status, "active");
    EXPECT_EQ(got.Source, c.want_source);
    EXPECT_EQ(got.KeyType, c.want_key_type);
    EXPECT_EQ(got.RenewBeforeDays, c.want_days);
    EXPECT_EQ(got.LastRenewedAt, At("2026-03-01T12:00:00Z"));
    EXPECT_EQ(repo_.GetMaterial(ctx_, created->ID).value().PrivateKeyEnc, "key");
  }
}

TEST_F(CertificateRepoTest, CreateImportedLeavesNoRowWhenTheMaterialFails) {
  t_.MustExec(
      "CREATE TRIGGER refuse_material BEFORE UPDATE OF certificate_pem ON certificates "
      "BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
  auto got = repo_.CreateImported(ctx_, Imported{.CommonName = "imp.example", .Material = {.CertificatePEM = "x"}}, "");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "store material: disk full");
  EXPECT_EQ(t_.Scalar("SELECT COUNT(*) FROM certificates"), "0");
}

TEST_F(CertificateRepoTest, ReplaceAndLinkTouchOnlyImports) {
  std::string imported = Row("error", "imported");
  std::string acme = Row("active", "acme");
  clock_.Advance(std::chrono::hours(2));
  Imported repl{.CommonName = "new.example", .SANs = {"n2.example"}, .NotAfter = base::Time{}, .KeyType = "ec384",
                .IsCA = true, .Issuer = "CN=New", .Material = {.CertificatePEM = "p", .ChainPEM = "c", .PrivateKeyEnc = "k"},
                .LocalCAID = "ca-9"};
  ASSERT_TRUE(repo_.ReplaceImported(ctx_, imported, repl).value());
  auto got = MustGet(imported);
  EXPECT_EQ(std::tie(got.CommonName, got.KeyType, got.IsCA, got.Issuer, got.LocalCAID, got.LastError),
            std::make_tuple(std::string("new.example"), std::string("ec384"), true, std::string("CN=New"),
                            std::string("ca-9"), std::string("")));
  EXPECT_EQ(got.NotAfter, base::Time{});
  EXPECT_EQ(got.LastRenewedAt, At("2026-03-01T14:00:00Z"));
  EXPECT_EQ(repo_.GetMaterial(ctx_, imported).value().ChainPEM, "c");
  EXPECT_FALSE(repo_.ReplaceImported(ctx_, acme, repl).value());

  ASSERT_TRUE(repo_.LinkLocalCA(ctx_, imported, "ca-2").has_value());
  ASSERT_TRUE(repo_.LinkLocalCA(ctx_, acme, "ca-2").has_value());
  EXPECT_EQ(MustGet(imported).LocalCAID, "ca-2");
  EXPECT_EQ(MustGet(acme).LocalCAID, "");
}

TEST_F(CertificateRepoTest, ListsSelectAndOrderTheirRows) {
  auto make = [&](std::string cn, std::string status, std::string source, bool is_ca, base::Time not_after) {
    Certificate c{.CommonName = std::move(cn), .Status = std::move(status), .NotAfter = not_after,
                  .Source = std::move(source), .IsCA = is_ca};
    EXPECT_TRUE(repo_.Create(ctx_, c).has_value());
  };
  const base::Time bound = At("2026-04-01T00:00:00Z");
  make("e.example", "active", "acme", false, bound);
  make("b.example", "active", "acme", false, At("2026-03-15T00:00:00Z"));
  make("d.example", "active", "acme", false, At("2026-04-01T00:00:01Z"));
  make("a.example", "error", "internal", false, At("2026-03-10T00:00:00Z"));
  make("c.example", "pending", "acme", false, base::Time{});
  make("f.example", "active", "imported", false, At("2026-03-05T00:00:00Z"));
  make("g.example", "active", "internal", true, At("2026-03-20T00:00:00Z"));
  make("h.example", "revoked", "acme", false, At("2026-03-21T00:00:00Z"));

  auto names = [](const std::vector<Certificate>& list) {
    std::vector<std::string> out;
    for (const auto& c : list) out.push_back(c.CommonName);
    return out;
  };
  using CommonNames = std::vector<std::string>;
  EXPECT_EQ(names(repo_.List(ctx_).value()),
            (CommonNames{"a.example", "b.example", "c.example", "d.example", "e.example", "f.example", "g.example",
                   "h.example"}));
  auto renewable = names(repo_.ListRenewable(ctx_).value());
  std::sort(renewable.begin(), renewable.end());
  EXPECT_EQ(renewable, (CommonNames{"a.example", "b.example", "c.example", "d.example", "e.example"}));
  EXPECT_EQ(names(repo_.ListExpiringBefore(ctx_, bound).value()),
            (CommonNames{"f.example", "b.example", "g.example", "e.example"}));
}

// The kept renewal time goes with any change of what it was worked out from,
// and neither keeping nor dropping it counts as a change readers must see.
TEST_F(CertificateRepoTest, RenewalTimeIsKeptUntilItsInputsChange) {
  const base::Time at = At("2026-05-01T00:00:00Z");
  auto renew_at = [&](const std::string& id) {
    return t_.Scalar("SELECT quote(renew_at) FROM certificates WHERE id = '" + id + "'");
  };
  auto keep = [&](std::vector<Certificate> rows) {
    for (auto& c : rows) c.RenewAt = at;
    ASSERT_TRUE(repo_.KeepRenewAt(ctx_, rows).has_value());
  };
  const std::string kept_ns = std::to_string(base::ToUnix(at)) + "000000000";
  const struct {
    std::string_view name, change;  // empty: MarkRenewed
  } kCases[] = {
      {.name = "renewed", .change = ""},
      {.name = "lead changed", .change = "renew_before_days = 10"},
      {.name = "last renewal changed", .change = "last_renewed_at = '2026-02-01T00:00:00Z'"},
      {.name = "expiry cleared", .change = "not_after = NULL"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    t_.MustExec("DELETE FROM certificates");
    std::string id = Row("active", "acme");
    auto unknown = repo_.ListRenewAtUnknown(ctx_).value();
    ASSERT_EQ(unknown.size(), 1u);
    EXPECT_EQ(unknown[0].NotAfter, At("2026-06-01T00:00:00Z"));
    auto before = repo_.ChangeCount(ctx_).value();
    keep(unknown);
    EXPECT_EQ(renew_at(id), kept_ns);
    EXPECT_EQ(repo_.ChangeCount(ctx_).value(), before);
    EXPECT_TRUE(repo_.ListRenewAtUnknown(ctx_).value().empty());
    auto listed = repo_.ListRenewable(ctx_, At("2026-05-01T00:00:00Z")).value();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].RenewAt, at);
    EXPECT_TRUE(repo_.ListRenewable(ctx_, At("2026-04-30T23:59:59Z")).value().empty());

    if (c.change.empty()) {
      ASSERT_TRUE(repo_.MarkRenewed(ctx_, id, At("2026-09-01T00:00:00Z")).has_value());
    } else {
      t_.MustExec("UPDATE certificates SET " + std::string(c.change) + " WHERE id = '" + id + "'");
    }
    EXPECT_EQ(renew_at(id), "NULL");
    EXPECT_EQ(repo_.ChangeCount(ctx_).value(), before + 1);
  }
}

// The pass's read hands out what the rule needs and nothing else; a visit
// that fails ends it there.
TEST_F(CertificateRepoTest, EachRenewableHandsOutTheRuleFieldsAndStopsAtAFailingVisit) {
  const base::Time now = At("2026-03-01T12:00:00Z");
  std::string failed = Row("error", "acme");
  std::string kept = Row("active", "acme");
  std::string unknown = Row("active", "acme");
  Row("revoked", "acme");
  Certificate k = MustGet(kept);
  k.RenewAt = At("2026-03-01T00:00:00Z");
  ASSERT_TRUE(repo_.KeepRenewAt(ctx_, {k}).has_value());
  // Inside its window: the engine keeps it for the rule to judge by its dates.
  t_.MustExec("UPDATE certificates SET next_attempt_at = NULL, not_after = '2026-03-20T00:00:00Z' WHERE id = '" +
              unknown + "'");

  std::map<std::string, RenewalCandidate> read;
  ASSERT_TRUE(repo_.EachRenewable(ctx_, now, [&](const RenewalCandidate& c) -> Result<void> {
                     EXPECT_TRUE(c.Status == "error" || c.Status == "active") << c.Status;
                     RenewalCandidate times = c;
                     times.ID = times.Status = {};  // the views end with the visit
                     read.emplace(std::string(c.ID), times);
                     return Ok();
                   }).has_value());
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[failed].NextAttemptAt, At("2026-02-01T00:00:00Z"));
  EXPECT_TRUE(base::IsZero(read[failed].NotAfter));  // judged by its delay alone
  EXPECT_EQ(read[kept].RenewAt, At("2026-03-01T00:00:00Z"));
  EXPECT_TRUE(base::IsZero(read[kept].NotAfter));
  EXPECT_EQ(read[unknown].NotAfter, At("2026-03-20T00:00:00Z"));
  EXPECT_EQ(read[unknown].RenewBeforeDays, 30);
  EXPECT_TRUE(base::IsZero(read[unknown].RenewAt));

  int visits = 0;
  auto stopped = repo_.EachRenewable(ctx_, now, [&](const RenewalCandidate&) -> Result<void> {
    visits++;
    return Error("visit failed");
  });
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().Message(), "visit failed");
  EXPECT_EQ(visits, 1);
}

TEST_F(CertificateRepoTest, RenewalTimeOfARowChangedSinceItWasReadIsNotKept) {
  std::string id = Row("active", "acme");
  std::string other = Row("active", "acme");
  auto unknown = repo_.ListRenewAtUnknown(ctx_).value();
  ASSERT_EQ(unknown.size(), 2u);
  t_.MustExec("UPDATE certificates SET not_after = '2026-07-01T00:00:00Z' WHERE id = '" + id + "'");
  for (auto& c : unknown) c.RenewAt = At("2026-05-01T00:00:00Z");
  ASSERT_TRUE(repo_.KeepRenewAt(ctx_, unknown).has_value());
  EXPECT_EQ(t_.Scalar("SELECT quote(renew_at) FROM certificates WHERE id = '" + id + "'"), "NULL");
  EXPECT_NE(t_.Scalar("SELECT quote(renew_at) FROM certificates WHERE id = '" + other + "'"), "NULL");
}

TEST_F(CertificateRepoTest, CountsEveryRowAndThoseInError) {
  EXPECT_EQ(repo_.Counts(ctx_).value().Total, 0);
  for (std::string_view status : {"active", "error", "error", "pending", "Error"}) Row(status, "acme");
  Row("active", "internal", /*is_ca=*/true);
  auto counts = repo_.Counts(ctx_).value();
  EXPECT_EQ(counts.Total, 6);
  // Exactly "error": another spelling is another status.
  EXPECT_EQ(counts.Errored, 2);
  EXPECT_EQ(repo_.CountByStatus(ctx_).value(),
            (std::map<std::string, std::int64_t, std::less<>>{{"Error", 1}, {"active", 2}, {"error", 2}, {"pending", 1}}));
}

TEST_F(CertificateRepoTest, CommonNamesByID) {
  EXPECT_TRUE(repo_.CommonNames(ctx_).value().empty());
  std::string a = Row("active", "acme");
  std::string b = Row("error", "internal", /*is_ca=*/true);
  auto cn = [&](const std::string& id) { return t_.Scalar("SELECT common_name FROM certificates WHERE id = '" + id + "'"); };
  EXPECT_EQ(repo_.CommonNames(ctx_).value(), (std::map<std::string, std::string>{{a, cn(a)}, {b, cn(b)}}));
}

TEST_F(CertificateRepoTest, UnreadableSecretFailsTheWholeRead) {
  std::string id = Row("active", "acme");
  const CertificateRepo no_sealer(t_.db(), nullptr, clock_);
  auto other_key = testing::TestCipher('o');
  const CertificateRepo wrong_key(t_.db(), &other_key, clock_);
  const struct {
    std::string_view name;
    const CertificateRepo* repo;
    std::string want;
  } kCases[] = {
      {.name = "no master key", .repo = &no_sealer,
       .want = "certificate " + id + ": eab_hmac: value is encrypted but no master key is available"},
      {.name = "wrong master key", .repo = &wrong_key,
       .want = "certificate " + id + ": eab_hmac: unseal: decrypt: message authentication failed"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto list = c.repo->List(ctx_);
    ASSERT_FALSE(list.has_value());
    EXPECT_EQ(list.error().Message(), c.want);
    EXPECT_EQ(c.repo->Get(ctx_, id).error().Message(), c.want);
  }
  // A tampered value is refused too, and reading changes nothing.
  auto stored = t_.Scalar("SELECT eab_hmac FROM certificates");
  std::string tampered = stored;
  tampered[stored.size() - 3] = tampered[stored.size() - 3] == 'A' ? 'B' : 'A';
  t_.MustExec("UPDATE certificates SET eab_hmac = '" + tampered + "'");
  EXPECT_FALSE(repo_.Get(ctx_, id).has_value());
  EXPECT_EQ(t_.Scalar("SELECT eab_hmac FROM certificates"), tampered);
}

TEST_F(CertificateRepoTest, VisitsAndCountsByProject) {
  t_.MustExec("INSERT INTO projects (id, name, created_at) VALUES ('p1', 'one', '2026-01-01T00:00:00Z'),"
              " ('p2', 'two', '2026-01-01T00:00:00Z'), ('p3', 'empty', '2026-01-01T00:00:00Z')");
  const struct {
    std::string_view name, project;
  } kRows[] = {{"c.example", "p1"}, {"a.example", "p2"}, {"b.example", "p1"}, {"d.example", ""}, {"e.example", ""}};
  for (const auto& r : kRows) {
    Certificate c{.CommonName = std::string(r.name), .ProjectID = std::string(r.project), .EABHMAC = "hmac"};
    ASSERT_TRUE(repo_.Create(ctx_, c).has_value());
  }

  auto names = [&](std::optional<std::string_view> project) {
    std::vector<std::string> out;
    auto collect = [&](const Certificate& c) -> Result<void> {
      EXPECT_EQ(c.EABHMAC, "") << "nothing unsealed";
      out.push_back(c.CommonName);
      return Ok();
    };
    auto done = project ? repo_.EachInProject(ctx_, *project, collect) : repo_.Each(ctx_, collect);
    EXPECT_TRUE(done.has_value()) << done.error().Message();
    return out;
  };
  using CommonNames = std::vector<std::string>;
  EXPECT_EQ(names(std::nullopt), (CommonNames{"a.example", "b.example", "c.example", "d.example", "e.example"}));
  EXPECT_EQ(names("p1"), (CommonNames{"b.example", "c.example"}));
  EXPECT_EQ(names(""), (CommonNames{"d.example", "e.example"}));
  EXPECT_EQ(names("p3"), CommonNames{});

  auto counts = repo_.CountByProject(ctx_);
  ASSERT_TRUE(counts.has_value()) << counts.error().Message();
  EXPECT_EQ(*counts, (std::map<std::string, std::int64_t, std::less<>>{{"p1", 2}, {"p2", 1}}));
  // The same figures as counting every listed row.
  auto listed = repo_.List(ctx_);
  ASSERT_TRUE(listed.has_value());
  std::map<std::string, std::int64_t, std::less<>> by_hand;
  for (const auto& c : *listed) {
    if (!c.ProjectID.empty()) by_hand[c.ProjectID]++;
  }
  EXPECT_EQ(*counts, by_hand);

  // Per account pair, also from one statement: directory and e-mail exactly as stored.
  for (const auto& [dir, email] : std::vector<std::pair<std::string, std::string>>{
           {"https://ca.test/dir", "ops@example.test"}, {"https://ca.test/dir", "OPS@example.test"},
           {"https://ca.test/dir", "ops@example.test"}}) {
    Certificate c{.CommonName = "acct.example", .CADirURL = dir, .AccountEmail = email};
    ASSERT_TRUE(repo_.Create(ctx_, c).has_value());
  }
  auto by_account = repo_.CountByAccount(ctx_);
  ASSERT_TRUE(by_account.has_value()) << by_account.error().Message();
  EXPECT_EQ(by_account->at({"https://ca.test/dir", "ops@example.test"}), 2);
  EXPECT_EQ(by_account->at({"https://ca.test/dir", "OPS@example.test"}), 1);
  EXPECT_EQ(by_account->at({"", ""}), 5) << "the rows above without an account";

  int seen = 0;
  auto stopped = repo_.Each(ctx_, [&](const Certificate&) -> Result<void> {
    if (++seen == 2) return Error("enough");
    return Ok();
  });
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().Message(), "enough");
  EXPECT_EQ(seen, 2) << "the read ends at the failing visit";
}

}  // namespace
}  // namespace quorvane::store
