#include "store/audit_repo.h"

#include "store/conventions.h"
#include "store/conventions_internal.h"
#include "store/repo_util.h"

namespace quorvane::store {
namespace {

#define QV_AUDIT_SELECT "SELECT id, actor, action, target, detail, detail_msg, created_at FROM audit_log"

AuditEntry ScanAuditEntry(const Stmt& row) {
  return AuditEntry{.ID = row.Text(0),
                    .Actor = row.Text(1),
                    .Action = row.Text(2),
                    .Target = row.Text(3),
                    .Detail = row.Text(4),
                    .DetailMsg = row.Text(5),
                    .CreatedAt = parseTime(row.NullableText(6))};
}

std::int64_t AuditLimit(std::int64_t limit) { return limit <= 0 ? kDefaultAuditLimit : limit; }

// The four statements Find chooses from, one per combination of filters:
// the text is always one of these constants, never built from the filter.
constexpr std::string_view kFindAllSQL = QV_AUDIT_SELECT " WHERE 1=1 ORDER BY created_at DESC LIMIT ?";
constexpr std::string_view kFindActorSQL = QV_AUDIT_SELECT " WHERE 1=1 AND actor = ? ORDER BY created_at DESC LIMIT ?";
constexpr std::string_view kFindSinceSQL =
    QV_AUDIT_SELECT " WHERE 1=1 AND created_at >= ? ORDER BY created_at DESC LIMIT ?";
constexpr std::string_view kFindActorSinceSQL =
    QV_AUDIT_SELECT " WHERE 1=1 AND actor = ? AND created_at >= ? ORDER BY created_at DESC LIMIT ?";

}  // namespace

Result<void> AuditRepo::Add(const base::Context& ctx, AuditEntry entry) const {
  if (entry.ID.empty()) entry.ID = NewID();
  if (base::IsZero(entry.CreatedAt)) entry.CreatedAt = NowSecond(*clock_);
  return WriteOnly(db_, ctx, "insert audit",
                   "INSERT INTO audit_log (id, actor, action, target, detail, detail_msg, created_at) "
                   "VALUES (?, ?, ?, ?, ?, ?, ?)",
                   entry.ID, entry.Actor, entry.Action, entry.Target, entry.Detail, entry.DetailMsg,
                   formatTime(entry.CreatedAt));
}

Result<std::vector<AuditEntry>> AuditRepo::List(const base::Context& ctx, std::int64_t limit) const {
  return ReadRows(db_, ctx, "query audit", kFindAllSQL, ScanAuditEntry, AuditLimit(limit));
}

Result<std::vector<AuditEntry>> AuditRepo::Find(const base::Context& ctx, const AuditFilter& filter) const {
  std::int64_t limit = AuditLimit(filter.Limit);
  bool by_actor = !filter.Actor.empty();
  bool by_time = !base::IsZero(filter.Since);
  if (by_actor && by_time) {
    return ReadRows(db_, ctx, "query audit", kFindActorSinceSQL, ScanAuditEntry, filter.Actor,
                    formatTime(filter.Since), limit);
  }
  if (by_actor) return ReadRows(db_, ctx, "query audit", kFindActorSQL, ScanAuditEntry, filter.Actor, limit);
  if (by_time) return ReadRows(db_, ctx, "query audit", kFindSinceSQL, ScanAuditEntry, formatTime(filter.Since), limit);
  return ReadRows(db_, ctx, "query audit", kFindAllSQL, ScanAuditEntry, limit);
}

Result<std::vector<std::string>> AuditRepo::Actors(const base::Context& ctx) const {
  return ReadRows(db_, ctx, "audit actors", "SELECT DISTINCT actor FROM audit_log ORDER BY actor",
                  [](const Stmt& row) { return row.Text(0); });
}

#undef QV_AUDIT_SELECT

}  // namespace quorvane::store
