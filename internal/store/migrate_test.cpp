#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/strings.h"
#include "store/conventions.h"
#include "store/db.h"
#include "store/migrate_internal.h"
#include "store/store_testing.h"

namespace quorvane::store {
namespace {

using testing::TestDB;

// Transcribed from the schema's column marks: name, declared type, primary-key
// position, NULL rule and default, in the order the columns come into being.
const std::vector<std::pair<std::string, std::vector<std::string>>> kExpectedSchema = {
    {"agents",
     {"id TEXT pk1",
      "name TEXT NOT NULL",
      "status TEXT NOT NULL DEFAULT 'offline'",
      "capabilities TEXT NOT NULL DEFAULT ''",
      "last_seen_at TIMESTAMP",
      "created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP",
      "hostname TEXT NOT NULL DEFAULT ''",
      "secret_hash TEXT NOT NULL DEFAULT ''",
      "cert_not_after TIMESTAMP",
      "version TEXT NOT NULL DEFAULT ''",
      "platform TEXT NOT NULL DEFAULT ''",
      "addresses TEXT NOT NULL DEFAULT ''",
      "remote_addr TEXT NOT NULL DEFAULT ''",
      "restart_requested_at TIMESTAMP",
      "scan_requested_at TIMESTAMP",
      "inventory TEXT NOT NULL DEFAULT ''",
      "inventory_at TIMESTAMP",
      "update_requested_at TIMESTAMP",
      "number INTEGER NOT NULL DEFAULT 0",
      "update_started_at TIMESTAMP",
      "outdated_since TIMESTAMP",
      "auto_update_at TIMESTAMP",
      "fqdn TEXT NOT NULL DEFAULT ''",
      "update_from TEXT NOT NULL DEFAULT ''",
      "remove_requested_at TIMESTAMP",
      "remove_error TEXT NOT NULL DEFAULT ''",
      "application TEXT NOT NULL DEFAULT ''",
      "ignored_apps TEXT NOT NULL DEFAULT ''",
      "os_name TEXT NOT NULL DEFAULT ''",
      "inventory_rev INTEGER NOT NULL DEFAULT 0"}},
    {"certificates",
     {"id TEXT pk1",
      "common_name TEXT NOT NULL",
      "sans TEXT NOT NULL DEFAULT ''",
      "status TEXT NOT NULL DEFAULT 'pending'",
      "not_after TIMESTAMP",
      "created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP",
      "updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP",
      "key_type TEXT NOT NULL DEFAULT 'ec256'",
      "challenge_type TEXT NOT NULL DEFAULT 'http-01'",
      "ca_dir_url TEXT NOT NULL DEFAULT ''",
      "account_email TEXT NOT NULL DEFAULT ''",
      "dns_provider TEXT NOT NULL DEFAULT ''",
      "http_iface TEXT NOT NULL DEFAULT ''",
      "http_port TEXT NOT NULL DEFAULT '80'",
      "tls_iface TEXT NOT NULL DEFAULT ''",
      "tls_port TEXT NOT NULL DEFAULT '443'",
      "renew_before_days INTEGER NOT NULL DEFAULT 30",
      "eab_kid TEXT NOT NULL DEFAULT ''",
      "eab_hmac TEXT NOT NULL DEFAULT ''",
      "last_error TEXT NOT NULL DEFAULT ''",
      "retry_count INTEGER NOT NULL DEFAULT 0",
      "next_attempt_at TIMESTAMP",
      "last_renewed_at TIMESTAMP",
      "certificate_pem TEXT NOT NULL DEFAULT ''",
      "chain_pem TEXT NOT NULL DEFAULT ''",
      "private_key_enc BLOB",
      "dns_credential_id TEXT",
      "http_webroot TEXT NOT NULL DEFAULT ''",
      "http_agent_id TEXT NOT NULL DEFAULT ''",
      "project_id TEXT",
      "dns_from_project INTEGER NOT NULL DEFAULT 0",
      "last_error_msg TEXT NOT NULL DEFAULT ''",
      "source TEXT NOT NULL DEFAULT 'acme'",
      "is_ca INTEGER NOT NULL DEFAULT 0",
      "issuer TEXT NOT NULL DEFAULT ''",
      "local_ca_id TEXT NOT NULL DEFAULT ''",
      "validity_days INTEGER NOT NULL DEFAULT 0",
      "purpose TEXT NOT NULL DEFAULT ''",
      "revoke_superseded INTEGER NOT NULL DEFAULT 0",
      "material_rev INTEGER NOT NULL DEFAULT 0",
      "renew_at INTEGER",
      "names_changed INTEGER NOT NULL DEFAULT 0"}},
    {"deployment_tasks",
     {"id TEXT pk1",
      "certificate_id TEXT NOT NULL",
      "type TEXT NOT NULL",
      "config TEXT NOT NULL DEFAULT '{}'",
      "agent_id TEXT",
      "sort_order INTEGER NOT NULL DEFAULT 0",
      "created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP",
      "last_deploy_at TIMESTAMP",
      "last_deployed_not_after TIMESTAMP",
      "last_deploy_error TEXT NOT NULL DEFAULT ''",
      "run_on_server INTEGER NOT NULL DEFAULT 0",
      "deploy_failures INTEGER NOT NULL DEFAULT 0",
      "next_retry_at TIMESTAMP",
      "claimed_at TIMESTAMP",
      "last_deploy_error_msg TEXT NOT NULL DEFAULT ''",
      "last_deployed_material_rev INTEGER"}},
    {"cert_history",
     {"id TEXT pk1",
      "certificate_id TEXT NOT NULL",
      "event TEXT NOT NULL",
      "detail TEXT NOT NULL DEFAULT ''",
      "not_after TIMESTAMP",
      "created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP",
      "detail_msg TEXT NOT NULL DEFAULT ''"}},
    {"audit_log",
     {"id TEXT pk1",
      "actor TEXT NOT NULL DEFAULT ''",
      "action TEXT NOT NULL",
      "target TEXT NOT NULL DEFAULT ''",
      "detail TEXT NOT NULL DEFAULT ''",
      "created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP",
      "detail_msg TEXT NOT NULL DEFAULT ''"}},
    {"app_settings",
     {"key TEXT pk1",
      "value TEXT NOT NULL"}},
    {"acme_accounts",
     {"id TEXT pk1",
      "ca_dir_url TEXT NOT NULL",
      "email TEXT NOT NULL DEFAULT ''",
      "private_key_enc BLOB NOT NULL",
      "created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP",
      "updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP"}},
    {"sessions",
     {"id TEXT pk1",
      "username TEXT NOT NULL",
      "role TEXT NOT NULL",
      "csrf_token TEXT NOT NULL",
      "created_at TEXT NOT NULL",
      "expires_at TEXT NOT NULL"}},
    {"dns_credentials",
     {"id TEXT pk1",
      "name TEXT NOT NULL",
      "provider TEXT NOT NULL",
      "secrets_enc BLOB NOT NULL",
      "created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP",
      "updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP"}},
    {"notification_channels",
     {"id TEXT pk1",
      "name TEXT NOT NULL",
      "type TEXT NOT NULL",
      "config_enc BLOB NOT NULL",
      "enabled INTEGER NOT NULL DEFAULT 1",
      "created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP",
      "updated_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP",
      "last_sent_at TIMESTAMP",
      "last_error TEXT NOT NULL DEFAULT ''",
      "last_error_at TIMESTAMP"}},
    {"notification_rules",
     {"id TEXT pk1",
      "channel_id TEXT NOT NULL",
      "trigger_event TEXT NOT NULL",
      "enabled INTEGER NOT NULL DEFAULT 1",
      "created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP"}},
    {"projects",
     {"id TEXT pk1",
      "name TEXT NOT NULL",
      "dns_provider TEXT NOT NULL DEFAULT ''",
      "dns_credential_id TEXT",
      "ca TEXT NOT NULL DEFAULT ''",
      "account_email TEXT NOT NULL DEFAULT ''",
      "created_at TIMESTAMP NOT NULL"}},
    {"agent_numbers",
     {"id INTEGER pk1",
      "last INTEGER NOT NULL"}},
    {"scan_findings",
     {"id TEXT pk1",
      "host TEXT NOT NULL",
      "hostname TEXT NOT NULL DEFAULT ''",
      "port INTEGER NOT NULL",
      "thumbprint TEXT NOT NULL DEFAULT ''",
      "subject TEXT NOT NULL DEFAULT ''",
      "issuer TEXT NOT NULL DEFAULT ''",
      "dns_names TEXT NOT NULL DEFAULT ''",
      "not_after TIMESTAMP",
      "self_signed INTEGER NOT NULL DEFAULT 0",
      "product TEXT NOT NULL DEFAULT ''",
      "banner TEXT NOT NULL DEFAULT ''",
      "seen_at TIMESTAMP NOT NULL"}},
    {"local_cas",
     {"id TEXT pk1",
      "name TEXT NOT NULL",
      "parent_id TEXT",
      "purpose TEXT NOT NULL DEFAULT ''",
      "key_type TEXT NOT NULL DEFAULT ''",
      "certificate_pem TEXT NOT NULL",
      "chain_pem TEXT NOT NULL DEFAULT ''",
      "key_enc BLOB NOT NULL",
      "not_after TIMESTAMP NOT NULL",
      "certificate_id TEXT",
      "created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP",
      "imported INTEGER NOT NULL DEFAULT 0",
      "crl_number INTEGER NOT NULL DEFAULT 0",
      "crl_der BLOB",
      "crl_this_update TIMESTAMP",
      "crl_next_update TIMESTAMP"}},
    {"local_ca_issued",
     {"ca_id TEXT pk1 NOT NULL",
      "serial TEXT pk2 NOT NULL",
      "certificate_id TEXT NOT NULL DEFAULT ''",
      "common_name TEXT NOT NULL DEFAULT ''",
      "not_after TIMESTAMP NOT NULL",
      "issued_at TIMESTAMP NOT NULL",
      "revoked_at TIMESTAMP",
      "reason INTEGER NOT NULL DEFAULT 0",
      "changed INTEGER NOT NULL DEFAULT 0"}},
    {"local_ca_crl_parts", {"ca_id TEXT pk1 NOT NULL", "part INTEGER pk2 NOT NULL", "bytes BLOB NOT NULL"}},
    {"schema_migrations", {"name TEXT pk1", "applied_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP"}},
};

// Every reference of the schema with its ON DELETE rule.
const std::vector<std::string> kExpectedReferences = {
    "cert_history.certificate_id -> certificates(id) ON DELETE CASCADE",
    "certificates.dns_credential_id -> dns_credentials(id) ON DELETE SET NULL",
    "certificates.project_id -> projects(id) ON DELETE SET NULL",
    "deployment_tasks.agent_id -> agents(id) ON DELETE SET NULL",
    "deployment_tasks.certificate_id -> certificates(id) ON DELETE CASCADE",
    "local_ca_crl_parts.ca_id -> local_cas(id) ON DELETE CASCADE",
    "local_ca_issued.ca_id -> local_cas(id) ON DELETE CASCADE",
    "local_cas.certificate_id -> certificates(id) ON DELETE SET NULL",
    "local_cas.parent_id -> local_cas(id) ON DELETE NO ACTION",
    "notification_rules.channel_id -> notification_channels(id) ON DELETE CASCADE",
    "projects.dns_credential_id -> dns_credentials(id) ON DELETE SET NULL",
};

const std::vector<std::string> kExpectedIndexes = {
    "idx_audit_log_actor ON audit_log(actor)",
    "idx_cert_history_cert ON cert_history(certificate_id)",
    "idx_cert_history_event ON cert_history(event, certificate_id, created_at)",
    "idx_certificates_list ON certificates(common_name, id, sans, status, challenge_type, ca_dir_url, dns_provider, "
    "project_id, not_after, last_error, last_error_msg, source, is_ca, local_ca_id, created_at)",
    "idx_certificates_names ON certificates(common_name, id, sans, is_ca, http_webroot)",
    "idx_certificates_names_changed ON certificates(names_changed)",
    "idx_certificates_renew_at ON certificates(status, renew_at, source, is_ca, next_attempt_at, id)",
    "idx_certificates_status ON certificates(status)",
    "idx_deployment_tasks_agent ON deployment_tasks(agent_id)",
    "idx_deployment_tasks_cert ON deployment_tasks(certificate_id)",
    "idx_dns_credentials_name ON dns_credentials(name) UNIQUE",
    "idx_local_ca_issued_cert ON local_ca_issued(certificate_id)",
    "idx_local_ca_issued_changed ON local_ca_issued(ca_id, changed)",
    "idx_notification_channels_name ON notification_channels(name) UNIQUE",
    "idx_notification_rules_channel ON notification_rules(channel_id)",
    "idx_notification_rules_trigger ON notification_rules(trigger_event)",
    "idx_sessions_expires_at ON sessions(expires_at)",
};

// Each column of a table in the form of kExpectedSchema.
std::vector<std::string> TableInfo(TestDB& t, const std::string& table) {
  std::vector<std::string> out;
  auto conn = t.db().Acquire(t.ctx()).value();
  auto st = conn.Prepare("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?) ORDER BY cid").value();
  st.Bind(table);
  while (st.Step().value()) {
    std::string s = st.Text(0) + " " + st.Text(1);
    if (st.Int(4) > 0) s += " pk" + std::to_string(st.Int(4));
    if (st.Flag(2)) s += " NOT NULL";
    if (!st.IsNull(3)) s += " DEFAULT " + st.Text(3);
    out.push_back(s);
  }
  return out;
}

std::vector<std::string> MigrationNames() {
  std::vector<std::string> names;
  auto migrations = EmbeddedMigrations().value();
  for (const auto& m : migrations) names.push_back(m.Name);
  return names;
}

std::vector<Migration> FirstMigrations(std::size_t n) {
  auto all = EmbeddedMigrations().value();
  all.resize(n);
  return all;
}

TEST(MigrateTest, FreshDatabaseHasEveryMigrationAndTheWholeSchema) {
  TestDB t;
  auto names = t.Column("SELECT name FROM schema_migrations ORDER BY name");
  ASSERT_EQ(names.size(), 42u);
  EXPECT_EQ(names.front(), "0001_init.sql");
  EXPECT_EQ(names.back(), "0042_register_stamped_by_writer.sql");
  EXPECT_EQ(names, MigrationNames());

  auto tables = t.Column("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
  EXPECT_EQ(tables.size(), 19u);
  for (const auto& [table, columns] : kExpectedSchema) {
    SCOPED_TRACE(table);
    EXPECT_EQ(TableInfo(t, table), columns);
  }

  std::vector<std::string> refs;
  for (const auto& table : tables) {
    auto conn = t.db().Acquire(t.ctx()).value();
    auto st = conn.Prepare("SELECT \"from\", \"table\", \"to\", on_delete FROM pragma_foreign_key_list(?)").value();
    st.Bind(table);
    while (st.Step().value()) {
      refs.push_back(table + "." + st.Text(0) + " -> " + st.Text(1) + "(" + st.Text(2) + ") ON DELETE " + st.Text(3));
    }
  }
  std::sort(refs.begin(), refs.end());
  EXPECT_EQ(refs, kExpectedReferences);

  std::vector<std::string> indexes;
  for (const auto& table : tables) {
    auto conn = t.db().Acquire(t.ctx()).value();
    // The columns of an index in their order.
    auto st = conn.Prepare("SELECT l.name, l.\"unique\", (SELECT group_concat(name, ', ') FROM "
                           "(SELECT name FROM pragma_index_info(l.name) ORDER BY seqno)) "
                           "FROM pragma_index_list(?) l WHERE l.origin = 'c'").value();
    st.Bind(table);
    while (st.Step().value()) {
      indexes.push_back(st.Text(0) + " ON " + table + "(" + st.Text(2) + ")" + (st.Flag(1) ? " UNIQUE" : ""));
    }
  }
  std::sort(indexes.begin(), indexes.end());
  EXPECT_EQ(indexes, kExpectedIndexes);
}

TEST(MigrateTest, UpToDateDatabaseIsLeftAlone) {
  TestDB t;
  t.MustExec("UPDATE schema_migrations SET applied_at = '2020-01-01 00:00:00'");
  auto schema_before = t.Column("SELECT sql FROM sqlite_master ORDER BY name");
  ASSERT_TRUE(t.db().Migrate(t.ctx()).has_value());
  EXPECT_EQ(t.Column("SELECT sql FROM sqlite_master ORDER BY name"), schema_before);
  EXPECT_EQ(t.Scalar("SELECT COUNT(*) FROM schema_migrations WHERE applied_at != '2020-01-01 00:00:00'"), "0");
}

TEST(MigrateTest, OnlyTheMissingMigrationIsApplied) {
  TestDB t(TestDB::Schema::Empty);
  ASSERT_TRUE(migrate(t.ctx(), t.db(), FirstMigrations(41)).has_value());
  t.MustExec("UPDATE schema_migrations SET applied_at = '2020-01-01 00:00:00'");
  ASSERT_TRUE(t.db().Migrate(t.ctx()).has_value());
  EXPECT_EQ(t.Column("SELECT name FROM schema_migrations WHERE applied_at != '2020-01-01 00:00:00'"),
            std::vector<std::string>{"0042_register_stamped_by_writer.sql"});
}

// A row for every table that exists at some version, with a value in every
// column that exists then; parents come before the rows that refer to them.
struct Seed {
  std::string table;
  std::vector<std::string> pk;
};
const Seed kSeeds[] = {
    {"agents", {"id"}},          {"dns_credentials", {"id"}}, {"projects", {"id"}},
    {"certificates", {"id"}},    {"deployment_tasks", {"id"}}, {"cert_history", {"id"}},
    {"audit_log", {"id"}},       {"app_settings", {"key"}},   {"acme_accounts", {"id"}},
    {"sessions", {"id"}},        {"notification_channels", {"id"}}, {"notification_rules", {"id"}},
    {"scan_findings", {"id"}},   {"local_cas", {"id"}},       {"local_ca_issued", {"ca_id", "serial"}},
};

struct ColumnInfo {
  std::string name, type;
};

std::vector<ColumnInfo> Columns(TestDB& t, const std::string& table) {
  std::vector<ColumnInfo> out;
  auto conn = t.db().Acquire(t.ctx()).value();
  auto st = conn.Prepare("SELECT name, type FROM pragma_table_info(?) ORDER BY cid").value();
  st.Bind(table);
  while (st.Step().value()) out.push_back({st.Text(0), st.Text(1)});
  return out;
}

// The value a seeded column gets: references point at the seeded parent,
// everything else gets a recognisable value of its type.
std::string SeedValue(const std::string& table, const ColumnInfo& c) {
  static const std::map<std::string, std::string> kReferences = {
      {"certificate_id", "'c1'"}, {"agent_id", "'a1'"},       {"dns_credential_id", "'d1'"},
      {"project_id", "'p1'"},     {"channel_id", "'n1'"},     {"ca_id", "'l1'"},
      {"parent_id", "NULL"},
  };
  if (c.name == "id") return "'" + table.substr(0, 1) + "1'";
  if (auto it = kReferences.find(c.name); it != kReferences.end()) return it->second;
  if (c.name == "output_path") return "'/srv/export/" + table + ".pem'";
  if (c.name == "config") return "'{\"path\":\"/srv/x\"}'";
  if (c.type == "INTEGER") return "7";
  if (c.type == "BLOB") return "x'0102'";
  if (c.type == "TIMESTAMP" || c.name.ends_with("_at")) return "'2025-06-01T10:00:00Z'";
  return "'" + table + "." + c.name + "'";
}

std::string RowOf(TestDB& t, const std::string& table, const std::vector<ColumnInfo>& cols,
                  const std::vector<std::string>& pk, const std::vector<std::string>& pk_values) {
  std::string select = "SELECT ";
  for (std::size_t i = 0; i < cols.size(); i++) {
    if (i > 0) select += " || '|' || ";
    select += "COALESCE(quote(" + cols[i].name + "), '')";
  }
  select += " FROM " + table + " WHERE ";
  for (std::size_t i = 0; i < pk.size(); i++) select += (i > 0 ? " AND " : "") + pk[i] + " = " + pk_values[i];
  return t.Scalar(select);
}

TEST(MigrateTest, UpgradesFromEveryOlderVersionKeepTheRows) {
  // Columns whose values a data step rewrites on purpose (checked below and
  // in the tests of those steps).
  const std::set<std::string> kRewritten = {"deployment_tasks.last_deployed_not_after",
                                            "deployment_tasks.deploy_failures", "agents.number",
                                            "local_cas.crl_der"};
  const std::size_t latest = MigrationNames().size();
  for (std::size_t n = 1; n < latest; n++) {
    SCOPED_TRACE("from version " + std::to_string(n));
    TestDB t(TestDB::Schema::Empty);
    ASSERT_TRUE(migrate(t.ctx(), t.db(), FirstMigrations(n)).has_value());

    struct Seeded {
      std::string table;
      std::vector<ColumnInfo> kept;  // the columns whose values must survive
      std::vector<std::string> pk, pk_values;
      std::string row;
    };
    std::vector<Seeded> seeded;
    for (const Seed& s : kSeeds) {
      auto cols = Columns(t, s.table);
      if (cols.empty()) continue;
      std::string names, values;
      std::vector<std::string> pk_values;
      std::vector<ColumnInfo> kept;
      for (const auto& c : cols) {
        names += (names.empty() ? "" : ", ") + c.name;
        values += (values.empty() ? "" : ", ") + SeedValue(s.table, c);
        if (c.name != "output_path" && !kRewritten.contains(s.table + "." + c.name)) kept.push_back(c);
      }
      for (const auto& k : s.pk) {
        auto it = std::find_if(cols.begin(), cols.end(), [&](const ColumnInfo& c) { return c.name == k; });
        pk_values.push_back(SeedValue(s.table, *it));
      }
      t.MustExec("INSERT INTO " + s.table + " (" + names + ") VALUES (" + values + ")");
      seeded.push_back({s.table, kept, s.pk, pk_values, RowOf(t, s.table, kept, s.pk, pk_values)});
    }

    auto migrated = t.db().Migrate(t.ctx());
    ASSERT_TRUE(migrated.has_value()) << migrated.error().Message();
    EXPECT_EQ(t.Scalar("SELECT COUNT(*) FROM schema_migrations"), std::to_string(latest));
    for (const auto& s : seeded) {
      SCOPED_TRACE(s.table);
      EXPECT_EQ(RowOf(t, s.table, s.kept, s.pk, s.pk_values), s.row);
    }
    if (n >= 2 && n < 10) {
      // The seeded export path became a server-run file task.
      EXPECT_EQ(t.Scalar("SELECT config FROM deployment_tasks WHERE type = 'file' AND certificate_id = 'c1' "
                         "AND run_on_server = 1"),
                "{\"path\":\"/srv/export/certificates.pem\"}");
    }
    if (n >= 7 && n < 11) {
      // The seeded task had failed before retries existed: due again, one failure counted.
      EXPECT_EQ(t.Scalar("SELECT quote(last_deployed_not_after) || ',' || deploy_failures FROM deployment_tasks "
                         "WHERE id = 'd1'"),
                "NULL,1");
    }
    if (n < 15) {
      EXPECT_EQ(t.Scalar("SELECT number FROM agents WHERE id = 'a1'"), "1");
    }
    if (n >= 25 && n < 40) {
      // The seeded list moved into its parts.
      EXPECT_EQ(t.Scalar("SELECT quote(crl_der) || ',' || (SELECT group_concat(quote(bytes)) FROM local_ca_crl_parts "
                         "WHERE ca_id = 'l1') FROM local_cas WHERE id = 'l1'"),
                "NULL,X'0102'");
    }
  }
}

TEST(MigrateTest, ExportPathsBecomeServerFileTasks) {
  TestDB t(TestDB::Schema::Empty);
  ASSERT_TRUE(migrate(t.ctx(), t.db(), FirstMigrations(9)).has_value());
  t.MustExec(
      "INSERT INTO certificates (id, common_name, output_path) VALUES "
      "('c1', 'a.example', '/etc/ssl/a \"quoted\".pem'), ('c2', 'b.example', '');");
  ASSERT_TRUE(t.db().Migrate(t.ctx()).has_value());

  EXPECT_EQ(t.Scalar("SELECT COUNT(*) FROM deployment_tasks"), "1");
  EXPECT_EQ(t.Scalar("SELECT certificate_id || '|' || type || '|' || run_on_server || '|' || quote(agent_id) || '|' || "
                     "sort_order || '|' || json_extract(config, '$.path') FROM deployment_tasks"),
            "c1|file|1|NULL|0|/etc/ssl/a \"quoted\".pem");
  auto id = t.Scalar("SELECT id FROM deployment_tasks");
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto created = t.Scalar("SELECT created_at FROM deployment_tasks");
  EXPECT_EQ(created.size(), 20u);
  EXPECT_EQ(created[10], 'T');
  EXPECT_EQ(created.back(), 'Z');
  EXPECT_EQ(t.Scalar("SELECT COUNT(*) FROM pragma_table_info('certificates') WHERE name = 'output_path'"), "0");

  // The plain configuration the step wrote is sealed at the next start.
  auto cipher = testing::TestCipher();
  auto sealed = SealLegacySecrets(t.ctx(), t.db(), &cipher);
  ASSERT_TRUE(sealed.Status.has_value());
  EXPECT_EQ(sealed.Count, 1);
  EXPECT_EQ(t.Scalar("SELECT substr(config, 1, 7) FROM deployment_tasks"), "enc:v1:");
}

TEST(MigrateTest, FailedTasksBecomeDueWhenRetriesArrive) {
  TestDB t(TestDB::Schema::Empty);
  ASSERT_TRUE(migrate(t.ctx(), t.db(), FirstMigrations(10)).has_value());
  t.MustExec(
      "INSERT INTO certificates (id, common_name, not_after) VALUES ('c1', 'a.example', '2026-01-01T00:00:00Z');"
      "INSERT INTO deployment_tasks (id, certificate_id, type, last_deployed_not_after, last_deploy_error) VALUES "
      "('failed', 'c1', 'file', '2026-01-01T00:00:00Z', 'permission denied'),"
      "('fine', 'c1', 'file', '2026-01-01T00:00:00Z', '');");
  ASSERT_TRUE(t.db().Migrate(t.ctx()).has_value());
  EXPECT_EQ(t.Column("SELECT id || ',' || quote(last_deployed_not_after) || ',' || deploy_failures || ',' || "
                     "quote(next_retry_at) FROM deployment_tasks ORDER BY id"),
            (std::vector<std::string>{"failed,NULL,1,NULL", "fine,'2026-01-01T00:00:00Z',0,NULL"}));
}

TEST(MigrateTest, DeliveredTasksKeepTheCurrentMaterial) {
  TestDB t(TestDB::Schema::Empty);
  ASSERT_TRUE(migrate(t.ctx(), t.db(), FirstMigrations(31)).has_value());
  t.MustExec(
      "INSERT INTO certificates (id, common_name, not_after, material_rev) VALUES "
      "('c1', 'a.example', '2026-01-01T00:00:00Z', 7);"
      "INSERT INTO deployment_tasks (id, certificate_id, type, last_deployed_not_after) VALUES "
      "('delivered', 'c1', 'file', '2026-01-01T00:00:00Z'), ('older', 'c1', 'file', '2025-10-01T00:00:00Z'),"
      "('new', 'c1', 'file', NULL);");
  ASSERT_TRUE(t.db().Migrate(t.ctx()).has_value());
  EXPECT_EQ(t.Column("SELECT id || ',' || quote(last_deployed_material_rev) FROM deployment_tasks ORDER BY id"),
            (std::vector<std::string>{"delivered,7", "new,NULL", "older,NULL"}));
}

TEST(MigrateTest, RevocationListsMoveIntoTheirParts) {
  TestDB t(TestDB::Schema::Empty);
  ASSERT_TRUE(migrate(t.ctx(), t.db(), FirstMigrations(39)).has_value());
  // Lists of several parts, of exactly one, of none, and a CA without one.
  t.MustExec(
      "INSERT INTO local_cas (id, name, certificate_pem, key_enc, not_after, crl_der) VALUES "
      "('long', 'L', 'pem', x'00', '2030-01-01T00:00:00Z', randomblob(7000)),"
      "('one', 'O', 'pem', x'00', '2030-01-01T00:00:00Z', randomblob(3072)),"
      "('empty', 'E', 'pem', x'00', '2030-01-01T00:00:00Z', x''),"
      "('none', 'N', 'pem', x'00', '2030-01-01T00:00:00Z', NULL)");
  const auto before = t.Column("SELECT id || ':' || hex(COALESCE(crl_der, x'')) FROM local_cas ORDER BY id");
  ASSERT_TRUE(t.db().Migrate(t.ctx()).has_value());
  EXPECT_EQ(t.Column("SELECT c.id || ':' || COALESCE((SELECT group_concat(h, '') FROM (SELECT hex(bytes) AS h FROM "
                     "local_ca_crl_parts p WHERE p.ca_id = c.id ORDER BY part)), '') FROM local_cas c ORDER BY c.id"),
            before);
  EXPECT_EQ(t.Column("SELECT ca_id || ':' || part || ':' || length(bytes) FROM local_ca_crl_parts ORDER BY ca_id, part"),
            (std::vector<std::string>{"long:0:3072", "long:1:3072", "long:2:856", "one:0:3072"}));
  EXPECT_EQ(t.Scalar("SELECT COUNT(*) FROM local_cas WHERE crl_der IS NOT NULL"), "0");
}

TEST(MigrateTest, ExistingAgentsAreNumberedByEnrolment) {
  const struct {
    std::string_view name;
    std::string agents;
    std::vector<std::string> want;
    std::string last;
  } kCases[] = {
      {.name = "three agents, a tie broken by id",
       .agents = "('b', 'B', '2025-01-02T00:00:00Z'), ('a', 'A', '2025-01-02T00:00:00Z'), "
                 "('z', 'Z', '2025-01-01T00:00:00Z')",
       .want = {"a=2", "b=3", "z=1"},
       .last = "3"},
      {.name = "no agents", .agents = "", .want = {}, .last = "0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TestDB t(TestDB::Schema::Empty);
    ASSERT_TRUE(migrate(t.ctx(), t.db(), FirstMigrations(14)).has_value());
    if (!c.agents.empty()) t.MustExec("INSERT INTO agents (id, name, created_at) VALUES " + c.agents);
    ASSERT_TRUE(t.db().Migrate(t.ctx()).has_value());
    EXPECT_EQ(t.Column("SELECT id || '=' || number FROM agents ORDER BY id"), c.want);
    EXPECT_EQ(t.Scalar("SELECT last FROM agent_numbers WHERE id = 1"), c.last);
  }
}

TEST(MigrateTest, FailingMigrationLeavesNoTrace) {
  TestDB t;
  auto schema_before = t.Column("SELECT sql FROM sqlite_master ORDER BY name");
  auto migrations = EmbeddedMigrations().value();
  migrations.push_back({"9999_broken.sql",
                        "CREATE TABLE half (x TEXT);\n"
                        "ALTER TABLE certificates ADD COLUMN half_done TEXT NOT NULL DEFAULT '';\n"
                        "INSERT INTO no_such_table VALUES (1);\n"});
  auto got = migrate(t.ctx(), t.db(), migrations);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "apply migration \"9999_broken.sql\": no such table: no_such_table");
  EXPECT_EQ(t.Column("SELECT sql FROM sqlite_master ORDER BY name"), schema_before);
  EXPECT_EQ(t.Scalar("SELECT COUNT(*) FROM schema_migrations"), std::to_string(MigrationNames().size()));

  // The next start continues with the migration that failed.
  migrations.back().Text = "CREATE TABLE whole (x TEXT);";
  ASSERT_TRUE(migrate(t.ctx(), t.db(), migrations).has_value());
  EXPECT_EQ(t.Scalar("SELECT COUNT(*) FROM schema_migrations"), std::to_string(MigrationNames().size() + 1));
}

TEST(MigrateTest, RefusesADatabaseOfANewerVersion) {
  TestDB t;
  t.MustExec("INSERT INTO schema_migrations (name) VALUES ('9999_future.sql')");
  auto schema_before = t.Column("SELECT sql FROM sqlite_master ORDER BY name");
  auto got = t.db().Migrate(t.ctx());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "database was migrated by a newer version of Quorvane (migration \"9999_future.sql\" is unknown to this "
            "one)");
  EXPECT_EQ(t.Column("SELECT sql FROM sqlite_master ORDER BY name"), schema_before);
}

TEST(MigrateTest, IgnoresUnknownOlderNames) {
  TestDB t;
  t.MustExec("INSERT INTO schema_migrations (name) VALUES ('0005b_hotfix.sql')");
  EXPECT_TRUE(t.db().Migrate(t.ctx()).has_value());
}

TEST(MigrateTest, CanceledContextAppliesNothing) {
  TestDB t(TestDB::Schema::Empty);
  ASSERT_TRUE(migrate(t.ctx(), t.db(), FirstMigrations(3)).has_value());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto got = t.db().Migrate(ctx);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(base::ErrCanceled)) << got.error().Message();
  EXPECT_EQ(t.Scalar("SELECT COUNT(*) FROM schema_migrations"), "3");
}

TEST(SchemaTest, DeletingARowFollowsTheReferenceRules) {
  TestDB t;
  t.MustExec(R"sql(
    INSERT INTO agents (id, name) VALUES ('a1', 'agent');
    INSERT INTO dns_credentials (id, name, provider, secrets_enc) VALUES ('d1', 'cred', 'rfc2136', x'00');
    INSERT INTO projects (id, name, dns_credential_id, created_at) VALUES ('p1', 'proj', 'd1', '2025-01-01T00:00:00Z');
    INSERT INTO certificates (id, common_name, dns_credential_id, project_id) VALUES ('c1', 'a.example', 'd1', 'p1');
    INSERT INTO certificates (id, common_name) VALUES ('c2', 'b.example');
    INSERT INTO deployment_tasks (id, certificate_id, type, agent_id) VALUES ('t1', 'c1', 'file', 'a1'), ('t2', 'c2', 'file', 'a1');
    INSERT INTO cert_history (id, certificate_id, event) VALUES ('h1', 'c1', 'issued');
    INSERT INTO notification_channels (id, name, type, config_enc) VALUES ('n1', 'mail', 'email', x'00');
    INSERT INTO notification_rules (id, channel_id, trigger_event) VALUES ('r1', 'n1', 'renewed');
    INSERT INTO local_cas (id, name, certificate_pem, key_enc, not_after, certificate_id)
      VALUES ('root', 'Root', 'pem', x'00', '2030-01-01T00:00:00Z', 'c1');
    INSERT INTO local_cas (id, name, parent_id, certificate_pem, key_enc, not_after)
      VALUES ('sub', 'Sub', 'root', 'pem', x'00', '2030-01-01T00:00:00Z');
    INSERT INTO local_ca_issued (ca_id, serial, not_after, issued_at) VALUES ('sub', '1f', '2030-01-01T00:00:00Z', '2025-01-01T00:00:00Z');
  )sql");

  const struct {
    std::string_view name;
    std::string del, check, want;
  } kCases[] = {
      {.name = "agent leaves its tasks without agent", .del = "DELETE FROM agents WHERE id = 'a1'",
       .check = "SELECT group_concat(id || ':' || quote(agent_id)) FROM deployment_tasks", .want = "t1:NULL,t2:NULL"},
      {.name = "credential is cleared in certificates and projects", .del = "DELETE FROM dns_credentials",
       .check = "SELECT quote((SELECT dns_credential_id FROM certificates WHERE id = 'c1')) || quote((SELECT dns_credential_id FROM projects))",
       .want = "NULLNULL"},
      {.name = "project is cleared in certificates", .del = "DELETE FROM projects",
       .check = "SELECT quote(project_id) FROM certificates WHERE id = 'c1'", .want = "NULL"},
      {.name = "certificate takes its tasks and history", .del = "DELETE FROM certificates WHERE id = 'c1'",
       .check = "SELECT (SELECT group_concat(id) FROM deployment_tasks) || '|' || (SELECT COUNT(*) FROM cert_history) || '|' || "
                "quote((SELECT certificate_id FROM local_cas WHERE id = 'root'))",
       .want = "t2|0|NULL"},
      {.name = "channel takes its rules", .del = "DELETE FROM notification_channels",
       .check = "SELECT COUNT(*) FROM notification_rules", .want = "0"},
      {.name = "CA takes its register", .del = "DELETE FROM local_cas WHERE id = 'sub'",
       .check = "SELECT COUNT(*) FROM local_ca_issued", .want = "0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto tx = t.db().Begin(t.ctx()).value();
    ASSERT_TRUE(tx.Exec(c.del).has_value());
    auto st = tx.Prepare(c.check).value();
    ASSERT_TRUE(st.Step().value());
    EXPECT_EQ(st.Text(0), c.want);
    // Each case starts again from the full set of rows.
    ASSERT_TRUE(tx.Rollback().has_value());
  }

  auto refused = t.db().Exec(t.ctx(), "DELETE FROM local_cas WHERE id = 'root'");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(ErrConstraint)) << refused.error().Message();
  EXPECT_EQ(t.Scalar("SELECT COUNT(*) FROM local_cas"), "2");
}

TEST(SchemaTest, UniqueRulesRefuseSecondRows) {
  TestDB t;
  t.MustExec(R"sql(
    INSERT INTO dns_credentials (id, name, provider, secrets_enc) VALUES ('d1', 'cred', 'rfc2136', x'00');
    INSERT INTO notification_channels (id, name, type, config_enc) VALUES ('n1', 'mail', 'email', x'00');
    INSERT INTO acme_accounts (id, ca_dir_url, email, private_key_enc) VALUES ('x1', 'https://ca/dir', 'a@b', x'00');
    INSERT INTO scan_findings (id, host, port, seen_at) VALUES ('s1', '10.0.0.1', 443, '2025-01-01T00:00:00Z');
  )sql");
  const struct {
    std::string_view name;
    std::string sql;
  } kCases[] = {
      {.name = "credential name", .sql = "INSERT INTO dns_credentials (id, name, provider, secrets_enc) VALUES ('d2', 'cred', 'x', x'00')"},
      {.name = "channel name", .sql = "INSERT INTO notification_channels (id, name, type, config_enc) VALUES ('n2', 'mail', 'x', x'00')"},
      {.name = "account per directory and e-mail", .sql = "INSERT INTO acme_accounts (id, ca_dir_url, email, private_key_enc) VALUES ('x2', 'https://ca/dir', 'a@b', x'00')"},
      {.name = "finding per host and port", .sql = "INSERT INTO scan_findings (id, host, port, seen_at) VALUES ('s2', '10.0.0.1', 443, '2025-01-01T00:00:00Z')"},
      {.name = "second agent number row", .sql = "INSERT INTO agent_numbers (id, last) VALUES (2, 0)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = t.db().Exec(t.ctx(), c.sql);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(ErrConstraint)) << got.error().Message();
  }
}

}  // namespace
}  // namespace quorvane::store
