#include "store/agent_repo.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "store/conventions.h"
#include "store/conventions_internal.h"
#include "store/repo_util.h"

namespace quorvane::store {
namespace {

// The 27 columns of every agent read, in the order ScanAgent fills the record.
#define QV_AGENT_COLUMNS                                                                                            \
  "id, name, hostname, status, capabilities, last_seen_at, created_at, secret_hash, cert_not_after, version, "     \
  "platform, addresses, remote_addr, restart_requested_at, scan_requested_at, inventory_at, update_requested_at, " \
  "number, update_started_at, outdated_since, auto_update_at, fqdn, update_from, remove_requested_at, "            \
  "remove_error, application, os_name"

Agent ScanAgent(const Stmt& row) {
  Agent a;
  a.ID = row.Text(0);
  a.Name = row.Text(1);
  a.Hostname = row.Text(2);
  a.Status = row.Text(3);
  a.Capabilities = splitSANs(row.Text(4));
  a.LastSeenAt = parseTime(row.NullableText(5));
  a.CreatedAt = parseTime(row.NullableText(6));
  a.SecretHash = row.Text(7);
  a.CertNotAfter = parseTime(row.NullableText(8));
  a.Version = row.Text(9);
  a.Platform = row.Text(10);
  a.Addresses = splitSANs(row.Text(11));
  a.RemoteAddr = row.Text(12);
  a.RestartRequestedAt = parseTime(row.NullableText(13));
  a.ScanRequestedAt = parseTime(row.NullableText(14));
  a.InventoryAt = parseTime(row.NullableText(15));
  a.UpdateRequestedAt = parseTime(row.NullableText(16));
  a.Number = row.Int(17);
  a.UpdateStartedAt = parseTime(row.NullableText(18));
  a.OutdatedSince = parseTime(row.NullableText(19));
  a.AutoUpdateAt = parseTime(row.NullableText(20));
  a.FQDN = row.Text(21);
  a.UpdateFrom = row.Text(22);
  a.RemoveRequestedAt = parseTime(row.NullableText(23));
  a.RemoveError = row.Text(24);
  a.Application = row.Text(25);
  a.OSName = row.Text(26);
  return a;
}

// The columns a heartbeat writes, in the order ScanHeartbeatFields reads them.
#define QV_HEARTBEAT_COLUMNS \
  "id, status, hostname, capabilities, last_seen_at, version, platform, addresses, remote_addr, application, os_name"
constexpr int kHeartbeatColumns = 11;

Agent ScanHeartbeatFields(const Stmt& row) {
  Agent a;
  a.ID = row.Text(0);
  a.Status = row.Text(1);
  a.Hostname = row.Text(2);
  a.Capabilities = splitSANs(row.Text(3));
  a.LastSeenAt = parseTime(row.NullableText(4));
  a.Version = row.Text(5);
  a.Platform = row.Text(6);
  a.Addresses = splitSANs(row.Text(7));
  a.RemoteAddr = row.Text(8);
  a.Application = row.Text(9);
  a.OSName = row.Text(10);
  return a;
}

// The request columns that setNow may set, each with its fixed statement.
struct RequestColumn {
  std::string_view Column;
  std::string_view SQL;
};
constexpr RequestColumn kRequestColumns[] = {
    {"restart_requested_at", "UPDATE agents SET restart_requested_at = ? WHERE id = ?"},
    {"update_requested_at", "UPDATE agents SET update_requested_at = ? WHERE id = ?"},
    {"scan_requested_at", "UPDATE agents SET scan_requested_at = ? WHERE id = ?"},
};

// The ignore list as stored: a JSON list of strings; '' for none.
Result<std::set<std::string>> DecodeIgnoredApps(std::string_view text) {
  std::set<std::string> keys;
  if (text.empty()) return keys;
  auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Error("invalid JSON");
  if (!doc.is_array()) return Error("not a JSON list");
  for (const auto& item : doc) {
    if (!item.is_string()) return Error("not a JSON list of strings");
    keys.insert(item.get<std::string>());
  }
  return keys;
}

// The columns of an agent's inventory state, in the order ScanInventoryState
// reads them.
#define QV_INVENTORY_STATE_COLUMNS "inventory_at, inventory_rev, ignored_apps"

// An ignore list that does not decode reads as empty.
InventoryState ScanInventoryState(const Stmt& row) {
  InventoryState s{.At = parseTime(row.NullableText(0)), .Rev = row.Int(1), .Ignored = {}};
  if (auto ignored = DecodeIgnoredApps(row.Text(2))) s.Ignored = std::move(*ignored);
  return s;
}

// Sorted by bytes, as the set keeps them; '' when no key remains.
std::string EncodeIgnoredApps(const std::set<std::string>& keys) {
  if (keys.empty()) return "";
  std::string out = "[";
  for (const std::string& key : keys) {
    if (out.size() > 1) out += ',';
    base::AppendJSONString(out, key, base::JSONEscape::HTMLSafe);
  }
  out += ']';
  return out;
}

bool RequestPresent(const std::optional<std::string>& column) { return column && !column->empty(); }

}  // namespace

std::string AgentRepo::now() const { return formatTime(NowSecond(*clock_)); }

Result<void> AgentRepo::Create(const base::Context& ctx, Agent& agent) const {
  if (agent.ID.empty()) agent.ID = NewID();
  agent.CreatedAt = NowSecond(*clock_);
  if (agent.Status.empty()) agent.Status = kAgentOffline;
  auto tx = db_.Begin(ctx);
  if (!tx) return Error::Wrap("insert agent", std::move(tx).error());
  QV_RETURN_IF_ERROR(Write(*tx, "number agent", "UPDATE agent_numbers SET last = last + 1 WHERE id = 1"));
  QV_ASSIGN_OR_RETURN(auto number, ReadRow(*tx, "number agent", "SELECT last FROM agent_numbers WHERE id = 1",
                                           [](const Stmt& row) { return row.Int(0); }));
  if (!number) return Error::Wrap("number agent", Error(ErrNoRows));
  QV_RETURN_IF_ERROR(Write(*tx, "insert agent",
                           "INSERT INTO agents (id, name, hostname, status, capabilities, last_seen_at, created_at, "
                           "secret_hash, cert_not_after, number, application) "
                           "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                           agent.ID, agent.Name, agent.Hostname, agent.Status, joinSANs(agent.Capabilities),
                           nullTime(agent.LastSeenAt), formatTime(agent.CreatedAt), agent.SecretHash,
                           nullTime(agent.CertNotAfter), *number, agent.Application));
  QV_RETURN_IF_ERROR(tx->Commit());
  agent.Number = *number;
  return Ok();
}

Result<std::optional<Agent>> AgentRepo::Get(const base::Context& ctx, std::string_view id) const {
  return ReadRow(db_, ctx, "get agent", "SELECT " QV_AGENT_COLUMNS " FROM agents WHERE id = ?", ScanAgent, id);
}

Result<std::vector<Agent>> AgentRepo::List(const base::Context& ctx) const {
  return ReadRows(db_, ctx, "list agents", "SELECT " QV_AGENT_COLUMNS " FROM agents ORDER BY number, hostname",
                  ScanAgent);
}

Result<std::vector<AgentNameStatus>> AgentRepo::ListNameStatus(const base::Context& ctx) const {
  return ReadRows(db_, ctx, "list agent status", "SELECT name, hostname, status FROM agents ORDER BY number, hostname",
                  [](const Stmt& row) {
                    return AgentNameStatus{.Name = row.Text(0), .Hostname = row.Text(1), .Status = row.Text(2)};
                  });
}

Result<std::map<std::string, std::int64_t, std::less<>>> AgentRepo::CountByStatus(const base::Context& ctx) const {
  QV_ASSIGN_OR_RETURN(auto rows, ReadRows(db_, ctx, "count agents by status",
                                          "SELECT status, COUNT(*) FROM agents GROUP BY status",
                                          [](const Stmt& row) { return std::pair(row.Text(0), row.Int(1)); }));
  return std::map<std::string, std::int64_t, std::less<>>(rows.begin(), rows.end());
}

Result<AgentCounts> AgentRepo::Counts(const base::Context& ctx) const {
  // status lies ahead of the inventory in each row, so this reads no report.
  QV_ASSIGN_OR_RETURN(auto counts, ReadRow(db_, ctx, "count agents",
                                           "SELECT COUNT(*), COALESCE(SUM(status = ?), 0) FROM agents",
                                           [](const Stmt& row) {
                                             return AgentCounts{.Total = row.Int(0), .Online = row.Int(1)};
                                           },
                                           kAgentOnline));
  return counts.value_or(AgentCounts{});
}

Result<AgentCommands> AgentRepo::Heartbeat(const base::Context& ctx, std::string_view id,
                                           const HeartbeatInfo& info) const {
  QV_ASSIGN_OR_RETURN(auto outcome, RecordHeartbeat(ctx, id, info));
  return outcome ? outcome->Commands : AgentCommands{};
}

Result<std::optional<HeartbeatOutcome>> AgentRepo::RecordHeartbeat(const base::Context& ctx, std::string_view id,
                                                                   const HeartbeatInfo& info) const {
  std::string stamp = now();
  auto tx = db_.Begin(ctx);
  if (!tx) return Error::Wrap("agent heartbeat", std::move(tx).error());

  // The heartbeat writes none of the request columns, so they are read with
  // the fields as they were, in one statement.
  struct Before {
    Agent Fields;
    std::optional<std::string> Restart, Scan, InventoryAt, Update, Remove;
  };
  QV_ASSIGN_OR_RETURN(auto before, ReadRow(*tx, "agent heartbeat",
                                           "SELECT " QV_HEARTBEAT_COLUMNS ", restart_requested_at, scan_requested_at, "
                                           "inventory_at, update_requested_at, remove_requested_at FROM agents WHERE id = ?",
                                           [](const Stmt& row) {
                                             constexpr int k = kHeartbeatColumns;
                                             return Before{ScanHeartbeatFields(row), row.NullableText(k),
                                                           row.NullableText(k + 1), row.NullableText(k + 2),
                                                           row.NullableText(k + 3), row.NullableText(k + 4)};
                                           },
                                           id));
  if (!before) return std::optional<HeartbeatOutcome>{};
  QV_ASSIGN_OR_RETURN(auto after, ReadRow(*tx, "agent heartbeat",
                                          "UPDATE agents SET status = ?1, capabilities = ?2, last_seen_at = ?3, "
                                          "hostname = CASE WHEN ?4 = '' THEN hostname ELSE ?4 END, "
                                          "version = CASE WHEN ?5 = '' THEN version ELSE ?5 END, "
                                          "platform = CASE WHEN ?6 = '' THEN platform ELSE ?6 END, "
                                          "addresses = CASE WHEN ?7 = '' THEN addresses ELSE ?7 END, "
                                          "remote_addr = CASE WHEN ?8 = '' THEN remote_addr ELSE ?8 END, "
                                          "application = CASE WHEN ?9 = '' THEN application ELSE ?9 END, "
                                          "os_name = CASE WHEN ?10 = '' THEN os_name ELSE ?10 END "
                                          "WHERE id = ?11 RETURNING " QV_HEARTBEAT_COLUMNS,
                                          ScanHeartbeatFields, kAgentOnline, joinSANs(info.Capabilities), stamp,
                                          info.Hostname, info.Version, info.Platform, joinSANs(info.Addresses),
                                          info.RemoteAddr, info.Application, info.OSName, id));
  if (!after) return Error::Wrap("agent heartbeat", Error(ErrNoRows));

  HeartbeatOutcome out{.Before = std::move(before->Fields), .After = std::move(*after)};
  AgentCommands& cmds = out.Commands;
  auto commit = [&]() -> Result<std::optional<HeartbeatOutcome>> {
    if (auto committed = tx->Commit(); !committed) return Error::Wrap("agent heartbeat", std::move(committed).error());
    return std::optional<HeartbeatOutcome>(std::move(out));
  };
  if (RequestPresent(before->Remove)) {
    // A pending removal holds back every other command until it is withdrawn.
    cmds.Remove = true;
    return commit();
  }
  if (RequestPresent(before->Restart)) {
    QV_RETURN_IF_ERROR(Write(*tx, "agent commands", "UPDATE agents SET restart_requested_at = NULL WHERE id = ?", id));
    cmds.Restart = true;
  }
  if (RequestPresent(before->Update)) {
    QV_RETURN_IF_ERROR(Write(*tx, "agent commands",
                             "UPDATE agents SET update_requested_at = NULL, restart_requested_at = NULL, "
                             "update_started_at = ?, update_from = version WHERE id = ?",
                             stamp, id));
    cmds.Update = true;
    cmds.Restart = false;
  }
  base::Time scan = parseTime(before->Scan);
  cmds.Scan = !base::IsZero(scan) && parseTime(before->InventoryAt) < scan;
  return commit();
}

Result<bool> AgentRepo::setNow(const base::Context& ctx, std::string_view id, std::string_view column) const {
  return ValueInTransaction(db_, ctx, fmt::format("set agent {}", column),
                            [&](Tx& tx) { return setNow(tx, id, column); });
}

Result<bool> AgentRepo::setNow(Tx& tx, std::string_view id, std::string_view column) const {
  QV_RETURN_IF_ERROR(Joins(db_, tx));
  for (const RequestColumn& c : kRequestColumns) {
    if (c.Column != column) continue;
    QV_ASSIGN_OR_RETURN(std::int64_t changed, Write(tx, fmt::format("set agent {}", column), c.SQL, now(), id));
    return changed > 0;
  }
  QV_CHECK(false, "setNow is called only with the request columns of kRequestColumns");
  return false;
}

Result<bool> AgentRepo::RequestRestart(const base::Context& ctx, std::string_view id) const {
  return setNow(ctx, id, "restart_requested_at");
}

Result<bool> AgentRepo::RequestRestart(Tx& tx, std::string_view id) const {
  return setNow(tx, id, "restart_requested_at");
}

Result<bool> AgentRepo::RequestUpdate(const base::Context& ctx, std::string_view id) const {
  return setNow(ctx, id, "update_requested_at");
}

Result<bool> AgentRepo::RequestUpdate(Tx& tx, std::string_view id) const {
  return setNow(tx, id, "update_requested_at");
}

Result<bool> AgentRepo::RequestScan(const base::Context& ctx, std::string_view id) const {
  return setNow(ctx, id, "scan_requested_at");
}

Result<bool> AgentRepo::RequestScan(Tx& tx, std::string_view id) const { return setNow(tx, id, "scan_requested_at"); }

Result<bool> AgentRepo::RequestRemove(const base::Context& ctx, std::string_view id) const {
  return ValueInTransaction(db_, ctx, "request agent removal", [&](Tx& tx) { return RequestRemove(tx, id); });
}

Result<bool> AgentRepo::RequestRemove(Tx& tx, std::string_view id) const {
  QV_RETURN_IF_ERROR(Joins(db_, tx));
  QV_ASSIGN_OR_RETURN(std::int64_t changed,
                      Write(tx, "request agent removal",
                            "UPDATE agents SET remove_requested_at = ?, remove_error = '' WHERE id = ?", now(), id));
  return changed > 0;
}

Result<void> AgentRepo::CancelRemove(const base::Context& ctx, std::string_view id,
                                     std::string_view error_text) const {
  return InTransaction(db_, ctx, "cancel agent removal", [&](Tx& tx) { return CancelRemove(tx, id, error_text); });
}

Result<void> AgentRepo::CancelRemove(Tx& tx, std::string_view id, std::string_view error_text) const {
  QV_RETURN_IF_ERROR(Joins(db_, tx));
  QV_RETURN_IF_ERROR(Write(tx, "cancel agent removal",
                           "UPDATE agents SET remove_requested_at = NULL, remove_error = ? WHERE id = ?", error_text,
                           id));
  return Ok();
}

Result<InventoryState> AgentRepo::SetInventory(const base::Context& ctx, std::string_view id,
                                               std::string_view report_json) const {
  if (report_json.size() > kMaxInventoryBytes) {
    return Error::Wrap("set agent inventory", Error(fmt::format("inventory of {} bytes exceeds the limit of {} bytes",
                                                                report_json.size(), kMaxInventoryBytes)));
  }
  std::optional<InventoryState> stored;
  QV_RETURN_IF_ERROR(InTransaction(db_, ctx, "set agent inventory", [&](Tx& tx) -> Result<void> {
    QV_ASSIGN_OR_RETURN(stored, ReadRow(tx, "set agent inventory",
                                        "UPDATE agents SET inventory = ?, inventory_at = ?, inventory_rev = inventory_rev + 1 "
                                        "WHERE id = ? RETURNING " QV_INVENTORY_STATE_COLUMNS,
                                        ScanInventoryState, report_json, now(), id));
    return Ok();
  }));
  return stored.value_or(InventoryState{});
}

Result<std::map<std::string, AgentScan>> AgentRepo::Scans(const base::Context& ctx) const {
  struct Row {
    std::string ID, Inventory, Ignored;
  };
  // Rows without a report are skipped here rather than in SQL: a condition
  // on the column would read every report twice.
  QV_ASSIGN_OR_RETURN(auto rows, ReadRows(db_, ctx, "list agent scans", "SELECT id, inventory, ignored_apps FROM agents",
                                          [](const Stmt& row) { return Row{row.Text(0), row.Text(1), row.Text(2)}; }));
  std::map<std::string, AgentScan> out;
  for (Row& r : rows) {
    if (r.Inventory.empty()) continue;
    auto ignored = DecodeIgnoredApps(r.Ignored);
    out.emplace(std::move(r.ID), AgentScan{.Inventory = std::move(r.Inventory),
                                           .Ignored = ignored ? std::move(*ignored) : std::set<std::string>{}});
  }
  return out;
}

Result<std::string> AgentRepo::Inventory(const base::Context& ctx, std::string_view id) const {
  QV_ASSIGN_OR_RETURN(auto inventory, ReadRow(db_, ctx, "get agent inventory",
                                              "SELECT inventory FROM agents WHERE id = ?",
                                              [](const Stmt& row) { return row.Text(0); }, id));
  return inventory.value_or(std::string());
}

Result<std::map<std::string, InventoryState>> AgentRepo::InventoryStates(const base::Context& ctx) const {
  struct Row {
    std::string ID;
    InventoryState State;
    std::string Ignored;
  };
  QV_ASSIGN_OR_RETURN(auto rows, ReadRows(db_, ctx, "list agent inventory states",
                                          "SELECT id, inventory_at, inventory_rev, ignored_apps FROM agents",
                                          [](const Stmt& row) {
                                            return Row{.ID = row.Text(0),
                                                       .State = {.At = parseTime(row.NullableText(1)),
                                                                 .Rev = row.Int(2),
                                                                 .Ignored = {}},
                                                       .Ignored = row.Text(3)};
                                          }));
  std::map<std::string, InventoryState> out;
  for (Row& r : rows) {
    if (auto ignored = DecodeIgnoredApps(r.Ignored)) r.State.Ignored = std::move(*ignored);
    out.emplace(std::move(r.ID), std::move(r.State));
  }
  return out;
}

Result<InventoryState> AgentRepo::ReadInventoryState(const base::Context& ctx, std::string_view id) const {
  QV_ASSIGN_OR_RETURN(auto state, ReadRow(db_, ctx, "get agent inventory state",
                                          "SELECT " QV_INVENTORY_STATE_COLUMNS " FROM agents WHERE id = ?",
                                          ScanInventoryState, id));
  return state.value_or(InventoryState{});
}

Result<StoredInventory> AgentRepo::ReadInventory(const base::Context& ctx, std::string_view id) const {
  QV_ASSIGN_OR_RETURN(auto stored, ReadRow(db_, ctx, "get agent inventory",
                                           "SELECT inventory_at, inventory_rev, inventory FROM agents WHERE id = ?",
                                           [](const Stmt& row) {
                                             return StoredInventory{.At = parseTime(row.NullableText(0)),
                                                                    .Rev = row.Int(1),
                                                                    .JSON = row.Text(2)};
                                           },
                                           id));
  return stored.value_or(StoredInventory{});
}

Result<void> AgentRepo::EachInventory(const base::Context& ctx, const VisitInventory& visit) const {
  return EachRow(db_, ctx, "list agent inventories", "SELECT id, inventory_at, inventory_rev, inventory FROM agents",
                 [&](const Stmt& row) {
                   return visit(row.TextView(0), InventoryView{.At = parseTime(row.NullableTextView(1)),
                                                              .Rev = row.Int(2),
                                                              .JSON = row.TextView(3)});
                 });
}

namespace {

Result<std::set<std::string>> ReadIgnoredApps(Conn& conn, std::string_view id) {
  QV_ASSIGN_OR_RETURN(auto text, ReadRow(conn, "get ignored apps", "SELECT ignored_apps FROM agents WHERE id = ?",
                                         [](const Stmt& row) { return row.Text(0); }, id));
  auto keys = DecodeIgnoredApps(text.value_or(std::string()));
  if (!keys) return Error::Wrap("decode ignored apps", std::move(keys).error());
  return keys;
}

}  // namespace

Result<std::set<std::string>> AgentRepo::IgnoredApps(const base::Context& ctx, std::string_view id) const {
  auto conn = db_.Acquire(ctx);
  if (!conn) return Error::Wrap("get ignored apps", std::move(conn).error());
  return ReadIgnoredApps(*conn, id);
}

Result<void> AgentRepo::SetAppIgnored(const base::Context& ctx, std::string_view id, std::string_view key,
                                      bool ignored) const {
  return InTransaction(db_, ctx, "set ignored apps", [&](Tx& tx) { return SetAppIgnored(tx, id, key, ignored); });
}

Result<void> AgentRepo::SetAppIgnored(Tx& tx, std::string_view id, std::string_view key, bool ignored) const {
  QV_RETURN_IF_ERROR(Joins(db_, tx));
  // Read and written in one transaction, so two operators hiding two
  // applications at once both keep their key.
  QV_ASSIGN_OR_RETURN(std::set<std::string> keys, ReadIgnoredApps(tx, id));
  if (ignored) {
    keys.emplace(key);
  } else {
    keys.erase(std::string(key));
  }
  QV_ASSIGN_OR_RETURN(std::int64_t changed, Write(tx, "set ignored apps",
                                                  "UPDATE agents SET ignored_apps = ? WHERE id = ?",
                                                  EncodeIgnoredApps(keys), id));
  if (changed == 0) return Error(ErrNoRows);
  return Ok();
}

Result<void> AgentRepo::MarkStaleOffline(const base::Context& ctx, base::Time bound) const {
  return WriteOnly(db_, ctx, "mark stale agents offline",
                   "UPDATE agents SET status = ? WHERE status = ? AND (last_seen_at IS NULL OR last_seen_at < ?)",
                   kAgentOffline, kAgentOnline, formatTime(bound));
}

Result<void> AgentRepo::SetCertExpiry(const base::Context& ctx, std::string_view id, base::Time not_after) const {
  return WriteOnly(db_, ctx, "set agent certificate expiry", "UPDATE agents SET cert_not_after = ? WHERE id = ?",
                   nullTime(not_after), id);
}

Result<bool> AgentRepo::SetName(const base::Context& ctx, std::string_view id, std::string_view name) const {
  return ValueInTransaction(db_, ctx, "set agent name", [&](Tx& tx) { return SetName(tx, id, name); });
}

Result<bool> AgentRepo::SetName(Tx& tx, std::string_view id, std::string_view name) const {
  QV_RETURN_IF_ERROR(Joins(db_, tx));
  QV_ASSIGN_OR_RETURN(std::int64_t changed,
                      Write(tx, "set agent name", "UPDATE agents SET name = ? WHERE id = ?", name, id));
  return changed > 0;
}

Result<void> AgentRepo::SetFQDN(const base::Context& ctx, std::string_view id, std::string_view fqdn) const {
  return WriteOnly(db_, ctx, "set agent fqdn", "UPDATE agents SET fqdn = ? WHERE id = ?", fqdn, id);
}

Result<void> AgentRepo::SetOutdated(const base::Context& ctx, std::string_view id, bool outdated,
                                    base::Time since) const {
  if (outdated) {
    return WriteOnly(db_, ctx, "mark agent outdated",
                     "UPDATE agents SET outdated_since = COALESCE(outdated_since, ?) WHERE id = ?", formatTime(since),
                     id);
  }
  return WriteOnly(db_, ctx, "mark agent outdated", "UPDATE agents SET outdated_since = NULL WHERE id = ?", id);
}

Result<void> AgentRepo::RequestAutoUpdate(const base::Context& ctx, std::string_view id, base::Time at) const {
  return InTransaction(db_, ctx, "request agent auto update",
                       [&](Tx& tx) { return RequestAutoUpdate(tx, id, at); });
}

Result<void> AgentRepo::RequestAutoUpdate(Tx& tx, std::string_view id, base::Time at) const {
  QV_RETURN_IF_ERROR(Joins(db_, tx));
  std::string stamp = formatTime(at);
  QV_RETURN_IF_ERROR(Write(tx, "request agent auto update",
                           "UPDATE agents SET update_requested_at = ?, auto_update_at = ? WHERE id = ?", stamp, stamp,
                           id));
  return Ok();
}

Result<bool> AgentRepo::Delete(const base::Context& ctx, std::string_view id) const {
  return ValueInTransaction(db_, ctx, "delete agent", [&](Tx& tx) { return Delete(tx, id); });
}

Result<bool> AgentRepo::Delete(Tx& tx, std::string_view id) const {
  QV_RETURN_IF_ERROR(Joins(db_, tx));
  QV_ASSIGN_OR_RETURN(std::int64_t changed, Write(tx, "delete agent", "DELETE FROM agents WHERE id = ?", id));
  return changed > 0;
}

Result<void> AgentRepo::DeleteFailedEnrollment(const base::Context& ctx, std::string_view id) const {
  constexpr std::string_view kPhrase = "delete failed enrollment";
  auto tx = db_.Begin(ctx);
  if (!tx) return Error::Wrap(kPhrase, std::move(tx).error());
  QV_ASSIGN_OR_RETURN(auto number, ReadRow(*tx, kPhrase, "SELECT number FROM agents WHERE id = ?",
                                           [](const Stmt& row) { return row.Int(0); }, id));
  if (!number) return Ok();  // the transaction rolls back unused
  QV_RETURN_IF_ERROR(Write(*tx, kPhrase, "DELETE FROM agents WHERE id = ?", id));
  if (*number > 0) {
    // Given back only while it is still the last number handed out; when
    // another agent enrolled meanwhile, the gap stays.
    QV_RETURN_IF_ERROR(
        Write(*tx, kPhrase, "UPDATE agent_numbers SET last = last - 1 WHERE id = 1 AND last = ?", *number));
  }
  return tx->Commit();
}

#undef QV_AGENT_COLUMNS

}  // namespace quorvane::store
