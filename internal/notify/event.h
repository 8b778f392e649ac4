#pragma once

#include <map>
#include <string>
#include <string_view>

namespace quorvane::notify {

// Trigger names. Rules name any of them but TriggerTest, which only the test
// message carries.
inline constexpr std::string_view TriggerIssued = "issued";
inline constexpr std::string_view TriggerRenewed = "renewed";
inline constexpr std::string_view TriggerRenewFailed = "renew_failed";
inline constexpr std::string_view TriggerExpiring = "expiring";
inline constexpr std::string_view TriggerDeployFailed = "deploy_failed";
inline constexpr std::string_view TriggerCRLFailed = "crl_failed";
inline constexpr std::string_view TriggerAgentOffline = "agent_offline";
inline constexpr std::string_view TriggerUpdateFailed = "update_failed";
inline constexpr std::string_view TriggerTest = "test";

// Fact keys (all values are text).
inline constexpr std::string_view FactExpiresAt = "expires_at";    // UTC, RFC 3339 with "Z"
inline constexpr std::string_view FactDaysLeft = "days_left";      // decimal, may be 0 or negative
inline constexpr std::string_view FactLastSeen = "last_seen";      // UTC, RFC 3339
inline constexpr std::string_view FactVersion = "version";         // display form of the running version
inline constexpr std::string_view FactTargetType = "target_type";  // deployment target type key
inline constexpr std::string_view FactAgent = "agent";             // display name of the task's agent

// Subjects other than a certificate (whose subject is empty).
inline constexpr std::string_view SubjectAgent = "agent";
inline constexpr std::string_view SubjectServer = "server";

// What a producer hands to the dispatcher; passed by value and never changed.
struct Event {
  std::string Trigger;
  // An earlier problem of the same trigger is over.
  bool Resolved = false;
  // A second trigger: channels with an enabled rule for it do not receive this event.
  std::string Also;
  // "agent", "server", or empty for a certificate.
  std::string Subject;
  std::string CommonName;
  // Details in English (an error text); may be empty.
  std::string Detail;
  // The same details as an encoded list of stored messages; may be empty.
  std::string DetailText;
  std::map<std::string, std::string> Facts;
  // Path of the subject's page below the web interface's address.
  std::string Link;
};

}  // namespace quorvane::notify
