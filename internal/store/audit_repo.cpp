#include "store/audit_repo.h"

#include <algorithm>
#include <iterator>

#include "store/conventions.h"
#include "store/conventions_internal.h"
#include "store/repo_util.h"

namespace quorvane::store {
namespace {

std::int64_t AuditLimit(std::int64_t limit) { return limit <= 0 ? kDefaultAuditLimit : limit; }

// The log has no index on its time, so the newest entries by time would take
// a sort over every row. Entries arrive nearly in time order, so the newest
// by row number come first: they give a time bound, and one scan then
// collects only the rows newer than that bound, at most limit of them. The
// result is what sorting the whole log by time would give.
//
// The statements come in pairs, one pair per combination of filters: the
// text is always one of these constants, never built from the filter.
#define QV_AUDIT_ROW "SELECT rowid, id, actor, action, target, detail, detail_msg, created_at FROM audit_log WHERE 1=1"
#define QV_AUDIT_PAIR(where)                                                     \
  AuditQuery {                                                                   \
    QV_AUDIT_ROW where " ORDER BY rowid DESC LIMIT ?",                           \
        QV_AUDIT_ROW where " AND rowid < ? AND created_at > ? ORDER BY created_at DESC LIMIT ?" \
  }

struct AuditQuery {
  // The newest matching rows by row number.
  std::string_view ByRow;
  // The matching rows below a row number that are newer than a time.
  std::string_view NewerThan;
};

constexpr AuditQuery kFindAll = QV_AUDIT_PAIR("");
constexpr AuditQuery kFindActor = QV_AUDIT_PAIR(" AND actor = ?");
constexpr AuditQuery kFindSince = QV_AUDIT_PAIR(" AND created_at >= ?");
constexpr AuditQuery kFindActorSince = QV_AUDIT_PAIR(" AND actor = ? AND created_at >= ?");

#undef QV_AUDIT_PAIR
#undef QV_AUDIT_ROW

struct AuditRow {
  std::int64_t RowID = 0;
  // As stored: the order is that of the stored texts.
  std::string CreatedAt;
  AuditEntry Entry;
};

AuditRow ScanAuditRow(const Stmt& row) {
  return AuditRow{.RowID = row.Int(0),
                  .CreatedAt = row.Text(7),
                  .Entry = AuditEntry{.ID = row.Text(1),
                                      .Actor = row.Text(2),
                                      .Action = row.Text(3),
                                      .Target = row.Text(4),
                                      .Detail = row.Text(5),
                                      .DetailMsg = row.Text(6),
                                      .CreatedAt = parseTime(row.NullableText(7))}};
}

// The newest limit entries by stored time among those the filter arguments select.
template <class... Filter>
Result<std::vector<AuditEntry>> NewestAudit(DB& db, const base::Context& ctx, const AuditQuery& query,
                                            std::int64_t limit, const Filter&... filter) {
  constexpr std::string_view kPhrase = "query audit";
  auto conn = db.Acquire(ctx);
  if (!conn) return Error::Wrap(kPhrase, std::move(conn).error());
  QV_ASSIGN_OR_RETURN(std::vector<AuditRow> rows, ReadRows(*conn, kPhrase, query.ByRow, ScanAuditRow, filter..., limit));
  if (static_cast<std::int64_t>(rows.size()) == limit && limit > 0) {
    // Fewer rows than asked for means every matching row is here already.
    auto oldest = std::min_element(rows.begin(), rows.end(),
                                   [](const AuditRow& a, const AuditRow& b) { return a.CreatedAt < b.CreatedAt; });
    std::int64_t below = rows.back().RowID;
    QV_ASSIGN_OR_RETURN(std::vector<AuditRow> newer, ReadRows(*conn, kPhrase, query.NewerThan, ScanAuditRow,
                                                              filter..., below, oldest->CreatedAt, limit));
    rows.insert(rows.end(), std::make_move_iterator(newer.begin()), std::make_move_iterator(newer.end()));
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const AuditRow& a, const AuditRow& b) { return a.CreatedAt > b.CreatedAt; });
  if (static_cast<std::int64_t>(rows.size()) > limit) rows.resize(static_cast<std::size_t>(limit));
  std::vector<AuditEntry> out;
  out.reserve(rows.size());
  for (AuditRow& r : rows) out.push_back(std::move(r.Entry));
  return out;
}

}  // namespace

Result<void> AuditRepo::Add(const base::Context& ctx, AuditEntry entry) const {
  return InTransaction(db_, ctx, "insert audit", [&](Tx& tx) { return Add(tx, std::move(entry)); });
}

Result<void> AuditRepo::Add(Tx& tx, AuditEntry entry) const {
  QV_RETURN_IF_ERROR(Joins(db_, tx));
  if (entry.ID.empty()) entry.ID = NewID();
  if (base::IsZero(entry.CreatedAt)) entry.CreatedAt = NowSecond(*clock_);
  QV_RETURN_IF_ERROR(Write(tx, "insert audit",
                           "INSERT INTO audit_log (id, actor, action, target, detail, detail_msg, created_at) "
                           "VALUES (?, ?, ?, ?, ?, ?, ?)",
                           entry.ID, entry.Actor, entry.Action, entry.Target, entry.Detail, entry.DetailMsg,
                           formatTime(entry.CreatedAt)));
  return Ok();
}

Result<std::vector<AuditEntry>> AuditRepo::List(const base::Context& ctx, std::int64_t limit) const {
  return NewestAudit(db_, ctx, kFindAll, AuditLimit(limit));
}

Result<std::vector<AuditEntry>> AuditRepo::Find(const base::Context& ctx, const AuditFilter& filter) const {
  std::int64_t limit = AuditLimit(filter.Limit);
  bool by_actor = !filter.Actor.empty();
  bool by_time = !base::IsZero(filter.Since);
  if (by_actor && by_time) {
    return NewestAudit(db_, ctx, kFindActorSince, limit, filter.Actor, formatTime(filter.Since));
  }
  if (by_actor) return NewestAudit(db_, ctx, kFindActor, limit, filter.Actor);
  if (by_time) return NewestAudit(db_, ctx, kFindSince, limit, formatTime(filter.Since));
  return NewestAudit(db_, ctx, kFindAll, limit);
}

Result<std::vector<std::string>> AuditRepo::Actors(const base::Context& ctx) const {
  // One seek in the actor index per distinct actor, instead of a pass over
  // every entry: the log has few actors and very many entries.
  return ReadRows(db_, ctx, "audit actors",
                  "WITH RECURSIVE seen(actor) AS ("
                  "SELECT MIN(actor) FROM audit_log "
                  "UNION ALL SELECT (SELECT MIN(actor) FROM audit_log WHERE actor > seen.actor) "
                  "FROM seen WHERE seen.actor IS NOT NULL) "
                  "SELECT actor FROM seen WHERE actor IS NOT NULL ORDER BY actor",
                  [](const Stmt& row) { return row.Text(0); });
}

}  // namespace quorvane::store
