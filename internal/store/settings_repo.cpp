#include "store/settings_repo.h"

#include "base/strings.h"
#include "store/repo_util.h"

namespace quorvane::store {

std::string RemoteInstallHostKeySetting(std::string_view host, int port) {
  return std::string(kSettingHostKeyPrefix) + base::ToLowerASCII(host) + ":" + std::to_string(port == 0 ? 22 : port);
}

std::string ProblemReportSetting(std::string_view task_id) {
  return std::string(kSettingProblemReportPrefix) + std::string(task_id);
}

Result<std::optional<std::string>> SettingsRepo::Get(const base::Context& ctx, std::string_view key) const {
  return ReadRow(db_, ctx, "get setting " + base::Quote(key), "SELECT value FROM app_settings WHERE key = ?",
                 [](const Stmt& row) { return row.Text(0); }, key);
}

Result<void> SettingsRepo::Set(const base::Context& ctx, std::string_view key, std::string_view value) const {
  return InTransaction(db_, ctx, "set setting " + base::Quote(key), [&](Tx& tx) { return Set(tx, key, value); });
}

Result<void> SettingsRepo::Set(Tx& tx, std::string_view key, std::string_view value) const {
  QV_RETURN_IF_ERROR(Joins(db_, tx));
  QV_RETURN_IF_ERROR(Write(tx, "set setting " + base::Quote(key),
                           "INSERT INTO app_settings (key, value) VALUES (?, ?) "
                           "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                           key, value));
  return Ok();
}

}  // namespace quorvane::store
