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
#include "store/repo_test_util.h"
#include "store/rule_repo.h"
#include "store/scan_repo.h"
#include "store/session_repo.h"
#include "store/settings_repo.h"

namespace quorvane::store {
namespace {

template <class T>
std::string Text(const Result<T>& r) {
  return r ? "<no error>" : r.error().Message();
}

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
      {"settings get", [&] { return Text(SettingsRepo(db).Get(ctx, "crl.port")); }, "get setting \"crl.port\""},
      {"settings set", [&] { return Text(SettingsRepo(db).Set(ctx, "crl.port", "80")); }, "set setting \"crl.port\""},
      {"account get", [&] { return Text(AccountRepo(db).Get(ctx, "u", "e")); }, "get acme account"},
      {"account upsert", [&] { return Text(AccountRepo(db).Upsert(ctx, "u", "e", "k")); }, "upsert acme account"},
      {"account list", [&] { return Text(AccountRepo(db).List(ctx)); }, "list acme accounts"},
      {"session create", [&] { return Text(SessionRepo(db).Create(ctx, "u", "r", std::chrono::hours(1))); },
       "create session"},
      {"session get", [&] { return Text(SessionRepo(db).Get(ctx, "t")); }, "get session"},
      {"session delete", [&] { return Text(SessionRepo(db).Delete(ctx, "t")); }, "delete session"},
      {"session delete others", [&] { return Text(SessionRepo(db).DeleteOthers(ctx, "alice", "t")); },
       "delete sessions of alice"},
      {"session delete all except", [&] { return Text(SessionRepo(db).DeleteAllExcept(ctx, "alice", "t")); },
       "delete sessions"},
      {"session delete expired", [&] { return Text(SessionRepo(db).DeleteExpired(ctx)); }, "delete expired sessions"},
      {"scan replace", [&] { return Text(ScanRepo(db).Replace(ctx, {})); }, "begin scan replace"},
      {"scan list", [&] { return Text(ScanRepo(db).List(ctx)); }, "list scan findings"},
      {"scan last", [&] { return Text(ScanRepo(db).LastScan(ctx)); }, "last scan"},
      {"credential create", [&] { return Text(DNSCredentialRepo(db).Create(ctx, cred)); }, "insert dns credential"},
      {"credential get", [&] { return Text(DNSCredentialRepo(db).Get(ctx, "i")); }, "get dns credential"},
      {"credential list", [&] { return Text(DNSCredentialRepo(db).List(ctx)); }, "list dns credentials"},
      {"credential update", [&] { return Text(DNSCredentialRepo(db).Update(ctx, cred)); }, "update dns credential"},
      {"credential delete", [&] { return Text(DNSCredentialRepo(db).Delete(ctx, "i")); }, "delete dns credential"},
      {"agent create", [&] { return Text(AgentRepo(db).Create(ctx, agent)); }, "insert agent"},
      {"agent get", [&] { return Text(AgentRepo(db).Get(ctx, "i")); }, "get agent"},
      {"agent list", [&] { return Text(AgentRepo(db).List(ctx)); }, "list agents"},
      {"agent counts", [&] { return Text(AgentRepo(db).Counts(ctx)); }, "count agents"},
      {"agent heartbeat", [&] { return Text(AgentRepo(db).Heartbeat(ctx, "i", {})); }, "agent heartbeat"},
      {"agent restart", [&] { return Text(AgentRepo(db).RequestRestart(ctx, "i")); }, "set agent restart_requested_at"},
      {"agent update", [&] { return Text(AgentRepo(db).RequestUpdate(ctx, "i")); }, "set agent update_requested_at"},
      {"agent scan", [&] { return Text(AgentRepo(db).RequestScan(ctx, "i")); }, "set agent scan_requested_at"},
      {"agent remove", [&] { return Text(AgentRepo(db).RequestRemove(ctx, "i")); }, "request agent removal"},
      {"agent cancel remove", [&] { return Text(AgentRepo(db).CancelRemove(ctx, "i", "")); }, "cancel agent removal"},
      {"agent set inventory", [&] { return Text(AgentRepo(db).SetInventory(ctx, "i", "{}")); }, "set agent inventory"},
      {"agent scans", [&] { return Text(AgentRepo(db).Scans(ctx)); }, "list agent scans"},
      {"agent inventory", [&] { return Text(AgentRepo(db).Inventory(ctx, "i")); }, "get agent inventory"},
      {"agent ignored apps", [&] { return Text(AgentRepo(db).IgnoredApps(ctx, "i")); }, "get ignored apps"},
      {"agent set ignored", [&] { return Text(AgentRepo(db).SetAppIgnored(ctx, "i", "k", true)); },
       "set ignored apps"},
      {"agent stale", [&] { return Text(AgentRepo(db).MarkStaleOffline(ctx, base::Time{})); },
       "mark stale agents offline"},
      {"agent cert expiry", [&] { return Text(AgentRepo(db).SetCertExpiry(ctx, "i", base::Time{})); },
       "set agent certificate expiry"},
      {"agent name", [&] { return Text(AgentRepo(db).SetName(ctx, "i", "n")); }, "set agent name"},
      {"agent fqdn", [&] { return Text(AgentRepo(db).SetFQDN(ctx, "i", "n")); }, "set agent fqdn"},
      {"agent outdated", [&] { return Text(AgentRepo(db).SetOutdated(ctx, "i", true, base::Time{})); },
       "mark agent outdated"},
      {"agent auto update", [&] { return Text(AgentRepo(db).RequestAutoUpdate(ctx, "i", base::Time{})); },
       "request agent auto update"},
      {"agent delete", [&] { return Text(AgentRepo(db).Delete(ctx, "i")); }, "delete agent"},
      {"agent failed enrolment", [&] { return Text(AgentRepo(db).DeleteFailedEnrollment(ctx, "i")); },
       "delete failed enrollment"},
      {"history add", [&] { return Text(HistoryRepo(db).Add(ctx, {})); }, "insert history"},
      {"history since", [&] { return Text(HistoryRepo(db).HasEventSince(ctx, "c", "e", base::Time{})); },
       "query history"},
      {"history list", [&] { return Text(HistoryRepo(db).ListByCertificate(ctx, "c")); }, "query history"},
      {"audit add", [&] { return Text(AuditRepo(db).Add(ctx, {})); }, "insert audit"},
      {"audit list", [&] { return Text(AuditRepo(db).List(ctx, 0)); }, "query audit"},
      {"audit find", [&] { return Text(AuditRepo(db).Find(ctx, {.Actor = "a"})); }, "query audit"},
      {"audit actors", [&] { return Text(AuditRepo(db).Actors(ctx)); }, "audit actors"},
      {"local CA create", [&] { return Text(LocalCARepo(db).Create(ctx, ca)); }, "insert local CA"},
      {"local CA key", [&] { return Text(LocalCARepo(db).SetKey(ctx, "i", "k", false)); }, "set local CA key"},
      {"local CA link", [&] { return Text(LocalCARepo(db).SetCertificateID(ctx, "i", "c")); }, "link local CA"},
      {"local CA get", [&] { return Text(LocalCARepo(db).Get(ctx, "i")); }, "scan local CA"},
      {"local CA list", [&] { return Text(LocalCARepo(db).List(ctx)); }, "list local CAs"},
      {"local CA in use", [&] { return Text(LocalCARepo(db).InUse(ctx, "i")); }, "local CA in use"},
      {"local CA delete", [&] { return Text(LocalCARepo(db).Delete(ctx, "i")); }, "delete local CA"},
      {"record issued", [&] { return Text(LocalCARepo(db).RecordIssued(ctx, {})); }, "record issued certificate"},
      {"revoke", [&] { return Text(LocalCARepo(db).RevokeCertificate(ctx, "c", 0, base::Time{})); },
       "revoke certificate"},
      {"revoke superseded", [&] { return Text(LocalCARepo(db).RevokeSuperseded(ctx, "c", "s", base::Time{})); },
       "revoke superseded"},
      {"revoked", [&] { return Text(LocalCARepo(db).Revoked(ctx, "i", base::Time{})); }, "list issued certificates"},
      {"issued for", [&] { return Text(LocalCARepo(db).IssuedFor(ctx, "c")); }, "list issued certificates"},
      {"listed until", [&] { return Text(LocalCARepo(db).ListedUntil(ctx, "i", base::Time{})); },
       "local CA listed until"},
      {"crl", [&] { return Text(LocalCARepo(db).CRL(ctx, "i")); }, "load revocation list"},
      {"save crl", [&] { return Text(LocalCARepo(db).SaveCRL(ctx, "i", {})); }, "save revocation list"},
      {"channel create", [&] { return Text(ChannelRepo(db).Create(ctx, ch)); }, "insert channel"},
      {"channel update", [&] { return Text(ChannelRepo(db).Update(ctx, ch)); }, "update channel"},
      {"channel result", [&] { return Text(ChannelRepo(db).RecordResult(ctx, "i", Ok())); }, "record channel result"},
      {"channel get", [&] { return Text(ChannelRepo(db).Get(ctx, "i")); }, "get channel"},
      {"channel list", [&] { return Text(ChannelRepo(db).List(ctx)); }, "list channels"},
      {"channel delete", [&] { return Text(ChannelRepo(db).Delete(ctx, "i")); }, "delete channel"},
      {"rules replace", [&] { return Text(RuleRepo(db).ReplaceForChannel(ctx, "i", {"t"})); }, "replace rules"},
      {"rules list", [&] { return Text(RuleRepo(db).List(ctx)); }, "query rules"},
      {"rules by trigger", [&] { return Text(RuleRepo(db).ListByTrigger(ctx, "t")); }, "query rules"},
      {"project create", [&] { return Text(ProjectRepo(db).Create(ctx, project)); }, "insert project"},
      {"project update", [&] { return Text(ProjectRepo(db).Update(ctx, project)); }, "update project"},
      {"project get", [&] { return Text(ProjectRepo(db).Get(ctx, "i")); }, "get project"},
      {"project list", [&] { return Text(ProjectRepo(db).List(ctx)); }, "list projects"},
      {"project delete", [&] { return Text(ProjectRepo(db).Delete(ctx, "i")); }, "delete project"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), std::string(c.want) + ": database is closed");
  }
}

}  // namespace
}  // namespace quorvane::store
