#include "web/views/notify.h"

#include <algorithm>

#include "web/views/text.h"

namespace quorvane::web::views {

std::string_view TriggerPreset(const std::map<std::string, bool>& events) {
  auto on = [&](std::string_view name) {
    auto it = events.find(std::string(name));
    return it != events.end() && it->second;
  };
  if (!std::ranges::all_of(kProblemEvents, on)) return "custom";
  // A subscription to "renewed" is shown as "issued".
  return on("issued") || on("renewed") ? "all" : "problems";
}

std::string_view TargetForm::Preset() const { return TriggerPreset(Events); }

TargetForm NewTargetForm(const base::Context& ctx, bool tls, std::string_view host, std::string_view pull_key) {
  TargetForm f;
  f.New = true;
  f.Type = "email";
  f.Enabled = true;
  std::string lang = uiLang(ctx);
  f.Language = lang == "de" ? "de" : "en";
  f.BaseURL = std::string(tls ? "https://" : "http://") + std::string(host);
  f.Values = {
      {"email.provider", "own"},   {"email.port", "25"},           {"email.tls", "auto"},
      {"teams.logo", "true"},      {"webhook.format", "generic"},  {"prtg.mode", "pull"},
      {"prtg.domains", "true"},    {"prtg.pull_key", std::string(pull_key)},
      {"prtg.warn_days", "14"},    {"prtg.error_days", "7"},
  };
  for (auto e : kProblemEvents) f.Events[std::string(e)] = true;
  return f;
}

}  // namespace quorvane::web::views
