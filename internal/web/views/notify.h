#pragma once

// Records of the notification channels page.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"

namespace quorvane::web::views {

// One notification channel in the list.
struct TargetRow {
  std::string ID;
  std::string Name;
  std::string Type;  // "email", "teams", "telegram", "webhook" or "prtg"
  bool Enabled = false;
  std::string Preset;  // "all", "problems" or "custom", by TriggerPreset
  std::int64_t Events = 0;
  base::Time LastSent;
  std::string LastError;
  base::Time LastErrorAt;
  bool Pull = false;
};

// The channel form.
struct TargetForm {
  std::string ID;
  bool New = false;
  std::string Type;
  std::string Name;
  bool Enabled = false;
  std::string Language;  // "de" or "en"
  std::string BaseURL;
  std::map<std::string, std::string> Values;  // "type.field" keys; never secrets
  std::map<std::string, bool> Stored;
  std::map<std::string, std::string> Masks;
  std::map<std::string, bool> Events;  // "renewed" shown as "issued"
  std::string Error;
  std::string Flash;

  // TriggerPreset of Events.
  std::string_view Preset() const;
};

// The six problem events, the default subscription of a new channel.
inline constexpr std::string_view kProblemEvents[] = {"renew_failed", "deploy_failed", "expiring",
                                                       "crl_failed",   "agent_offline", "update_failed"};

// "all" with the six problem events and "issued"; "problems" with the six
// but not "issued"; otherwise "custom".
std::string_view TriggerPreset(const std::map<std::string, bool>& events);

// The form of a new channel: type "email", on, the UI language ("de" or
// "en"), the request's scheme and host as base URL, the default values with
// pull_key as the PRTG pull key, and the problem events.
TargetForm NewTargetForm(const base::Context& ctx, bool tls, std::string_view host, std::string_view pull_key);

// A chat the Telegram bot can write to.
struct TelegramChatRow {
  std::string ID;
  std::string Title;
  std::string Kind;  // "private", "channel" or "group"
};

// The notification channels page. The fixed lists start filled.
struct NotificationsData {
  std::vector<TargetRow> Targets;
  TargetForm Form;
  std::vector<std::int64_t> ExpiryStages{30, 14, 7, 1};
  std::vector<std::string> Placeholders{"common_name", "trigger_label", "trigger",   "subject",   "message",
                                        "detail",      "link",          "severity",  "days_left", "expires_at"};
  std::vector<std::string> WebhookFormats{"generic", "slack", "discord", "gchat", "ntfy"};
  std::string SubjectExample = "Quorvane: {{.common_name}} {{.trigger_label}}";
  std::string BodyExample = "{{.message}}";
  std::string BaseURLExample;
  std::string WebhookExample;
  std::string PullURL;
};

}  // namespace quorvane::web::views
