#include "store/history_repo.h"

#include "store/conventions.h"
#include "store/conventions_internal.h"
#include "store/repo_util.h"

namespace quorvane::store {

Result<void> HistoryRepo::Add(const base::Context& ctx, HistoryEntry entry) const {
  return InTransaction(db_, ctx, "insert history", [&](Tx& tx) { return Add(tx, std::move(entry)); });
}

Result<void> HistoryRepo::Add(Tx& tx, HistoryEntry entry) const {
  QV_RETURN_IF_ERROR(Joins(db_, tx));
  if (entry.ID.empty()) entry.ID = NewID();
  if (base::IsZero(entry.CreatedAt)) entry.CreatedAt = NowSecond(*clock_);
  QV_RETURN_IF_ERROR(Write(tx, "insert history",
                           "INSERT INTO cert_history (id, certificate_id, event, detail, detail_msg, not_after, "
                           "created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                           entry.ID, entry.CertificateID, entry.Event, entry.Detail, entry.DetailMsg,
                           nullTime(entry.NotAfter), formatTime(entry.CreatedAt)));
  return Ok();
}

Result<std::unordered_map<std::string, base::Time>> HistoryRepo::LatestEventsSince(const base::Context& ctx,
                                                                                    std::string_view event,
                                                                                    base::Time since) const {
  QV_ASSIGN_OR_RETURN(auto rows, ReadRows(db_, ctx, "query history",
                                          "SELECT certificate_id, MAX(created_at) FROM cert_history "
                                          "WHERE event = ? AND created_at >= ? GROUP BY certificate_id",
                                          [](const Stmt& row) {
                                            return std::pair(row.Text(0), parseTime(row.NullableText(1)));
                                          },
                                          event, formatTime(since)));
  std::unordered_map<std::string, base::Time> out;
  out.reserve(rows.size());
  for (auto& [id, at] : rows) out.emplace(std::move(id), at);
  return out;
}

Result<std::vector<HistoryEntry>> HistoryRepo::ListByCertificate(const base::Context& ctx,
                                                                 std::string_view cert_id) const {
  return ReadRows(db_, ctx, "query history",
                  "SELECT id, certificate_id, event, detail, detail_msg, not_after, created_at FROM cert_history "
                  "WHERE certificate_id = ? ORDER BY created_at DESC",
                  [](const Stmt& row) {
                    return HistoryEntry{.ID = row.Text(0),
                                        .CertificateID = row.Text(1),
                                        .Event = row.Text(2),
                                        .Detail = row.Text(3),
                                        .DetailMsg = row.Text(4),
                                        .NotAfter = parseTime(row.NullableText(5)),
                                        .CreatedAt = parseTime(row.NullableText(6))};
                  },
                  cert_id);
}

}  // namespace quorvane::store
