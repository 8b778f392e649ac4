#include "web/certs/presets.h"

#include "httpd/request.h"
#include "httpd/values.h"

namespace quorvane::web {

const deploy::DeployerInfo* offeredEntry(const std::vector<deploy::DeployerInfo>& catalog, std::string_view type) {
  for (const auto& d : catalog) {
    if (d.Type == type && !d.Withdrawn) return &d;
  }
  return nullptr;
}

std::optional<std::vector<deploy::FieldSpec>> catalogFields(std::string_view type) {
  const auto catalog = deploy::Catalog();
  if (const auto* entry = offeredEntry(catalog, type)) return entry->Fields;
  return std::nullopt;
}

std::optional<views::DeployPreset> presetFrom(const httpd::Request& r) {
  const httpd::Values& q = r.Query();
  std::string_view type = q.Get("type");
  if (type.empty()) {
    if (q.Get("agent").empty()) return std::nullopt;
    return views::DeployPreset{.AgentID = std::string(q.Get("agent"))};
  }
  auto fields = catalogFields(type);
  if (!fields) return std::nullopt;
  views::DeployPreset preset{.Type = std::string(type), .AgentID = std::string(q.Get("agent"))};
  for (const auto& f : *fields) {
    // A link must never carry a secret or a command into the form.
    if (f.Secret || f.Command) continue;
    if (auto v = q.Get("c." + f.Key); !v.empty()) preset.Config[f.Key] = std::string(v);
  }
  return preset;
}

std::string pickerQuery(std::string_view agent_id, std::string_view query) {
  httpd::Values q;
  q.Set("agent", agent_id);
  if (auto parsed = httpd::ParseQuery(query); parsed && !parsed->Get("app").empty()) {
    q.Set("app", parsed->Get("app"));
    q.Set("scan", parsed->Get("scan"));
  }
  return q.Encode();
}

}  // namespace quorvane::web
