#include "store/deployment_task_repo.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "store/conventions.h"
#include "store/conventions_internal.h"
#include "store/repo_util.h"

namespace quorvane::store {
namespace {

#define QV_TASK_COLUMNS(p)                                                                                    \
  p "id, " p "certificate_id, " p "type, " p "config, " p "agent_id, " p "run_on_server, " p "sort_order, " p \
    "created_at, " p "last_deploy_at, " p "last_deployed_not_after, " p "last_deploy_error, " p                 \
    "deploy_failures, " p "next_retry_at, " p "claimed_at, " p "last_deploy_error_msg"

// The due rule: the certificate has an expiry, the task has not delivered
// (or given up on) that expiry with the current material, and no retry delay
// is pending. The material counts, not only the expiry: a renewal may keep
// the expiry of the certificate before.
#define QV_DUE_SQL(clause) QV_DUE_SQL_WITH("", clause)
// The same with further columns of the certificate after the task's.
#define QV_DUE_SQL_WITH(extra, clause)                                                                    \
  "SELECT " QV_TASK_COLUMNS("dt.") extra                                                                   \
  " FROM deployment_tasks dt JOIN certificates c ON c.id = dt.certificate_id"                             \
  " WHERE " clause " AND c.not_after IS NOT NULL"                                                 \
  " AND (dt.last_deployed_not_after IS NULL OR dt.last_deployed_not_after != c.not_after"          \
  " OR dt.last_deployed_material_rev IS NULL OR dt.last_deployed_material_rev != c.material_rev)" \
  " AND (dt.next_retry_at IS NULL OR dt.next_retry_at <= ?)"                                      \
  " ORDER BY dt.sort_order, dt.created_at"

constexpr std::string_view kTaskGetSQL = "SELECT " QV_TASK_COLUMNS("") " FROM deployment_tasks WHERE id = ?";
constexpr std::string_view kByCertificateSQL =
    "SELECT " QV_TASK_COLUMNS("") " FROM deployment_tasks WHERE certificate_id = ? ORDER BY sort_order, created_at";
constexpr std::string_view kAssignedSQL = "SELECT " QV_TASK_COLUMNS(
    "") " FROM deployment_tasks WHERE agent_id = ? AND run_on_server = 0 ORDER BY sort_order, created_at";
constexpr std::string_view kAssignedToAgentsSQL = "SELECT " QV_TASK_COLUMNS(
    "") " FROM deployment_tasks WHERE agent_id IS NOT NULL AND run_on_server = 0 ORDER BY agent_id, sort_order, created_at";
constexpr std::string_view kTaskListSQL =
    "SELECT " QV_TASK_COLUMNS("") " FROM deployment_tasks ORDER BY certificate_id, sort_order, created_at";
// The config column is replaced by an empty text, so ScanTask reads the same
// positions; the stored creation time follows for the order. Every row is
// read, so one pass over the table (not a walk of the index with a lookup
// per row), and the rows are ordered after the read: the engine's sorter
// would copy each whole row twice to order them.
constexpr std::string_view kListWithoutConfigSQL =
    "SELECT id, certificate_id, type, '', agent_id, run_on_server, sort_order, created_at, last_deploy_at, "
    "last_deployed_not_after, last_deploy_error, deploy_failures, next_retry_at, claimed_at, last_deploy_error_msg, "
    "created_at FROM deployment_tasks NOT INDEXED";
// One pass over the table, as kListWithoutConfigSQL, with the shown columns only.
constexpr std::string_view kEachShownSQL =
    "SELECT id, certificate_id, type, agent_id, run_on_server, sort_order, created_at, last_deploy_at, "
    "last_deploy_error, last_deploy_error_msg, next_retry_at, claimed_at FROM deployment_tasks NOT INDEXED";
constexpr std::string_view kDueForAgentSQL = QV_DUE_SQL("dt.agent_id = ? AND dt.run_on_server = 0");
// After the 15 task columns: what the agent's poll delivers.
constexpr std::string_view kDeliveriesForAgentSQL =
    QV_DUE_SQL_WITH(", c.common_name, c.certificate_pem, c.chain_pem, c.private_key_enc, c.material_rev",
                    "dt.agent_id = ? AND dt.run_on_server = 0");
constexpr std::string_view kDueForServerSQL = QV_DUE_SQL("dt.run_on_server = 1");

// Resetting the run state makes the task due again; claimed_at stays.
#define QV_RESET_RUN_STATE                                                                                      \
  "last_deploy_at = NULL, last_deployed_not_after = NULL, last_deployed_material_rev = NULL, "           \
  "last_deploy_error = '', last_deploy_error_msg = '', deploy_failures = 0, next_retry_at = NULL"

// A failure in one statement, so that concurrent results cannot lose a count.
// ?4 retries, ?5 interval and ?6 cap in milliseconds, ?7 now in Unix
// milliseconds. n (the failure number) restarts at 1 after the task gave up;
// the delay is min(interval * 2^(n-1), cap), which is what RetryPolicy::Delay
// computes step by step; the shift is bounded and an overflowing product
// turns into a large real, so MIN still picks the cap.
// The material revision a run delivered: the one given, or else the
// certificate's current one.
#define QV_DELIVERED_REV(param) \
  "COALESCE(" param ", (SELECT c.material_rev FROM certificates c WHERE c.id = deployment_tasks.certificate_id))"
#define QV_FAILURE_N "(CASE WHEN ?4 > 0 AND deploy_failures > ?4 THEN 1 ELSE deploy_failures + 1 END)"
#define QV_FAILURE_GIVES_UP "(?5 <= 0 OR (?4 > 0 AND " QV_FAILURE_N " > ?4))"
constexpr std::string_view kRecordFailureSQL =
    "UPDATE deployment_tasks SET last_deploy_at = ?1, last_deploy_error = ?2, last_deploy_error_msg = ?3, "
    "deploy_failures = " QV_FAILURE_N ", "
    "next_retry_at = CASE WHEN " QV_FAILURE_GIVES_UP " THEN NULL ELSE "
    "strftime('%Y-%m-%dT%H:%M:%SZ', (?7 + MIN(?5 * (1 << MIN(" QV_FAILURE_N " - 1, 62)), ?6)) / 1000, 'unixepoch') END, "
    "last_deployed_not_after = CASE WHEN " QV_FAILURE_GIVES_UP " THEN ?8 ELSE last_deployed_not_after END, "
    "last_deployed_material_rev = CASE WHEN " QV_FAILURE_GIVES_UP " THEN " QV_DELIVERED_REV("?10") " "
    "ELSE last_deployed_material_rev END "
    "WHERE id = ?9";

std::int64_t Millis(base::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

DeploymentTask ScanTask(const Stmt& row) {
  DeploymentTask t;
  t.ID = row.Text(0);
  t.CertificateID = row.Text(1);
  t.Type = row.Text(2);
  t.Config = row.Text(3);
  t.AgentID = row.Text(4);
  t.OnServer = row.Flag(5);
  t.SortOrder = row.Int(6);
  t.CreatedAt = parseTime(row.NullableTextView(7));
  t.LastDeployAt = parseTime(row.NullableTextView(8));
  t.LastDeployedNotAfter = parseTime(row.NullableTextView(9));
  t.LastDeployError = row.Text(10);
  t.DeployFailures = row.Int(11);
  t.NextRetryAt = parseTime(row.NullableTextView(12));
  t.ClaimedAt = parseTime(row.NullableTextView(13));
  t.LastDeployErrorMsg = row.Text(14);
  return t;
}

}  // namespace

std::optional<base::Duration> RetryPolicy::Delay(std::int64_t n) const {
  if (Interval <= base::Duration::zero() || (Retries > 0 && n > Retries)) return std::nullopt;
  base::Duration cap = std::max(MaxInterval, Interval);
  base::Duration d = Interval;
  while (n > 1 && d < cap) {
    d *= 2;
    n--;
  }
  return std::min(d, cap);
}

Result<DeploymentTask> DeploymentTaskRepo::scan(const Stmt& row) const {
  DeploymentTask t = ScanTask(row);
  auto config = unseal(sealer_, t.Config);
  if (!config) return Error::Wrap("deployment task " + t.ID + ": config", std::move(config).error());
  t.Config = std::move(*config);
  return t;
}

template <class... Args>
Result<std::vector<DeploymentTask>> DeploymentTaskRepo::list(const base::Context& ctx, std::string_view phrase,
                                                             std::string_view sql, const Args&... args) const {
  auto conn = db_.Acquire(ctx);
  if (!conn) return Error::Wrap(phrase, std::move(conn).error());
  auto st = conn->Prepare(sql);
  if (!st) return Error::Wrap(phrase, std::move(st).error());
  st->Bind(args...);
  std::vector<DeploymentTask> out;
  while (true) {
    QV_ASSIGN_OR_RETURN(bool row, st->Step());
    if (!row) break;
    QV_ASSIGN_OR_RETURN(DeploymentTask t, scan(*st));
    out.push_back(std::move(t));
  }
  return out;
}

Result<void> DeploymentTaskRepo::Create(const base::Context& ctx, DeploymentTask& task) const {
  return InTransaction(db_, ctx, "insert deployment task", [&](Tx& tx) { return Create(tx, task); });
}

Result<void> DeploymentTaskRepo::Create(Tx& tx, DeploymentTask& task) const {
  QV_RETURN_IF_ERROR(Joins(db_, tx));
  if (task.ID.empty()) task.ID = NewID();
  task.CreatedAt = clock_->Now();
  if (task.Config.empty()) task.Config = "{}";
  QV_ASSIGN_OR_RETURN(std::string config, seal(sealer_, task.Config));
  QV_RETURN_IF_ERROR(Write(tx, "insert deployment task",
                           "INSERT INTO deployment_tasks (id, certificate_id, type, config, agent_id, run_on_server, "
                           "sort_order, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                           task.ID, task.CertificateID, task.Type, config, nullString(task.AgentID), task.OnServer,
                           task.SortOrder, formatTime(task.CreatedAt)));
  return Ok();
}

Result<std::optional<DeploymentTask>> DeploymentTaskRepo::Get(const base::Context& ctx, std::string_view id) const {
  auto conn = db_.Acquire(ctx);
  if (!conn) return Error::Wrap("get deployment task", std::move(conn).error());
  auto st = conn->Prepare(kTaskGetSQL);
  if (!st) return Error::Wrap("get deployment task", std::move(st).error());
  st->Bind(id);
  auto row = st->Step();
  if (!row) return Error::Wrap("get deployment task", std::move(row).error());
  if (!*row) return std::optional<DeploymentTask>{};
  QV_ASSIGN_OR_RETURN(DeploymentTask t, scan(*st));
  return std::optional<DeploymentTask>(std::move(t));
}

Result<std::vector<DeploymentTask>> DeploymentTaskRepo::ListByCertificate(const base::Context& ctx,
                                                                          std::string_view cert_id) const {
  return list(ctx, "list deployment tasks", kByCertificateSQL, cert_id);
}

Result<std::vector<DeploymentTask>> DeploymentTaskRepo::ListAssignedToAgent(const base::Context& ctx,
                                                                            std::string_view agent_id) const {
  return list(ctx, "list agent deployment tasks", kAssignedSQL, agent_id);
}

Result<std::map<std::string, std::vector<DeploymentTask>>> DeploymentTaskRepo::ListAssignedToAgents(
    const base::Context& ctx) const {
  QV_ASSIGN_OR_RETURN(std::vector<DeploymentTask> all, list(ctx, "list agents' deployment tasks", kAssignedToAgentsSQL));
  std::map<std::string, std::vector<DeploymentTask>> out;
  for (auto& t : all) out[t.AgentID].push_back(std::move(t));
  return out;
}

Result<std::int64_t> DeploymentTaskRepo::ChangeCount(const base::Context& ctx) const {
  return store::ChangeCount(db_, ctx, "deployment_tasks");
}

Result<std::vector<DeploymentTask>> DeploymentTaskRepo::ListByAgent(const base::Context& ctx,
                                                                    std::string_view agent_id) const {
  return list(ctx, "list pending deployment tasks", kDueForAgentSQL, agent_id, formatTime(clock_->Now()));
}

Result<std::vector<TaskDelivery>> DeploymentTaskRepo::ListByAgentWithMaterial(const base::Context& ctx,
                                                                              std::string_view agent_id) const {
  return ReadRows(
      db_, ctx, "list pending deployment tasks", kDeliveriesForAgentSQL,
      [this](const Stmt& row) -> Result<TaskDelivery> {
        QV_ASSIGN_OR_RETURN(DeploymentTask task, scan(row));
        return TaskDelivery{.Task = std::move(task),
                            .CommonName = row.Text(15),
                            .CertificatePEM = row.Text(16),
                            .ChainPEM = row.Text(17),
                            .PrivateKeyEnc = row.Bytes(18),
                            .MaterialRev = row.Int(19)};
      },
      agent_id, formatTime(clock_->Now()));
}

Result<std::vector<DeploymentTask>> DeploymentTaskRepo::ListPendingServer(const base::Context& ctx) const {
  return list(ctx, "list pending deployment tasks", kDueForServerSQL, formatTime(clock_->Now()));
}

Result<std::int64_t> DeploymentTaskRepo::CountFailed(const base::Context& ctx) const {
  QV_ASSIGN_OR_RETURN(auto n, ReadRow(db_, ctx, "count failed tasks",
                                      "SELECT COUNT(*) FROM deployment_tasks WHERE last_deploy_error != ''",
                                      [](const Stmt& row) { return row.Int(0); }));
  return n.value_or(0);
}

Result<bool> DeploymentTaskRepo::DeliveredCurrent(const base::Context& ctx, std::string_view cert_id) const {
  QV_ASSIGN_OR_RETURN(auto pem, DeliveredCertificate(ctx, cert_id));
  return pem.has_value();
}

namespace {

// Every task of the certificate against those that delivered its current
// expiry and material without an error, with the certificate's PEM.
constexpr std::string_view kDeliveredSQL =
    "SELECT COUNT(*), SUM(CASE WHEN dt.last_deploy_error = '' AND dt.last_deployed_not_after = c.not_after"
    " AND dt.last_deployed_material_rev = c.material_rev THEN 1 ELSE 0 END), MAX(c.certificate_pem)"
    " FROM deployment_tasks dt JOIN certificates c ON c.id = dt.certificate_id WHERE dt.certificate_id = ?";

Result<std::optional<std::string>> DeliveredOn(Conn& conn, std::string_view cert_id) {
  struct counted {
    std::int64_t Tasks, Delivered;
    std::string PEM;
  };
  QV_ASSIGN_OR_RETURN(auto counts,
                      ReadRow(conn, "count delivered tasks", kDeliveredSQL,
                              [](const Stmt& row) { return counted{row.Int(0), row.Int(1), row.Text(2)}; }, cert_id));
  if (!counts || counts->Tasks == 0 || counts->Tasks != counts->Delivered) return std::optional<std::string>{};
  return std::optional<std::string>(std::move(counts->PEM));
}

}  // namespace

Result<std::optional<std::string>> DeploymentTaskRepo::DeliveredCertificate(const base::Context& ctx,
                                                                            std::string_view cert_id) const {
  auto conn = db_.Acquire(ctx);
  if (!conn) return Error::Wrap("count delivered tasks", std::move(conn).error());
  return DeliveredOn(*conn, cert_id);
}

Result<std::optional<std::string>> DeploymentTaskRepo::DeliveredCertificate(Tx& tx, std::string_view cert_id) const {
  QV_RETURN_IF_ERROR(Joins(db_, tx));
  return DeliveredOn(tx, cert_id);
}

Result<std::vector<DeploymentTask>> DeploymentTaskRepo::List(const base::Context& ctx) const {
  return list(ctx, "list deployment tasks", kTaskListSQL);
}

Result<std::vector<DeploymentTask>> DeploymentTaskRepo::ListWithoutConfig(const base::Context& ctx) const {
  auto conn = db_.Acquire(ctx);
  if (!conn) return Error::Wrap("list deployment tasks", std::move(conn).error());
  auto st = conn->Prepare(kListWithoutConfigSQL);
  if (!st) return Error::Wrap("list deployment tasks", std::move(st).error());
  std::vector<DeploymentTask> read;
  std::vector<std::string> created;  // as stored: the order compares the texts, as ORDER BY does
  while (true) {
    auto row = st->Step();
    if (!row) return Error::Wrap("list deployment tasks", std::move(row).error());
    if (!*row) break;
    read.push_back(ScanTask(*st));
    created.push_back(st->Text(15));
  }
  // The order of List: by certificate, sort order and creation time, ties
  // in the order the table holds them.
  std::vector<std::size_t> order(read.size());
  for (std::size_t i = 0; i < order.size(); i++) order[i] = i;
  std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) {
    if (int c = read[a].CertificateID.compare(read[b].CertificateID); c != 0) return c < 0;
    if (read[a].SortOrder != read[b].SortOrder) return read[a].SortOrder < read[b].SortOrder;
    return created[a] < created[b];
  });
  std::vector<DeploymentTask> out;
  out.reserve(read.size());
  for (std::size_t i : order) out.push_back(std::move(read[i]));
  return out;
}

Result<void> DeploymentTaskRepo::EachShown(const base::Context& ctx, const ShownVisit& visit) const {
  // A NULL time reads as an empty text, which parses to the same zero time.
  return EachRow(db_, ctx, "list deployment tasks", kEachShownSQL, [&](const Stmt& row) {
    return visit({.ID = row.TextView(0),
                  .CertificateID = row.TextView(1),
                  .Type = row.TextView(2),
                  .AgentID = row.TextView(3),
                  .OnServer = row.Flag(4),
                  .SortOrder = row.Int(5),
                  .CreatedAt = row.TextView(6),
                  .LastDeployAt = parseTime(row.TextView(7)),
                  .LastDeployError = row.TextView(8),
                  .LastDeployErrorMsg = row.TextView(9),
                  .NextRetryAt = parseTime(row.TextView(10)),
                  .ClaimedAt = parseTime(row.TextView(11))});
  });
}

Result<void> DeploymentTaskRepo::RecordDeployResult(const base::Context& ctx, std::string_view id,
                                                    base::Time not_after, std::string_view error_text,
                                                    std::string_view error_msg,
                                                    std::optional<std::int64_t> material_rev, const Also& also) const {
  return InTransaction(db_, ctx, "record deploy result", [&](Tx& tx) -> Result<void> {
    QV_RETURN_IF_ERROR(RecordDeployResult(tx, id, not_after, error_text, error_msg, material_rev));
    if (also) return also(tx);
    return Ok();
  });
}

Result<void> DeploymentTaskRepo::RecordDeployResult(Tx& tx, std::string_view id, base::Time not_after,
                                                    std::string_view error_text, std::string_view error_msg,
                                                    std::optional<std::int64_t> material_rev) const {
  QV_RETURN_IF_ERROR(Joins(db_, tx));
  base::Time now = clock_->Now();
  if (error_text.empty()) {
    QV_RETURN_IF_ERROR(Write(tx, "record deploy result",
                             "UPDATE deployment_tasks SET last_deploy_at = ?, last_deployed_not_after = ?, "
                             "last_deployed_material_rev = " QV_DELIVERED_REV("?") ", "
                             "last_deploy_error = '', last_deploy_error_msg = '', deploy_failures = 0, "
                             "next_retry_at = NULL WHERE id = ?",
                             formatTime(now), nullTime(not_after), material_rev, id));
  } else {
    base::Duration cap = std::max(policy_.MaxInterval, policy_.Interval);
    std::int64_t now_ms = Millis(now.time_since_epoch());
    QV_RETURN_IF_ERROR(Write(tx, "record deploy result", kRecordFailureSQL, formatTime(now), error_text, error_msg,
                             policy_.Retries, Millis(policy_.Interval), Millis(cap), now_ms, nullTime(not_after), id,
                             material_rev));
  }
  return Ok();
}

Result<bool> DeploymentTaskRepo::ClaimStaggered(const base::Context& ctx, const DeploymentTask& task,
                                                base::Duration gap, base::Time now) const {
  std::string now_text = formatTime(now);
  std::string cutoff = formatTime(now - gap);
  auto changed = db_.Exec(ctx,
                          "UPDATE deployment_tasks SET claimed_at = ? WHERE id = ? AND NOT EXISTS ("
                          "SELECT 1 FROM deployment_tasks s "
                          "WHERE s.certificate_id = ? AND s.type = ? AND s.id != ? AND ("
                          "(s.claimed_at IS NOT NULL AND s.claimed_at > ?) OR "
                          "(s.last_deploy_at IS NOT NULL AND s.last_deploy_at > ?)))",
                          now_text, task.ID, task.CertificateID, task.Type, task.ID, cutoff, cutoff);
  if (!changed) return Error::Wrap("claim deployment task", std::move(changed).error());
  return *changed > 0;
}

Result<void> DeploymentTaskRepo::Update(const base::Context& ctx, DeploymentTask& task) const {
  return InTransaction(db_, ctx, "update deployment task", [&](Tx& tx) { return Update(tx, task); });
}

Result<void> DeploymentTaskRepo::Update(Tx& tx, DeploymentTask& task) const {
  QV_RETURN_IF_ERROR(Joins(db_, tx));
  if (task.Config.empty()) task.Config = "{}";
  QV_ASSIGN_OR_RETURN(std::string config, seal(sealer_, task.Config));
  QV_RETURN_IF_ERROR(Write(tx, "update deployment task",
                           "UPDATE deployment_tasks SET type = ?, config = ?, agent_id = ?, run_on_server = ?, "
                           QV_RESET_RUN_STATE " WHERE id = ?",
                           task.Type, config, nullString(task.AgentID), task.OnServer, task.ID));
  return Ok();
}

Result<void> DeploymentTaskRepo::Redeploy(const base::Context& ctx, std::string_view id) const {
  return InTransaction(db_, ctx, "redeploy task", [&](Tx& tx) { return Redeploy(tx, id); });
}

Result<void> DeploymentTaskRepo::Redeploy(Tx& tx, std::string_view id) const {
  QV_RETURN_IF_ERROR(Joins(db_, tx));
  QV_RETURN_IF_ERROR(Write(tx, "redeploy task", "UPDATE deployment_tasks SET " QV_RESET_RUN_STATE " WHERE id = ?", id));
  return Ok();
}

Result<void> DeploymentTaskRepo::RedeployCertificate(const base::Context& ctx, std::string_view cert_id) const {
  return InTransaction(db_, ctx, "redeploy certificate", [&](Tx& tx) { return RedeployCertificate(tx, cert_id); });
}

Result<void> DeploymentTaskRepo::RedeployCertificate(Tx& tx, std::string_view cert_id) const {
  QV_RETURN_IF_ERROR(Joins(db_, tx));
  QV_RETURN_IF_ERROR(Write(tx, "redeploy certificate",
                           "UPDATE deployment_tasks SET " QV_RESET_RUN_STATE " WHERE certificate_id = ?", cert_id));
  return Ok();
}

Result<bool> DeploymentTaskRepo::Delete(const base::Context& ctx, std::string_view id) const {
  return ValueInTransaction(db_, ctx, "delete deployment task", [&](Tx& tx) { return Delete(tx, id); });
}

Result<bool> DeploymentTaskRepo::Delete(Tx& tx, std::string_view id) const {
  QV_RETURN_IF_ERROR(Joins(db_, tx));
  QV_ASSIGN_OR_RETURN(std::int64_t changed,
                      Write(tx, "delete deployment task", "DELETE FROM deployment_tasks WHERE id = ?", id));
  return changed > 0;
}

Result<std::map<std::string, AgentDeployCount>> DeploymentTaskRepo::CountByAgent(const base::Context& ctx) const {
  auto conn = db_.Acquire(ctx);
  if (!conn) return Error::Wrap("count deployments by agent", std::move(conn).error());
  auto st = conn->Prepare(
      "SELECT agent_id, COUNT(*), SUM(CASE WHEN last_deploy_error != '' THEN 1 ELSE 0 END) "
      "FROM deployment_tasks WHERE agent_id IS NOT NULL AND agent_id != '' GROUP BY agent_id");
  if (!st) return Error::Wrap("count deployments by agent", std::move(st).error());
  std::map<std::string, AgentDeployCount> out;
  while (true) {
    auto row = st->Step();
    if (!row) return Error::Wrap("count deployments by agent", std::move(row).error());
    if (!*row) break;
    out[st->Text(0)] = AgentDeployCount{.Total = st->Int(1), .Failed = st->Int(2)};
  }
  return out;
}

Result<std::map<std::string, std::int64_t>> DeploymentTaskRepo::AgentCountByCertificate(
    const base::Context& ctx) const {
  auto conn = db_.Acquire(ctx);
  if (!conn) return Error::Wrap("count agents by certificate", std::move(conn).error());
  auto st = conn->Prepare(
      "SELECT certificate_id, COUNT(DISTINCT agent_id) FROM deployment_tasks "
      "WHERE agent_id IS NOT NULL AND agent_id != '' GROUP BY certificate_id");
  if (!st) return Error::Wrap("count agents by certificate", std::move(st).error());
  std::map<std::string, std::int64_t> out;
  while (true) {
    auto row = st->Step();
    if (!row) return Error::Wrap("count agents by certificate", std::move(row).error());
    if (!*row) break;
    out[st->Text(0)] = st->Int(1);
  }
  return out;
}

}  // namespace quorvane::store
