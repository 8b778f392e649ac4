#include "store/rule_repo.h"

#include <set>

#include "store/conventions.h"
#include "store/conventions_internal.h"
#include "store/repo_util.h"

namespace quorvane::store {
namespace {

#define QV_RULE_SELECT "SELECT id, channel_id, trigger_event, enabled, created_at FROM notification_rules "

NotificationRule ScanRule(const Stmt& row) {
  return NotificationRule{.ID = row.Text(0),
                          .ChannelID = row.Text(1),
                          .Trigger = row.Text(2),
                          .Enabled = row.Flag(3),
                          .CreatedAt = parseTime(row.NullableText(4))};
}

}  // namespace

Result<void> RuleRepo::ReplaceForChannel(const base::Context& ctx, std::string_view channel_id,
                                         const std::vector<std::string>& triggers) const {
  return InTransaction(db_, ctx, "replace rules", [&](Tx& tx) { return ReplaceForChannel(tx, channel_id, triggers); });
}

Result<void> RuleRepo::ReplaceForChannel(Tx& tx, std::string_view channel_id,
                                         const std::vector<std::string>& triggers) const {
  QV_RETURN_IF_ERROR(Joins(db_, tx));
  QV_RETURN_IF_ERROR(Write(tx, "replace rules", "DELETE FROM notification_rules WHERE channel_id = ?", channel_id));
  std::string now = formatTime(NowSecond(*clock_));
  std::set<std::string_view> seen;
  for (const std::string& trigger : triggers) {
    if (trigger.empty() || !seen.insert(trigger).second) continue;
    QV_RETURN_IF_ERROR(Write(tx, "replace rules",
                             "INSERT INTO notification_rules (id, channel_id, trigger_event, enabled, created_at) "
                             "VALUES (?, ?, ?, 1, ?)",
                             NewID(), channel_id, trigger, now));
  }
  return Ok();
}

template <class... Args>
Result<std::vector<NotificationRule>> RuleRepo::query(const base::Context& ctx, std::string_view sql,
                                                      const Args&... args) const {
  return ReadRows(db_, ctx, "query rules", sql, ScanRule, args...);
}

Result<std::vector<NotificationRule>> RuleRepo::List(const base::Context& ctx) const {
  return query(ctx, QV_RULE_SELECT "ORDER BY trigger_event");
}

Result<std::vector<NotificationRule>> RuleRepo::ListByTrigger(const base::Context& ctx,
                                                              std::string_view trigger) const {
  return query(ctx, QV_RULE_SELECT "WHERE trigger_event = ? AND enabled = 1", trigger);
}

#undef QV_RULE_SELECT

}  // namespace quorvane::store
