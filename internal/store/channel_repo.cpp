#include "store/channel_repo.h"

#include "store/conventions.h"
#include "store/conventions_internal.h"
#include "store/repo_util.h"

namespace quorvane::store {
namespace {

#define QV_CHANNEL_COLUMNS \
  "id, name, type, config_enc, enabled, created_at, updated_at, last_sent_at, last_error, last_error_at"

NotificationChannel ScanChannel(const Stmt& row) {
  return NotificationChannel{.ID = row.Text(0),
                             .Name = row.Text(1),
                             .Type = row.Text(2),
                             .ConfigEnc = row.Bytes(3),
                             .Enabled = row.Flag(4),
                             .CreatedAt = parseTime(row.NullableText(5)),
                             .UpdatedAt = parseTime(row.NullableText(6)),
                             .LastSentAt = parseTime(row.NullableText(7)),
                             .LastError = row.Text(8),
                             .LastErrorAt = parseTime(row.NullableText(9))};
}

}  // namespace

Result<void> ChannelRepo::Create(const base::Context& ctx, NotificationChannel& ch) const {
  return InTransaction(db_, ctx, "insert channel", [&](Tx& tx) { return Create(tx, ch); });
}

Result<void> ChannelRepo::Create(Tx& tx, NotificationChannel& ch) const {
  QV_RETURN_IF_ERROR(Joins(db_, tx));
  if (ch.ID.empty()) ch.ID = NewID();
  ch.CreatedAt = NowSecond(*clock_);
  ch.UpdatedAt = ch.CreatedAt;
  QV_RETURN_IF_ERROR(Write(tx, "insert channel",
                           "INSERT INTO notification_channels (id, name, type, config_enc, enabled, created_at, "
                           "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                           ch.ID, ch.Name, ch.Type, Blob{ch.ConfigEnc}, ch.Enabled, formatTime(ch.CreatedAt),
                           formatTime(ch.UpdatedAt)));
  return Ok();
}

Result<bool> ChannelRepo::Update(const base::Context& ctx, NotificationChannel& ch) const {
  return ValueInTransaction(db_, ctx, "update channel", [&](Tx& tx) { return Update(tx, ch); });
}

Result<bool> ChannelRepo::Update(Tx& tx, NotificationChannel& ch) const {
  QV_RETURN_IF_ERROR(Joins(db_, tx));
  ch.UpdatedAt = NowSecond(*clock_);
  QV_ASSIGN_OR_RETURN(std::int64_t changed,
                      Write(tx, "update channel",
                            "UPDATE notification_channels SET name = ?, config_enc = ?, enabled = ?, updated_at = ? "
                            "WHERE id = ?",
                            ch.Name, Blob{ch.ConfigEnc}, ch.Enabled, formatTime(ch.UpdatedAt), ch.ID));
  return changed > 0;
}

Result<void> ChannelRepo::RecordResult(const base::Context& ctx, std::string_view id,
                                       const Result<void>& delivery) const {
  std::string now = formatTime(NowSecond(*clock_));
  if (delivery) {
    return WriteOnly(db_, ctx, "record channel result",
                     "UPDATE notification_channels SET last_sent_at = ?, last_error = '', last_error_at = NULL "
                     "WHERE id = ?",
                     now, id);
  }
  return WriteOnly(db_, ctx, "record channel result",
                   "UPDATE notification_channels SET last_error = ?, last_error_at = ? WHERE id = ?",
                   delivery.error().Message(), now, id);
}

Result<std::optional<NotificationChannel>> ChannelRepo::Get(const base::Context& ctx, std::string_view id) const {
  return ReadRow(db_, ctx, "get channel", "SELECT " QV_CHANNEL_COLUMNS " FROM notification_channels WHERE id = ?",
                 ScanChannel, id);
}

Result<std::vector<NotificationChannel>> ChannelRepo::List(const base::Context& ctx) const {
  return ReadRows(db_, ctx, "list channels", "SELECT " QV_CHANNEL_COLUMNS " FROM notification_channels ORDER BY name",
                  ScanChannel);
}

Result<std::vector<NotificationChannel>> ChannelRepo::ListSubscribed(const base::Context& ctx,
                                                                     std::string_view trigger) const {
  return ReadRows(db_, ctx, "list subscribed channels",
                  "SELECT " QV_CHANNEL_COLUMNS " FROM notification_channels WHERE id IN "
                  "(SELECT channel_id FROM notification_rules WHERE trigger_event = ? AND enabled = 1) ORDER BY rowid",
                  ScanChannel, trigger);
}

Result<bool> ChannelRepo::Delete(const base::Context& ctx, std::string_view id) const {
  return ValueInTransaction(db_, ctx, "delete channel", [&](Tx& tx) { return Delete(tx, id); });
}

Result<bool> ChannelRepo::Delete(Tx& tx, std::string_view id) const {
  QV_RETURN_IF_ERROR(Joins(db_, tx));
  QV_ASSIGN_OR_RETURN(std::int64_t changed,
                      Write(tx, "delete channel", "DELETE FROM notification_channels WHERE id = ?", id));
  return changed > 0;
}

#undef QV_CHANNEL_COLUMNS

}  // namespace quorvane::store
