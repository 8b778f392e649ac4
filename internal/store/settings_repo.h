#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "store/db.h"

namespace quorvane::store {

// Keys of the run-time settings kept in app_settings. Secret values are the
// standard Base64 of the secret cipher's output, written by their owners.
inline constexpr std::string_view kSettingKDFSalt = "kdf_salt";
inline constexpr std::string_view kSettingKDFCheck = "kdf_check";
inline constexpr std::string_view kSettingProxyPassword = "proxy_password";
inline constexpr std::string_view kSettingCRLEnabled = "crl.enabled";
inline constexpr std::string_view kSettingCRLBaseURL = "crl.base_url";
inline constexpr std::string_view kSettingCRLPort = "crl.port";
inline constexpr std::string_view kSettingTOTPEnabled = "totp_enabled";
inline constexpr std::string_view kSettingTOTPSecretEnc = "totp_secret_enc";
inline constexpr std::string_view kSettingTOTPPendingEnc = "totp_pending_enc";
inline constexpr std::string_view kSettingTOTPPendingAt = "totp_pending_at";
inline constexpr std::string_view kSettingTOTPLastStep = "totp_last_step";
inline constexpr std::string_view kSettingNetscanRanges = "netscan.ranges";
inline constexpr std::string_view kSettingUpdateDismissedMajor = "update_dismissed_major";
inline constexpr std::string_view kSettingNotifyAgentsOffline = "notify.agents_offline";
inline constexpr std::string_view kSettingNotifyUpdateFailed = "notify.update_failed";
inline constexpr std::string_view kSettingHostKeyPrefix = "remoteinstall.hostkey.";
inline constexpr std::string_view kSettingProblemReportPrefix = "problem_report:";

// The key of the SSH host key accepted for host and port: the host in lower
// case, port 22 when port is 0.
std::string RemoteInstallHostKeySetting(std::string_view host, int port);
// The key of the problem report sent for a failed task.
std::string ProblemReportSetting(std::string_view task_id);

// Run-time settings and state as key and value. Stateless over the shared
// DB; safe from any thread. Read-then-write sequences of callers are not
// atomic here: each key has one writer.
class SettingsRepo {
 public:
  explicit SettingsRepo(DB& db) : db_(db) {}

  // nullopt when the key was never set; a key set to "" gives "".
  Result<std::optional<std::string>> Get(const base::Context& ctx, std::string_view key) const;
  // Inserts the key or replaces its value.
  Result<void> Set(const base::Context& ctx, std::string_view key, std::string_view value) const;
  // The same within the caller's transaction on this repository's database.
  Result<void> Set(Tx& tx, std::string_view key, std::string_view value) const;

 private:
  DB& db_;
};

}  // namespace quorvane::store
