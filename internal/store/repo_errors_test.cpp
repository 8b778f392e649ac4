// Every repository operation names its step when the database fails.

#include <gtest/gtest.h>

#include <functional>

#include "store/account_repo.h"
#include "store/agent_repo.h"
#include "store/audit_repo.h"
#include "store/channel_repo.h"
#include "store/dns_credential_repo.h"
#include "store/history_repo.h"
#include "store/local_ca_repo.h"
#include "store/project_repo.h"
#include "store/repo_testing.h"
#include "store/rule_repo.h"
#include "store/scan_repo.h"
#include "store/session_repo.h"
#include "store/settings_repo.h"

namespace quorvane::store {
namespace {

using testing::ErrorText;

TEST(RepoErrorsTest, FailuresAreWrappedInTheStepsPhrase) {
  testing::TestDB t;
  const base::Context& ctx = t.ctx();
  DB& db = t.db();
  ASSERT_TRUE(db.Close().has_value());

  DNSCredential cred{.Name = "x"};
  Agent agent{.Name = "x"};
  LocalCA ca{.Name = "x"};
  NotificationChannel ch{.Name = "x"};
  Project project{.Name = "x"};
  const struct {
    std::string_view name;
    std::function<std::string()> call;
    std::string_view want;
  } kCases[] = {
      {"settings get", [&] { return ErrorText(SettingsRepo(db).Get(ctx, "crl.port")); }, "get setting \"crl.port\""},
      {"settings set", [&] { return ErrorText(SettingsRepo(db).Set(ctx, "crl.port", "80")); }, "set setting \"crl.port\""},
      {"account get", [&] { return ErrorText(AccountRepo(db).Get(ctx, "u", "e")); }, "get acme account"},
      {"account upsert", [&] { return ErrorText(AccountRepo(db).Upsert(ctx, "u", "e", "k")); }, "upsert acme account"},
      {"account list", [&] { return ErrorText(AccountRepo(db).List(ctx)); }, "list acme accounts"},
      {"session create", [&] { return ErrorText(SessionRepo(db).Create(ctx, "u", "r", std::chrono::hours(1))); },
       "create session"},
      {"session get", [&] { return ErrorText(SessionRepo(db).Get(ctx, "t")); }, "get session"},
      {"session delete", [&] { return ErrorText(SessionRepo(db).Delete(ctx, "t")); }, "delete session"},
      {"session delete others", [&] { return ErrorText(SessionRepo(db).DeleteOthers(ctx, "alice", "t")); },
       "delete sessions of alice"},
      {"session delete all except", [&] { return ErrorText(SessionRepo(db).DeleteAllExcept(ctx, "alice", "t")); },
       "delete sessions"},
      {"session delete expired", [&] { return ErrorText(SessionRepo(db).DeleteExpired(ctx)); }, "delete expired sessions"},
      {"scan replace", [&] { return ErrorText(ScanRepo(db).Replace(ctx, {})); }, "begin scan replace"},
      {"scan list", [&] { return ErrorText(ScanRepo(db).List(ctx)); }, "list scan findings"},
      {"scan last", [&] { return ErrorText(ScanRepo(db).LastScan(ctx)); }, "last scan"},
      {"credential create", [&] { return ErrorText(DNSCredentialRepo(db).Create(ctx, cred)); }, "insert dns credential"},
      {"credential get", [&] { return ErrorText(DNSCredentialRepo(db).Get(ctx, "i")); }, "get dns credential"},
      {"credential list", [&] { return ErrorText(DNSCredentialRepo(db).List(ctx)); }, "list dns credentials"},
      {"credential update", [&] { return ErrorText(DNSCredentialRepo(db).Update(ctx, cred)); }, "update dns credential"},
      {"credential delete", [&] { return ErrorText(DNSCredentialRepo(db).Delete(ctx, "i")); }, "delete dns credential"},
      {"agent create", [&] { return ErrorText(AgentRepo(db).Create(ctx, agent)); }, "insert agent"},
      {"agent get", [&] { return ErrorText(AgentRepo(db).Get(ctx, "i")); }, "get agent"},
      {"agent list", [&] { return ErrorText(AgentRepo(db).List(ctx)); }, "list agents"},
      {"agent counts", [&] { return ErrorText(AgentRepo(db).Counts(ctx)); }, "count agents"},
      {"agent heartbeat", [&] { return ErrorText(AgentRepo(db).Heartbeat(ctx, "i", {})); }, "agent heartbeat"},
      {"agent restart", [&] { return ErrorText(AgentRepo(db).RequestRestart(ctx, "i")); }, "set agent restart_requested_at"},
      {"agent update", [&] { return ErrorText(AgentRepo(db).RequestUpdate(ctx, "i")); }, "set agent update_requested_at"},
      {"agent scan", [&] { return ErrorText(AgentRepo(db).RequestScan(ctx, "i")); }, "set agent scan_requested_at"},
      {"agent remove", [&] { return ErrorText(AgentRepo(db).RequestRemove(ctx, "i")); }, "request agent removal"},
      {"agent cancel remove", [&] { return ErrorText(AgentRepo(db).CancelRemove(ctx, "i", "")); }, "cancel agent removal"},
      {"agent set inventory", [&] { return ErrorText(AgentRepo(db).SetInventory(ctx, "i", "{}")); }, "set agent inventory"},
      {"agent scans", [&] { return ErrorText(AgentRepo(db).Scans(ctx)); }, "list agent scans"},
      {"agent inventory", [&] { return ErrorText(AgentRepo(db).Inventory(ctx, "i")); }, "get agent inventory"},
      {"agent ignored apps", [&] { return ErrorText(AgentRepo(db).IgnoredApps(ctx, "i")); }, "get ignored apps"},
      {"agent set ignored", [&] { return ErrorText(AgentRepo(db).SetAppIgnored(ctx, "i", "k", true)); },
       "set ignored apps"},
      {"agent stale", [&] { return ErrorText(AgentRepo(db).MarkStaleOffline(ctx, base::Time{})); },
       "mark stale agents offline"},
      {"agent cert expiry", [&] { return ErrorText(AgentRepo(db).SetCertExpiry(ctx, "i", base::Time{})); },
       "set agent certificate expiry"},
      {"agent name", [&] { return ErrorText(AgentRepo(db).SetName(ctx, "i", "n")); }, "set agent name"},
      {"agent fqdn", [&] { return ErrorText(AgentRepo(db).SetFQDN(ctx, "i", "n")); }, "set agent fqdn"},
      {"agent outdated", [&] { return ErrorText(AgentRepo(db).SetOutdated(ctx, "i", true, base::Time{})); },
       "mark agent outdated"},
      {"agent auto update", [&] { return ErrorText(AgentRepo(db).RequestAutoUpdate(ctx, "i", base::Time{})); },
       "request agent auto update"},
      {"agent delete", [&] { return ErrorText(AgentRepo(db).Delete(ctx, "i")); }, "delete agent"},
      {"agent failed enrolment", [&] { return ErrorText(AgentRepo(db).DeleteFailedEnrollment(ctx, "i")); },
       "delete failed enrollment"},
      {"history add", [&] { return ErrorText(HistoryRepo(db).Add(ctx, {})); }, "insert history"},
      {"history since", [&] { return ErrorText(HistoryRepo(db).LatestEventsSince(ctx, "e", base::Time{})); },
       "query history"},
      {"history list", [&] { return ErrorText(HistoryRepo(db).ListByCertificate(ctx, "c")); }, "query history"},
      {"audit add", [&] { return ErrorText(AuditRepo(db).Add(ctx, {})); }, "insert audit"},
      {"audit list", [&] { return ErrorText(AuditRepo(db).List(ctx, 0)); }, "query audit"},
      {"audit find", [&] { return ErrorText(AuditRepo(db).Find(ctx, {.Actor = "a"})); }, "query audit"},
      {"audit actors", [&] { return ErrorText(AuditRepo(db).Actors(ctx)); }, "audit actors"},
      {"local CA create", [&] { return ErrorText(LocalCARepo(db).Create(ctx, ca)); }, "insert local CA"},
      {"local CA key", [&] { return ErrorText(LocalCARepo(db).SetKey(ctx, "i", "k", false)); }, "set local CA key"},
      {"local CA link", [&] { return ErrorText(LocalCARepo(db).SetCertificateID(ctx, "i", "c")); }, "link local CA"},
      {"local CA get", [&] { return ErrorText(LocalCARepo(db).Get(ctx, "i")); }, "scan local CA"},
      {"local CA list", [&] { return ErrorText(LocalCARepo(db).List(ctx)); }, "list local CAs"},
      {"local CA in use", [&] { return ErrorText(LocalCARepo(db).InUse(ctx, "i")); }, "local CA in use"},
      {"local CA delete", [&] { return ErrorText(LocalCARepo(db).Delete(ctx, "i")); }, "delete local CA"},
      {"record issued", [&] { return ErrorText(LocalCARepo(db).RecordIssued(ctx, {})); }, "record issued certificate"},
      {"revoke", [&] { return ErrorText(LocalCARepo(db).RevokeCertificate(ctx, "c", 0, base::Time{})); },
       "revoke certificate"},
      {"revoke superseded", [&] { return ErrorText(LocalCARepo(db).RevokeSuperseded(ctx, "c", "s", base::Time{})); },
       "revoke superseded"},
      {"revoked", [&] { return ErrorText(LocalCARepo(db).Revoked(ctx, "i", base::Time{})); }, "list issued certificates"},
      {"issued for", [&] { return ErrorText(LocalCARepo(db).IssuedFor(ctx, "c")); }, "list issued certificates"},
      {"listed until", [&] { return ErrorText(LocalCARepo(db).ListedUntil(ctx, "i", base::Time{})); },
       "local CA listed until"},
      {"crl", [&] { return ErrorText(LocalCARepo(db).CRL(ctx, "i")); }, "load revocation list"},
      {"save crl", [&] { return ErrorText(LocalCARepo(db).SaveCRL(ctx, "i", {})); }, "save revocation list"},
      {"channel create", [&] { return ErrorText(ChannelRepo(db).Create(ctx, ch)); }, "insert channel"},
      {"channel update", [&] { return ErrorText(ChannelRepo(db).Update(ctx, ch)); }, "update channel"},
      {"channel result", [&] { return ErrorText(ChannelRepo(db).RecordResult(ctx, "i", Ok())); }, "record channel result"},
      {"channel get", [&] { return ErrorText(ChannelRepo(db).Get(ctx, "i")); }, "get channel"},
      {"channel list", [&] { return ErrorText(ChannelRepo(db).List(ctx)); }, "list channels"},
      {"channels subscribed", [&] { return ErrorText(ChannelRepo(db).ListSubscribed(ctx, "t")); },
       "list subscribed channels"},
      {"channel delete", [&] { return ErrorText(ChannelRepo(db).Delete(ctx, "i")); }, "delete channel"},
      {"rules replace", [&] { return ErrorText(RuleRepo(db).ReplaceForChannel(ctx, "i", {"t"})); }, "replace rules"},
      {"rules list", [&] { return ErrorText(RuleRepo(db).List(ctx)); }, "query rules"},
      {"rules by trigger", [&] { return ErrorText(RuleRepo(db).ListByTrigger(ctx, "t")); }, "query rules"},
      {"project create", [&] { return ErrorText(ProjectRepo(db).Create(ctx, project)); }, "insert project"},
      {"project update", [&] { return ErrorText(ProjectRepo(db).Update(ctx, project)); }, "update project"},
      {"project get", [&] { return ErrorText(ProjectRepo(db).Get(ctx, "i")); }, "get project"},
      {"project list", [&] { return ErrorText(ProjectRepo(db).List(ctx)); }, "list projects"},
      {"project delete", [&] { return ErrorText(ProjectRepo(db).Delete(ctx, "i")); }, "delete project"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), std::string(c.want) + ": database is closed");
  }
}

}  // namespace
}  // namespace quorvane::store
