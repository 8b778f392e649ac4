#include "web/views/forms.h"

#include <algorithm>

#include "base/strings.h"
#include "web/views/islands_internal.h"
#include "web/views/json_internal.h"

namespace quorvane::web::views {

std::string CertFormValues::action() const {
  if (ID.empty()) return "/certificates";
  return "/certificates/" + ID + "/edit";
}

std::string CertFormValues::JSON() const { return dumpJSON(certFormValue(*this)); }

nlohmann::ordered_json certFormValue(const CertFormValues& v) {
  nlohmann::ordered_json j;
  j["common_name"] = v.CommonName;
  j["sans"] = v.SANs;
  j["wildcard"] = v.Wildcard;
  j["key_type"] = v.KeyType;
  j["challenge"] = v.Challenge;
  j["ca"] = v.CA;
  j["account_email"] = v.AccountEmail;
  j["dns_provider"] = v.DNSProvider;
  j["dns_credential_id"] = v.DNSCredentialID;
  j["http_webroot"] = v.HTTPWebroot;
  j["http_agent_id"] = v.HTTPAgentID;
  j["eab_kid"] = v.EABKID;
  j["project_id"] = v.ProjectID;
  return j;
}

CertFormNames FormNamesOf(std::string_view common_name, const std::vector<std::string>& sans) {
  CertFormNames out;
  out.Wildcard = common_name.starts_with("*.");
  out.CommonName = std::string(out.Wildcard ? common_name.substr(2) : common_name);
  std::vector<std::string> rest;
  for (const auto& s : sans) {
    if (out.Wildcard && s == out.CommonName) continue;
    rest.push_back(s);
  }
  out.SANs = base::Join(rest, ", ");
  return out;
}

std::int64_t CAGroup::Certs() const {
  return std::ranges::count_if(Rows, [](const CertRow& r) { return !r.IsCA; });
}

WizardData WizardFromQuery(const std::function<std::string(std::string_view)>& first_value) {
  WizardData w;
  w.CommonName = first_value("common_name");
  w.Self = first_value("self") == "1";
  w.ProjectID = first_value("project");
  w.SANs = first_value("sans");
  w.AgentID = first_value("agent");
  w.Preset = first_value("preset");
  return w;
}

std::string DeployPreset::JSON() const { return dumpJSON(deployPresetValue(*this)); }

nlohmann::ordered_json deployPresetValue(const DeployPreset& preset) {
  nlohmann::ordered_json j;
  j["type"] = preset.Type;
  j["agent"] = preset.AgentID;
  if (preset.Server) j["server"] = true;
  auto config = nlohmann::ordered_json::object();
  for (const auto& [k, v] : preset.Config) config[k] = v;
  j["config"] = std::move(config);
  return j;
}

std::vector<std::string> certKeyTypes() { return {"ec256", "ec384", "rsa2048", "rsa4096"}; }

}  // namespace quorvane::web::views
