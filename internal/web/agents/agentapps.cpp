// Application plans: the rows of an agent's last scan with what each one
// offers (an existing certificate, a new one, missing names, a deployment
// to the suggested target), the bulk action beside each row, the links to
// the certificate pages, the deploy presets made from links and from scans,
// and the form that hides an application.

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <utility>

#include "base/base64.h"
#include "base/strings.h"
#include "deploy/catalog.h"
#include "httpd/request.h"
#include "httpd/response.h"
#include "httpd/values.h"
#include "i18n/casefold.h"
#include "logging/logging.h"
#include "store/agent_repo.h"
#include "store/certificate_repo.h"
#include "store/db.h"
#include "web/agentapi/programs.h"
#include "web/agents/agentapps_internal.h"
#include "web/agents/agentapps.h"
#include "web/agents/plan_cache_internal.h"
#include "web/core/http.h"
#include "web/views/found.h"

namespace quorvane::web {

namespace {

constexpr std::string_view kPlaceholder = "{name}";

// The setting keys that say where a target puts a certificate; the first
// one set names a task's target.
constexpr std::array<std::string_view, 6> kTargetKeys = {
    "cert_path", "site_name", "services", "cert_dir", "keystore_path", "config_path",
};

// A non-empty string member of a task configuration, or nullptr.
const std::string* ConfigString(const std::optional<nlohmann::json>& config, std::string_view key) {
  if (!config) return nullptr;
  auto it = config->find(key);
  if (it == config->end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// A task with its configuration decoded once per plan.
struct parsedTask {
  const store::DeploymentTask* Task;
  std::optional<nlohmann::json> Config;
};

std::vector<parsedTask> ParseTasks(const std::vector<store::DeploymentTask>& tasks) {
  std::vector<parsedTask> out;
  out.reserve(tasks.size());
  for (const auto& t : tasks) out.push_back({&t, taskConfig(t)});
  return out;
}

std::string TargetOf(const std::optional<nlohmann::json>& config) {
  for (auto key : kTargetKeys) {
    if (const auto* v = ConfigString(config, key)) return i18n::ToLower(*v);
  }
  return "";
}

bool SameTarget(const std::optional<nlohmann::json>& config, const settingsMap& settings) {
  for (auto key : kTargetKeys) {
    const auto* v = ConfigString(config, key);
    if (v == nullptr) continue;
    auto it = settings.find(std::string(key));
    if (it != settings.end() && i18n::EqualFold(*v, it->second)) return true;
  }
  return false;
}

const store::DeploymentTask* CoveringTask(const std::vector<parsedTask>& tasks, std::string_view cert_id,
                                          std::string_view type, const settingsMap& settings,
                                          const std::set<std::string>& claimed) {
  for (const auto& t : tasks) {
    if (t.Task->Type == type && SameTarget(t.Config, settings)) return t.Task;
  }
  if (cert_id.empty()) return nullptr;
  for (const auto& t : tasks) {
    if (t.Task->Type != type || t.Task->CertificateID != cert_id) continue;
    std::string target = TargetOf(t.Config);
    if (target.empty() || !claimed.contains(target)) return t.Task;
  }
  return nullptr;
}

// findURL(cert_id, agent_id, views::FindQuery(index, stamp)) for the rows
// of one plan, whose agent and scan are the same: escaped once per plan
// instead of a query written, parsed and written again for every row.
class deployLinks {
 public:
  deployLinks(std::string_view agent_id, std::string_view stamp)
      : agent_(httpd::QueryEscape(agent_id)), scan_(httpd::QueryEscape(stamp)) {}
  std::string operator()(std::string_view cert_id, std::int64_t index) const {
    std::string out = "/certificates/";
    out.append(cert_id).append("/tasks/new?agent=").append(agent_);
    out.append("&app=").append(std::to_string(index)).append("&scan=").append(scan_);
    return out;
  }

 private:
  std::string agent_;
  std::string scan_;
};

// The certificates of one shared certificate file's applications: chosen
// once per group, not once per member.
struct sharedGroup {
  const store::Certificate* Cert = nullptr;
  const store::Certificate* Partial = nullptr;
};

}  // namespace

std::string certFileName(std::string_view common_name) {
  std::string name = i18n::ToLower(common_name);
  if (name.starts_with("*.")) name = "wildcard." + name.substr(2);
  if (name.empty()) return "certificate";
  std::string out;
  out.reserve(name.size());
  std::string_view rest = name;
  while (!rest.empty()) {
    unsigned char c = static_cast<unsigned char>(rest[0]);
    if (c < 0x80) {
      bool keep = c == '-' || c == '.' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
      out.push_back(keep ? static_cast<char>(c) : '_');
      rest.remove_prefix(1);
      continue;
    }
    // One "_" per code point; an invalid byte counts as one.
    auto r = base::DecodeUTF8(rest);
    rest.remove_prefix(r ? r->Size : 1);
    out.push_back('_');
  }
  return out;
}

settingsMap fillSuggestion(const settingsMap& settings, std::string_view name) {
  settingsMap out;
  for (const auto& [k, v] : settings) out.emplace(k, base::ReplaceAll(v, kPlaceholder, name));
  return out;
}

bool hasPlaceholder(const settingsMap& settings) {
  return std::ranges::any_of(settings, [](const auto& kv) { return kv.second.find(kPlaceholder) != std::string::npos; });
}

std::optional<nlohmann::json> taskConfig(const store::DeploymentTask& task) {
  auto v = nlohmann::json::parse(task.Config, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  return v;
}

std::string taskTarget(const store::DeploymentTask& task) { return TargetOf(taskConfig(task)); }

bool sameTarget(const store::DeploymentTask& task, const settingsMap& settings) {
  return SameTarget(taskConfig(task), settings);
}

std::set<std::string> claimedTargets(const std::vector<discover::App>& apps) {
  std::set<std::string> out;
  for (const auto& app : apps) {
    if (!app.Suggest || hasPlaceholder(app.Suggest->Config)) continue;
    for (auto key : kTargetKeys) {
      auto it = app.Suggest->Config.find(std::string(key));
      if (it != app.Suggest->Config.end() && !it->second.empty()) out.insert(i18n::ToLower(it->second));
    }
  }
  return out;
}

const store::DeploymentTask* coveringTask(const std::vector<store::DeploymentTask>& tasks, std::string_view cert_id,
                                          std::string_view type, const settingsMap& settings,
                                          const std::set<std::string>& claimed) {
  return CoveringTask(ParseTasks(tasks), cert_id, type, settings, claimed);
}

std::string fileKey(const discover::App& app) {
  if (app.CertFile.empty() || !app.Managed.empty()) return "";
  return i18n::ToLower(app.CertFile);
}

std::map<std::string, std::vector<std::size_t>> sharedFiles(const std::vector<discover::App>& apps) {
  std::map<std::string, std::vector<std::size_t>> out;
  for (std::size_t i = 0; i < apps.size(); i++) {
    if (auto key = fileKey(apps[i]); !key.empty()) out[key].push_back(i);
  }
  std::erase_if(out, [](const auto& kv) { return kv.second.size() < 2; });
  return out;
}

std::string appKey(const discover::App& app) {
  return app.Kind + "|" + app.Name + "|" + app.Source + "|" + app.CertFile + "|" + app.Container;
}

bool internalApp(const discover::App& app) {
  if (!app.Cert) return false;
  if (std::ranges::any_of(app.Hosts, [](const std::string& h) { return publicName(h); })) return false;
  if (app.Cert->SelfSigned) return true;
  if (!app.Cert->DNSNames.empty()) {
    return std::ranges::none_of(app.Cert->DNSNames, [](const std::string& n) { return publicName(n); });
  }
  return app.Cert->Subject.empty() || !publicName(app.Cert->Subject);
}

bool agentRuns(const store::Agent& agent, std::string_view type) {
  return agent.Capabilities.empty() || std::ranges::find(agent.Capabilities, type) != agent.Capabilities.end();
}

std::vector<std::string> hostNames(const discover::App& app) {
  discover::App hosts_only = app;
  hosts_only.Cert.reset();
  return certNames(hosts_only);
}

std::vector<std::string> createNames(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names) {
    if (!n.starts_with("*.")) out.push_back(n);
  }
  return out;
}

std::string createURL(const std::vector<std::string>& names, std::string_view agent_id) {
  httpd::Values q;
  q.Set("agent", agent_id);
  q.Set("common_name", names.front());
  if (names.size() > 1) q.Set("sans", base::Join(std::vector<std::string>(names.begin() + 1, names.end()), ", "));
  return "/certificates/new?" + q.Encode();
}

std::string addNamesURL(std::string_view cert_id, const std::vector<std::string>& names) {
  httpd::Values q;
  q.Set("add_sans", base::Join(names, ", "));
  return "/certificates/" + std::string(cert_id) + "/edit?" + q.Encode();
}

std::string findURL(std::string_view cert_id, std::string_view agent_id, std::string_view app_query) {
  return "/certificates/" + std::string(cert_id) + "/tasks/new?" + pickerQuery(agent_id, app_query);
}

namespace {

views::AgentApp appRow(const discover::App& app, std::size_t i, const std::string& stamp) {
  views::AgentApp row{
      .Kind = app.Kind,
      .Label = discover::Label(app.Kind),
      .LogoCode = app.Kind,
      .Name = app.Name,
      .Source = app.Source,
      .Hosts = app.Hosts,
      .Listen = app.Listen,
      .TLS = app.TLS,
      .CertFile = app.CertFile,
      .KeyFile = app.KeyFile,
      .Thumbprint = app.Thumbprint,
      .ManagedByMsg = app.ManagedByMsg.Encode(),
      .Managed = app.Managed,
      .ManagedBy = app.ManagedBy,
      .Container = app.Container,
      .RenewedBy = app.RenewedBy,
      .RenewalDetail = app.RenewalDetail,
      .Index = static_cast<std::int64_t>(i),
      .Scan = stamp,
      .Untrusted = app.Untrusted,
      .UntrustedReason = app.UntrustedReason,
      .UntrustedMsg = app.UntrustedMsg.Encode(),
  };
  if (app.Cert) {
    row.HasCert = true;
    row.CertSubject = app.Cert->Subject;
    row.CertIssuer = app.Cert->Issuer;
    row.CertExpires = app.Cert->NotAfter;
    row.SelfSigned = app.Cert->SelfSigned;
  }
  return row;
}

// The managed certificate that serves an application's names, or one that
// serves only some of them. A shared file's applications take the names of
// all of them, and one choice for the whole group.
struct certMatch {
  const store::Certificate* cert = nullptr;
  const store::Certificate* partial = nullptr;
  const std::vector<std::string>* names = nullptr;
};

certMatch matchCert(const planReport& report, std::size_t i, const certIndex& index,
                    std::map<std::string, sharedGroup>& groups, views::AgentApp& row) {
  const auto& apps = report.Report.Apps;
  const planReport::app& facts = report.Apps[i];
  certMatch m{.names = &facts.Names};
  auto group = report.Shared.end();
  if (auto key = fileKey(apps[i]); !key.empty()) group = report.Shared.find(key);
  if (group == report.Shared.end()) {
    m.cert = index.best(facts.BestNames);
    return m;
  }
  m.names = &report.SharedNames.at(group->first);
  auto [it, fresh] = groups.try_emplace(group->first);
  sharedGroup& g = it->second;
  if (fresh) {
    g.Cert = index.best(*m.names);
    if (g.Cert != nullptr && !uncovered(*g.Cert, *m.names).empty()) {
      g.Partial = g.Cert;
      g.Cert = nullptr;
    }
  }
  m.cert = g.Cert;
  m.partial = g.Partial;
  for (auto pos : group->second) {
    if (pos != i && !apps[pos].Name.empty()) row.SharedWith.push_back(apps[pos].Name);
  }
  return m;
}

// What the row of an application no other tool manages offers: the task
// that deploys to it already, the certificate to deploy (with the bulk
// action where the agent runs the suggested target), or the certificate to
// create and the one that covers part of its names.
struct unmanagedPlan {
  const store::Agent& agent;
  const planCerts& certs;
  const deployLinks& deployURL;
  const discover::Suggestion* suggest;
  bool runs;
  const store::DeploymentTask* task;
};

void planUnmanaged(const unmanagedPlan& p, const discover::App& app, const certMatch& m, settingsMap filled,
                   views::AgentApp& row, appAction& action) {
  const std::vector<std::string>& names = *m.names;
  auto served = p.task != nullptr ? p.certs.ByID.find(p.task->CertificateID) : p.certs.ByID.end();
  if (served != p.certs.ByID.end()) {
    const store::Certificate& tc = *served->second;
    row.MatchID = tc.ID;
    row.MatchName = tc.CommonName;
    row.Missing = uncovered(tc, hostNames(app));
    if (!row.Missing.empty()) {
      row.AddNamesURL = addNamesURL(tc.ID, row.Missing);
    } else {
      row.Deployed = true;
    }
    return;
  }
  if (m.cert != nullptr) {
    row.MatchID = m.cert->ID;
    row.MatchName = m.cert->CommonName;
    row.Missing = uncovered(*m.cert, names);
    if (!row.Missing.empty()) row.AddNamesURL = addNamesURL(m.cert->ID, row.Missing);
    if (p.runs) {
      row.SuggestType = p.suggest->Type;
      row.SuggestConfig = p.suggest->Config;
      row.DeployURL = p.deployURL(m.cert->ID, row.Index);
      action = {.Kind = "deploy", .Cert = m.cert, .Names = {}, .Type = p.suggest->Type, .Config = std::move(filled)};
    } else {
      row.ChooseURL = "/certificates/" + m.cert->ID + "/tasks/new?agent=" + httpd::QueryEscape(p.agent.ID);
    }
    return;
  }
  if (p.runs) {
    row.SuggestType = p.suggest->Type;
    row.SuggestConfig = p.suggest->Config;
  }
  auto create = createNames(names);
  if (!create.empty()) {
    row.CreateURL = createURL(create, p.agent.ID);
    if (p.runs) {
      action = {.Kind = "create", .Cert = nullptr, .Names = create, .Type = p.suggest->Type, .Config = p.suggest->Config};
    }
  }
  if (m.partial != nullptr) {
    row.PartialID = m.partial->ID;
    row.PartialName = m.partial->CommonName;
    row.Missing = uncovered(*m.partial, names);
    row.AddNamesURL = addNamesURL(m.partial->ID, row.Missing);
  }
}

}  // namespace

AgentApps::AgentApps(core::Deps& deps, CertPages& certs, deploy::Registry& deployers,
                     std::shared_ptr<planCertCache> planCerts)
    : core::Wing(deps),
      certs_(certs),
      deployers_(deployers),
      planCerts_(std::move(planCerts)),
      planReports_(std::make_shared<planReportCache>()),
      plans_(std::make_shared<planCache>()) {}

AgentApps::~AgentApps() = default;

std::shared_ptr<const appPlans> AgentApps::agentAppPlans(const base::Context& ctx, const store::Agent& agent,
                                                          const std::vector<store::DeploymentTask>& tasks) const {
  // Shared by every plan without a report, so such a view allocates nothing.
  static const auto kNoPlans = std::make_shared<const appPlans>();
  if (deps_.agents == nullptr) return kNoPlans;
  // Decoding a large report is most of a plan: it is decoded once per
  // stored report, not once per view.
  std::shared_ptr<const planReport> report = planReports_->Current(ctx, *deps_.agents, agent.ID, *deps_.logger);
  if (!report) return kNoPlans;

  // The plan reads a certificate's ID and names only, from a snapshot kept
  // until a certificate changes.
  const std::shared_ptr<const planCerts> certs = deps_.certs != nullptr
                                                     ? planCerts_->Current(ctx, *deps_.certs)
                                                     : std::make_shared<const planCerts>(std::vector<store::Certificate>{});
  const auto catalog = deploy::Catalog();
  std::set<std::string> ignored;
  if (auto got = deps_.agents->IgnoredApps(ctx, agent.ID)) {
    ignored = std::move(*got);
  } else {
    deps_.logger->Error("read ignored apps", {{"agent", agent.ID}, {"error", got.error()}});
  }

  // The rows change with any of these and nothing else; an unchanged agent
  // gets the rows made last time.
  planInputs inputs{.Report = report, .Certs = certs, .AgentID = agent.ID, .Capabilities = agent.Capabilities,
                    .Ignored = ignored, .Tasks = {}};
  inputs.Tasks.reserve(tasks.size());
  for (const auto& t : tasks) inputs.Tasks.push_back({.CertificateID = t.CertificateID, .Type = t.Type, .Config = t.Config});
  if (auto kept = plans_->Find(inputs)) return kept;

  const auto& apps = report->Report.Apps;
  const std::string stamp = views::ScanStamp(report->Report.ScannedAt);
  const auto parsed_tasks = ParseTasks(tasks);
  const deployLinks deploy_url(agent.ID, stamp);
  std::map<std::string, sharedGroup> groups;

  auto built = std::make_shared<appPlans>();
  appPlans& out = *built;
  out.Rows.reserve(apps.size());
  out.Actions.reserve(apps.size());
  for (std::size_t i = 0; i < apps.size(); i++) {
    const discover::App& app = apps[i];
    views::AgentApp row = appRow(app, i, stamp);
    appAction action;
    const certMatch m = matchCert(*report, i, certs->Index, groups, row);

    const discover::Suggestion* suggest = nullptr;
    if (app.Suggest && app.Managed.empty() && offeredEntry(catalog, app.Suggest->Type) != nullptr) {
      suggest = &*app.Suggest;
    }
    const store::DeploymentTask* task = nullptr;
    settingsMap filled;
    if (suggest != nullptr && m.cert != nullptr) {
      filled = fillSuggestion(suggest->Config, certFileName(m.cert->CommonName));
      task = CoveringTask(parsed_tasks, m.cert->ID, suggest->Type, filled, report->Claimed);
    } else if (suggest != nullptr && !hasPlaceholder(suggest->Config)) {
      task = CoveringTask(parsed_tasks, "", suggest->Type, suggest->Config, report->Claimed);
    }

    if (app.Managed.empty()) {
      planUnmanaged(unmanagedPlan{.agent = agent,
                                  .certs = *certs,
                                  .deployURL = deploy_url,
                                  .suggest = suggest,
                                  .runs = suggest != nullptr && agentRuns(agent, suggest->Type),
                                  .task = task},
                    app, m, std::move(filled), row, action);
    } else if (m.cert != nullptr) {
      row.MatchID = m.cert->ID;
      row.MatchName = m.cert->CommonName;
    }

    row.Key = report->Apps[i].Key;
    row.Ignored = ignored.contains(row.Key);
    row.Internal = !row.Ignored && !row.Deployed && internalApp(app);
    if (row.Ignored || row.Internal || row.Untrusted) action = appAction{};
    row.Bulk = action.Kind;
    out.Rows.push_back(std::move(row));
    out.Actions.push_back(std::move(action));
  }
  // The rows' report, its facts kept beside it.
  out.Report = std::shared_ptr<const discover::Report>(report, &report->Report);
  out.Certs = certs;
  plans_->Keep(std::move(inputs), built);
  return built;
}

void AgentApps::reportStored(std::string_view agent_id, base::Time at, std::int64_t rev, std::size_t bytes,
                              discover::Report report) {
  planReports_->Stored(agent_id, at, rev, bytes, std::move(report));
}

std::optional<views::DeployPreset> AgentApps::scanPreset(const base::Context& ctx, std::string_view agent_id,
                                                      std::string_view app, std::string_view scan,
                                                      const store::Certificate* cert) const {
  if (deps_.agents == nullptr || agent_id.empty() || cert == nullptr) return std::nullopt;
  auto index = base::ParseInt(app);
  if (!index || *index < 0) return std::nullopt;
  auto agent = deps_.agents->Get(ctx, agent_id);
  if (!agent || !agent->has_value()) return std::nullopt;
  const std::shared_ptr<const appPlans> plans = agentAppPlans(ctx, **agent, {});
  if (!plans->Report) return std::nullopt;
  auto at = static_cast<std::uint64_t>(*index);
  if (at >= plans->Rows.size() || at >= plans->Report->Apps.size()) return std::nullopt;
  if (views::ScanStamp(plans->Report->ScannedAt) != scan) return std::nullopt;
  const views::AgentApp& row = plans->Rows[at];
  if (row.SuggestType.empty()) return std::nullopt;
  const discover::App& found = plans->Report->Apps[at];

  views::DeployPreset preset{.Type = row.SuggestType, .AgentID = (*agent)->ID, .FromScan = true};
  if (found.Untrusted) {
    preset.UntrustedMsg = found.UntrustedMsg.Encode();
    preset.UntrustedReason = found.UntrustedReason;
  }
  settingsMap filled = fillSuggestion(found.Suggest ? found.Suggest->Config : settingsMap{},
                                      certFileName(cert->CommonName));
  if (auto fields = catalogFields(row.SuggestType)) {
    for (const auto& f : *fields) {
      if (f.Secret) continue;
      if (auto it = filled.find(f.Key); it != filled.end() && !it->second.empty()) preset.Config[f.Key] = it->second;
    }
  }
  return preset;
}

void AgentApps::handleIgnoreApp(httpd::Request& r, httpd::Response& w) {
  if (deps_.agents == nullptr) {
    uiError(w, r, 503, "err.agents_unavailable");
    return;
  }
  std::string id(r.PathValue("id"));
  std::string key(r.FormValue("key"));
  if (key.empty()) {
    uiError(w, r, 400, "err.invalid_form");
    return;
  }
  const bool hide = r.FormValue("ignore") == "1";
  auto set = writeInTransaction(r.Context(), "ignore app", [&](store::Tx& tx) -> Result<void> {
    QV_RETURN_IF_ERROR(deps_.agents->SetAppIgnored(tx, id, key, hide));
    return recordAuditIn(tx, r.Context(), hide ? "app_ignored" : "app_shown", id, key);
  });
  if (!set) {
    if (set.error().Is(store::ErrNoRows)) {
      pageNotFound(r, w);
      return;
    }
    deps_.logger->Error("ignore app", {{"agent", id}, {"error", set.error()}});
    uiError(w, r, 500, "err.internal");
    return;
  }
  if (deps_.events) deps_.events->publish("agents");
  httpd::Redirect(r, w, "/agents/" + id, 303);
}

}  // namespace quorvane::web
