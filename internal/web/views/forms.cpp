#include "web/views/forms.h"

#include <algorithm>

#include "base/strings.h"
#include "web/views/json_internal.h"

namespace quorvane::web::views {

std::string CertFormValues::action() const {
  if (ID.empty()) return "/certificates";
  return "/certificates/" + ID + "/edit";
}

std::string CertFormValues::JSON() const {
  nlohmann::ordered_json j;
  j["common_name"] = CommonName;
  j["sans"] = SANs;
  j["wildcard"] = Wildcard;
  j["key_type"] = KeyType;
  j["challenge"] = Challenge;
  j["ca"] = CA;
  j["account_email"] = AccountEmail;
  j["dns_provider"] = DNSProvider;
  j["dns_credential_id"] = DNSCredentialID;
  j["http_webroot"] = HTTPWebroot;
  j["http_agent_id"] = HTTPAgentID;
  j["eab_kid"] = EABKID;
  j["project_id"] = ProjectID;
  return dumpJSON(j);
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

std::string DeployPreset::JSON() const {
  nlohmann::ordered_json j;
  j["type"] = Type;
  j["agent"] = AgentID;
  if (Server) j["server"] = true;
  auto config = nlohmann::ordered_json::object();
  for (const auto& [k, v] : Config) config[k] = v;
  j["config"] = std::move(config);
  return dumpJSON(j);
}

std::vector<std::string> certKeyTypes() { return {"ec256", "ec384", "rsa2048", "rsa4096"}; }

}  // namespace quorvane::web::views
