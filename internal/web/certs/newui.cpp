// The logo route, the first-certificate wizard and the deploy picker, with
// the rules that decide where each deployment type may run.

#include <algorithm>

#include "branding/branding.h"
#include "deploy/catalog.h"
#include "httpd/request.h"
#include "httpd/response.h"
#include "logging/logging.h"
#include "store/agent_repo.h"
#include "store/certificate_repo.h"
#include "web/certs/certpages.h"
#include "web/certs/deploy_tasks.h"
#include "web/certs/credentials.h"
#include "web/certs/presets.h"
#include "web/certs/certificates_internal.h"
#include "web/certs/certpages_internal.h"
#include "web/views/cert_pages.h"
#include "web/views/forms.h"

namespace quorvane::web {

namespace {

constexpr std::string_view kCertifiedAppType = "certified-app";
constexpr std::string_view kTemplateType = "template";

bool hasCapability(const store::Agent& agent, std::string_view type) {
  return std::ranges::find(agent.Capabilities, type) != agent.Capabilities.end();
}

std::set<std::string> capabilitiesOf(const std::vector<store::Agent>& agents) {
  std::set<std::string> out;
  for (const auto& agent : agents) out.insert(agent.Capabilities.begin(), agent.Capabilities.end());
  return out;
}

// One picker card per catalogue entry, in catalogue order, for the types
// supported on agents; preset_type keeps its card even when it would be
// hidden or withdrawn.
std::vector<views::DeployCard> pickerCards(const std::set<std::string>& supported, std::string_view preset_type) {
  std::vector<views::DeployCard> cards;
  for (auto& entry : deploy::Catalog()) {
    if (entry.Type == kCertifiedAppType && !supported.contains(entry.Type) && preset_type != kCertifiedAppType) {
      continue;
    }
    views::DeployCard card;
    card.AgentOK = !entry.ServerOnly && (supported.empty() || entry.Custom || supported.contains(entry.Type));
    card.Server = entry.Server;
    card.Compatible = card.AgentOK || card.Server;
    if (!card.Compatible) card.Reason = "picker.no_agent_support";
    if (entry.Withdrawn && preset_type != entry.Type) {
      card.Compatible = card.Server = card.AgentOK = false;
      card.Reason = "picker.withdrawn";
      card.ReasonDetail = "picker.withdrawn_detail";
    }
    card.Custom = entry.Custom;
    card.Fields.reserve(entry.Fields.size());
    for (auto& f : entry.Fields) {
      card.Fields.push_back({.Key = std::move(f.Key),
                             .Label = std::move(f.Label),
                             .Placeholder = std::move(f.Placeholder),
                             .Help = std::move(f.Help),
                             .Required = f.Required,
                             .Secret = f.Secret,
                             .Textarea = f.Textarea,
                             .Switch = f.Switch});
    }
    card.Type = std::move(entry.Type);
    card.Label = std::move(entry.Label);
    card.Description = std::move(entry.Description);
    card.LogoCode = std::move(entry.LogoCode);
    cards.push_back(std::move(card));
  }
  return cards;
}

}  // namespace

void CertPages::handleLogo(httpd::Request& r, httpd::Response& w) {
  // The SVG comes from the embedded table or is drawn: never from the disk.
  branding::LogoImage logo = branding::Logo(r.PathValue("code"));
  w.Header().Set("Content-Type", "image/svg+xml");
  w.Header().Set("Cache-Control", "public, max-age=86400");
  w.WriteHeader(200);
  w.Write(logo.SVG);
}

void CertPages::handleWizardPage(httpd::Request& r, httpd::Response& w) {
  const httpd::Values& query = r.Query();
  views::WizardData data =
      views::WizardFromQuery([&](std::string_view key) { return std::string(query.Get(key)); });
  base::Context ctx = uiContext(r);
  data.Providers = dnsProviderOptions(ctx);
  data.Creds = credentials_.credOptions(ctx);
  data.Agents = httpAgentOptions(ctx);
  data.Projects = projectOptions(ctx);
  views::User user = requestUser(r);
  renderPage(w, r, [&](const base::Context& c, html::Writer& out) { views::WizardPage(c, user, data)(out); });
}

DeployTasks::DeployTasks(core::Deps& deps, Deployments& deployments, scanPresetFunc scan_preset)
    : core::Wing(deps), deployments_(deployments), scanPreset_(std::move(scan_preset)) {}

std::set<std::string> DeployTasks::supportedDeployerTypes(const base::Context& ctx) const {
  if (deps_.agents == nullptr) return {};
  auto listed = deps_.agents->List(ctx);
  if (!listed) return {};
  return capabilitiesOf(*listed);
}

editAgents DeployTasks::editAgentOptions(const base::Context& ctx, std::string_view type,
                                      std::string_view agent_id) const {
  editAgents out;
  if (deps_.agents == nullptr) return out;
  auto listed = deps_.agents->List(ctx);
  if (!listed) {
    deps_.logger->Error("list agents", {{"error", listed.error()}});
    return out;
  }
  const bool fixed = deploy::IsLocal(type) && !agent_id.empty();
  for (const auto& agent : *listed) {
    bool offered = agent.ID == agent_id ||
                   (!fixed && (type == kTemplateType || agent.Capabilities.empty() || hasCapability(agent, type)));
    if (offered) out.Agents.push_back({.ID = agent.ID, .Name = agentDisplayName(agent)});
  }
  out.Fixed = fixed;
  return out;
}

void DeployTasks::handleDeployPickerPage(httpd::Request& r, httpd::Response& w) {
  std::string cert_id(r.PathValue("id"));
  std::optional<views::DeployPreset> preset = presetFrom(r);
  const httpd::Values& query = r.Query();
  if (query.Has("app")) {
    preset = views::DeployPreset{.AgentID = std::string(query.Get("agent"))};
    auto cert = deps_.certs->Get(r.Context(), cert_id);
    if (cert) {
      if (auto scanned = scanPreset_(r.Context(), preset->AgentID, query.Get("app"), query.Get("scan"), &*cert)) {
        preset = std::move(scanned);
      }
    }
  }
  renderDeployPicker(w, r, cert_id, std::move(preset), "");
}

std::optional<views::DeployPickerData> DeployTasks::deployPickerData(const base::Context& ctx,
                                                                   std::string_view cert_id,
                                                                   std::optional<views::DeployPreset> preset,
                                                                   std::string_view edit_task_id) const {
  auto cert = deps_.certs->Get(ctx, cert_id);
  if (!cert) return std::nullopt;

  // One read of the agents serves the supported set and the executor list.
  std::vector<store::Agent> agents;
  if (deps_.agents != nullptr) {
    if (auto listed = deps_.agents->List(ctx)) agents = std::move(*listed);
  }
  std::set<std::string> supported = capabilitiesOf(agents);
  const store::Agent* preset_agent = nullptr;
  if (preset && !preset->AgentID.empty()) {
    auto found = std::ranges::find(agents, preset->AgentID, &store::Agent::ID);
    if (found != agents.end()) preset_agent = &*found;
  }
  if (edit_task_id.empty() && preset_agent != nullptr && !preset_agent->Capabilities.empty()) {
    supported = std::set<std::string>(preset_agent->Capabilities.begin(), preset_agent->Capabilities.end());
  }

  views::DeployPickerData data;
  data.CertID = cert->ID;
  data.CommonName = cert->CommonName;
  data.Cards = pickerCards(supported, preset ? std::string_view(preset->Type) : std::string_view());
  data.EditTaskID = std::string(edit_task_id);
  if (!edit_task_id.empty() && preset) {
    editAgents choice = editAgentOptions(ctx, preset->Type, preset->AgentID);
    data.Agents = std::move(choice.Agents);
    data.AgentFixed = choice.Fixed;
  } else if (preset_agent != nullptr) {
    data.Agents.push_back({.ID = preset_agent->ID, .Name = agentDisplayName(*preset_agent)});
    data.AgentFixed = true;
    data.Suggested = preset->FromScan && !preset->Type.empty();
  } else {
    data.Agents.reserve(agents.size());
    for (const auto& agent : agents) data.Agents.push_back({.ID = agent.ID, .Name = agentDisplayName(agent)});
  }
  data.Preset = std::move(preset);
  return data;
}

void DeployTasks::renderDeployPicker(httpd::Response& w, httpd::Request& r, std::string_view cert_id,
                                     std::optional<views::DeployPreset> preset, std::string_view edit_task_id) {
  auto data = deployPickerData(uiContext(r), cert_id, std::move(preset), edit_task_id);
  if (!data) return pageNotFound(r, w);
  views::User user = requestUser(r);
  renderPage(w, r, [&](const base::Context& c, html::Writer& out) { views::DeployPickerPage(c, *data, user)(out); });
}

}  // namespace quorvane::web
