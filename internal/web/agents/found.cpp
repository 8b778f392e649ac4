// Names and coverage: which strings are DNS names and public names, which
// names a found application serves, and how well managed certificates
// cover them.

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/inet.h"
#include "base/strings.h"
#include "deploy/catalog.h"
#include "discover/report.h"
#include "httpd/response.h"
#include "httpd/values.h"
#include "html/writer.h"
#include "i18n/casefold.h"
#include "i18n/catalog.h"
#include "logging/logging.h"
#include "store/agent_repo.h"
#include "store/certificate_repo.h"
#include "store/deployment_task_repo.h"
#include "store/scan_repo.h"
#include "web/agents/agentapps_internal.h"
#include "web/agents/foundpages.h"
#include "web/certs/certpages.h"
#include "web/agents/found_cache_internal.h"
#include "web/views/found.h"
#include "web/core/http.h"

namespace quorvane::web {

namespace {

// Last labels that mark a name as internal.
constexpr std::array<std::string_view, 12> kPrivateSuffixes = {
    "local", "lan", "internal", "intra", "intranet", "corp", "home", "localdomain", "test", "invalid", "example", "localhost",
};

std::string_view CutWildcard(std::string_view s) { return s.starts_with("*.") ? s.substr(2) : s; }

std::string_view CutTrailingDot(std::string_view s) { return s.ends_with('.') ? s.substr(0, s.size() - 1) : s; }

bool IsIPText(const std::string& s) {
  std::array<unsigned char, 16> buf{};
  return inet_pton(AF_INET, s.c_str(), buf.data()) == 1 || inet_pton(AF_INET6, s.c_str(), buf.data()) == 1;
}

// The name as covers compares it: one trailing "." off, lower case.
std::string CoverForm(std::string_view name) { return i18n::ToLower(CutTrailingDot(name)); }

// The grade of one normalised, non-empty name against one lower-cased candidate.
int Grade(std::string_view candidate, std::string_view name) {
  if (candidate == name) return 2;
  if (candidate.starts_with("*.") && std::ranges::count(name, '.') == std::ranges::count(candidate, '.') &&
      name.ends_with(candidate.substr(1))) {
    return 1;
  }
  return 0;
}

}  // namespace

bool dnsName(std::string_view s) {
  if (s.empty() || s.find_first_of(":~^$()[]{}\\/ |?+") != std::string_view::npos) return false;
  s = CutWildcard(s);
  return s.find('*') == std::string_view::npos && s.find('.') != std::string_view::npos && !s.starts_with('.') &&
         s.find_first_not_of("0123456789.") != std::string_view::npos;
}

bool publicName(std::string_view s) {
  std::string name = i18n::ToLower(CutTrailingDot(CutWildcard(s)));
  auto dot = name.rfind('.');
  if (name.empty() || dot == std::string::npos) return false;
  if (IsIPText(name)) return false;
  auto last = std::string_view(name).substr(dot + 1);
  return std::ranges::find(kPrivateSuffixes, last) == kPrivateSuffixes.end();
}

void appendNew(std::vector<std::string>& names, std::string_view name) {
  if (std::ranges::find(names, name) == names.end()) names.emplace_back(name);
}

std::vector<std::string> certNames(const discover::App& app) {
  const std::vector<std::string>* source = &app.Hosts;
  if (app.Hosts.empty()) {
    if (!app.Cert || app.Cert->SelfSigned) return {};
    source = &app.Cert->DNSNames;
  }
  std::vector<std::string> public_names, others;
  // A set beside each list keeps thousands of hosts linear.
  std::unordered_set<std::string> seen;
  for (const auto& entry : *source) {
    std::string name = i18n::ToLower(CutTrailingDot(base::TrimSpace(entry)));
    if (!dnsName(name) || !seen.insert(name).second) continue;
    (publicName(name) ? public_names : others).push_back(std::move(name));
  }
  return public_names.empty() ? others : public_names;
}

int covers(const store::Certificate& cert, std::string_view name) {
  std::string n = CoverForm(name);
  if (n.empty()) return 0;
  int grade = Grade(i18n::ToLower(cert.CommonName), n);
  for (std::size_t i = 0; i < cert.SANs.size() && grade < 2; i++) grade = std::max(grade, Grade(i18n::ToLower(cert.SANs[i]), n));
  return grade;
}

std::vector<std::string> uncovered(const store::Certificate& cert, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names) {
    if (covers(cert, n) == 0) out.push_back(n);
  }
  return out;
}

const store::Certificate* bestCertificate(const std::vector<store::Certificate>& certs,
                                          const std::vector<std::string>& names) {
  const store::Certificate* best = nullptr;
  int best_score = 0;
  for (const auto& cert : certs) {
    int score = 0;
    for (const auto& n : names) {
      int g = covers(cert, n);
      score += g == 2 ? 3 : g == 1 ? 2 : 0;
    }
    if (score > best_score) {
      best = &cert;
      best_score = score;
    }
  }
  return best;
}

certIndex::certIndex(const std::vector<store::Certificate>& certs) : certs_(certs) {
  std::size_t count = 0;
  std::size_t size = 0;
  for (const auto& c : certs) {
    count += 1 + c.SANs.size();
    size += c.CommonName.size();
    for (const auto& san : c.SANs) size += san.size();
  }
  names_.reserve(size);
  exact_.reserve(count);
  const std::hash<std::string_view> hash;
  for (std::size_t i = 0; i < certs.size(); i++) {
    auto candidate = [&](std::string_view name) {
      const std::size_t at = names_.size();
      names_ += i18n::ToLower(name);
      const std::string_view lower = std::string_view(names_).substr(at);
      exact_.push_back({.Hash = hash(lower), .At = at, .Size = lower.size(), .Cert = i});
      if (lower.starts_with("*.")) {
        wildcard_.push_back({.Hash = hash(lower.substr(2)), .At = at + 2, .Size = lower.size() - 2, .Cert = i});
      }
    };
    candidate(certs[i].CommonName);
    for (const auto& san : certs[i].SANs) candidate(san);
  }
  order(exact_);
  order(wildcard_);
}

void certIndex::order(std::vector<key>& keys) const {
  std::ranges::sort(keys, [this](const key& a, const key& b) {
    if (a.Hash != b.Hash) return a.Hash < b.Hash;
    if (a.Cert != b.Cert) return a.Cert < b.Cert;
    return text(a) < text(b);
  });
  // Each certificate once per key, however often it names the key.
  auto same = [this](const key& a, const key& b) { return a.Hash == b.Hash && a.Cert == b.Cert && text(a) == text(b); };
  keys.erase(std::unique(keys.begin(), keys.end(), same), keys.end());
}

void certIndex::find(const std::vector<key>& keys, std::string_view name, std::vector<std::size_t>& out) const {
  out.clear();
  auto found = std::ranges::equal_range(keys, std::hash<std::string_view>{}(name), std::ranges::less{}, &key::Hash);
  // Within one hash by certificate: equal names keep that order.
  for (const key& k : found) {
    if (text(k) == name) out.push_back(k.Cert);
  }
}

const store::Certificate* certIndex::best(const std::vector<std::string>& names) const {
  // Points per certificate position, summed once every name is through.
  std::vector<std::pair<std::size_t, int>> points;
  std::vector<std::size_t> identical, covering;
  for (const auto& name : names) {
    std::string n = CoverForm(name);
    if (n.empty()) continue;
    find(exact_, n, identical);
    for (auto i : identical) points.emplace_back(i, 3);
    // A wildcard "*.D" covers exactly the names of one label (possibly empty)
    // followed by ".D": the name's part after its first dot is D.
    auto dot = n.find('.');
    if (dot == std::string::npos) continue;
    find(wildcard_, std::string_view(n).substr(dot + 1), covering);
    for (auto i : covering) {
      if (!std::ranges::binary_search(identical, i)) points.emplace_back(i, 2);
    }
  }
  std::ranges::sort(points);
  // By position, so that on a tie the first certificate stays.
  const store::Certificate* best = nullptr;
  int best_score = 0;
  for (std::size_t at = 0; at < points.size();) {
    const std::size_t i = points[at].first;
    int score = 0;
    for (; at < points.size() && points[at].first == i; at++) score += points[at].second;
    if (score > best_score) {
      best = &certs_[i];
      best_score = score;
    }
  }
  return best;
}

namespace {

int statusRank(std::string_view status) {
  static constexpr std::array<std::string_view, 5> kOrder = {"missing", "covered", "done", "quorvane", "internal"};
  auto it = std::ranges::find(kOrder, status);
  return static_cast<int>(it - kOrder.begin());
}

// One found certificate with the hidden lists beside its uses.
struct foundEntry {
  views::FoundCert cert;
  std::vector<const discover::Suggestion*> suggestions;
  std::vector<std::string> queries;
};

std::vector<std::string> namesOrSubject(const std::vector<std::string>& dns, const std::string& subject) {
  if (!dns.empty()) return dns;
  if (!subject.empty()) return {subject};
  return {};
}

// The certificates seen on agents and by the network scan, one entry per
// thumbprint with every place it was seen.
struct foundCollector {
  std::vector<foundEntry> found;
  std::unordered_map<std::string, std::size_t> by_thumbprint;

  foundEntry& entryFor(const std::string& thumbprint, const std::string& subject, const std::string& issuer,
                       const std::vector<std::string>& dns, base::Time not_after, bool self_signed) {
    auto [it, fresh] = by_thumbprint.try_emplace(thumbprint, found.size());
    if (fresh) {
      found.push_back(foundEntry{.cert = views::FoundCert{.Thumbprint = thumbprint,
                                                          .Subject = subject,
                                                          .Issuer = issuer,
                                                          .Names = namesOrSubject(dns, subject),
                                                          .NotAfter = not_after,
                                                          .SelfSigned = self_signed},
                                 .suggestions = {},
                                 .queries = {}});
    }
    return found[it->second];
  }

  // An agent's reported applications with a certificate, each with the
  // suggested target if this server offers it and the agent can run it.
  void addAgentApps(const store::Agent& agent, const reportDigest& report, const std::set<std::string>& hidden,
                    const std::unordered_set<std::string>& offered) {
    const std::string agent_name = agentDisplayName(agent);
    for (std::size_t j = 0; j < report.Apps.size(); j++) {
      const reportApp& app = report.Apps[j];
      if (!app.Cert || app.Cert->Thumbprint.empty() || hidden.contains(app.Key)) continue;
      const discover::Cert& c = *app.Cert;
      foundEntry& e = entryFor(c.Thumbprint, c.Subject, c.Issuer, c.DNSNames, c.NotAfter, c.SelfSigned);
      e.cert.Uses.push_back(views::FoundUse{.AgentID = agent.ID, .AgentName = agent_name, .App = app.Use});
      const discover::Suggestion* usable = nullptr;
      if (app.Suggest && offered.contains(app.Suggest->Type) && agentRuns(agent, app.Suggest->Type)) {
        usable = &*app.Suggest;
      }
      e.suggestions.push_back(usable);
      e.queries.push_back(views::FindQuery(static_cast<std::int64_t>(j), report.Stamp));
    }
  }

  void addFindings(const std::vector<store::ScanFinding>& findings) {
    for (const auto& f : findings) {
      if (f.Thumbprint.empty()) continue;
      foundEntry& e = entryFor(f.Thumbprint, f.Subject, f.Issuer, f.DNSNames, f.NotAfter, f.SelfSigned);
      const std::string port = std::to_string(f.Port);
      e.cert.Uses.push_back(views::FoundUse{.App = f.Product.empty() ? f.Banner : f.Product,
                                            .Endpoint = (f.Hostname.empty() ? f.Host : f.Hostname) + ":" + port,
                                            .EndpointAddr = f.Host + ":" + port});
      e.suggestions.push_back(nullptr);
      e.queries.emplace_back();
    }
  }
};

std::unordered_set<std::string> offeredTargets() {
  std::unordered_set<std::string> offered;
  for (const auto& d : deploy::Catalog()) {
    if (!d.Withdrawn) offered.insert(std::string(d.Type));
  }
  return offered;
}

// Where a found certificate stands against the managed ones: ours, internal,
// covered by a managed one (with the links that deploy it), or missing (with
// the link that creates it). True when it is covered, so its deployments
// decide whether it is done.
bool judgeFound(foundEntry& e, const managedCerts& mc) {
  views::FoundCert& fc = e.cert;
  std::vector<std::string> public_names;
  for (const auto& n : fc.Names) {
    if (publicName(n)) public_names.push_back(n);
  }
  fc.Internal = static_cast<std::int64_t>(fc.Names.size() - public_names.size());
  if (mc.Thumbprints.contains(fc.Thumbprint)) {
    fc.Status = "quorvane";
    return false;
  }
  if (fc.SelfSigned || public_names.empty()) {
    fc.Status = "internal";
    return false;
  }
  if (const store::Certificate* best = mc.Index.best(public_names)) {
    fc.Status = "covered";
    fc.MatchID = best->ID;
    fc.MatchName = best->CommonName;
    for (std::size_t i = 0; i < fc.Uses.size(); i++) {
      views::FoundUse& use = fc.Uses[i];
      if (use.AgentID.empty()) continue;
      use.ChooseURL = e.suggestions[i] != nullptr
                          ? findURL(best->ID, use.AgentID, e.queries[i])
                          : "/certificates/" + best->ID + "/tasks/new?agent=" + httpd::QueryEscape(use.AgentID);
    }
    return true;
  }
  fc.Status = "missing";
  httpd::Values q;
  q.Set("common_name", public_names.front());
  if (public_names.size() > 1) {
    q.Set("sans", base::Join(std::vector<std::string>(public_names.begin() + 1, public_names.end()), ", "));
  }
  if (fc.Uses.size() == 1 && !fc.Uses.front().AgentID.empty()) q.Set("agent", fc.Uses.front().AgentID);
  fc.CreateURL = "/certificates/new?" + q.Encode();
  return true;
}

}  // namespace

FoundPages::FoundPages(core::Deps& deps, std::shared_ptr<reportCache> reports)
    : core::Wing(deps),
      reports_(std::move(reports)),
      managedView_(std::make_shared<managedCache>()),
      foundViews_(std::make_shared<foundViewCache>()) {}

FoundPages::~FoundPages() = default;

void FoundPages::SetScannerForTest(
    std::function<netscan::ScanResult(const base::Context&, const std::vector<std::string>&)> scanner) {
  scanner_ = std::move(scanner);
}

views::FoundData FoundPages::foundCertificates(const base::Context& ctx) const { return *foundView(ctx); }

std::shared_ptr<const views::FoundData> FoundPages::foundView(const base::Context& ctx) const {
  // The inputs that compare cheaply are read first, counters before the rows
  // they count; the view kept for equal inputs serves as it is.
  foundInputs in{.Lang = i18n::FromContext(ctx)};
  bool complete = true;
  auto counted = [&](const auto* repo) -> std::int64_t {
    if (repo == nullptr) return 0;
    auto count = repo->ChangeCount(ctx);
    if (!count) complete = false;
    return count.value_or(0);
  };
  in.Tasks = counted(deps_.tasks);
  in.Scans = counted(deps_.scans);
  static const std::shared_ptr<const managedCerts> kNoCerts = [] {
    auto none = std::make_shared<managedCerts>(std::vector<store::Certificate>{});
    none->Complete = true;
    return none;
  }();
  std::shared_ptr<const managedCerts> managed = kNoCerts;
  if (deps_.certs != nullptr) managed = managedView_->Current(ctx, *deps_.certs);
  if (!managed->Complete) complete = false;
  in.Managed = managed.get();
  const managedCerts& mc = *managed;

  std::vector<store::Agent> agents;
  std::map<std::string, store::InventoryState> states;
  if (deps_.agents != nullptr) {
    if (auto listed = deps_.agents->List(ctx)) {
      agents = std::move(*listed);
    } else {
      complete = false;
    }
    if (auto read = deps_.agents->InventoryStates(ctx)) {
      states = std::move(*read);
    } else {
      complete = false;
      deps_.logger->Error("read agent scan result", {{"error", read.error()}});
    }
  }
  in.Agents.reserve(agents.size());
  for (const auto& a : agents) {
    auto state = states.find(a.ID);
    in.Agents.push_back(foundInputs::agent{
        .ID = a.ID,
        .Name = agentDisplayName(a),
        .Capabilities = a.Capabilities,
        .State = state == states.end() ? std::nullopt : std::optional<store::InventoryState>(state->second)});
  }
  if (auto kept = foundViews_->Find(in)) return kept;

  auto out = std::make_shared<views::FoundData>();
  foundCollector collected;
  // The digests stay alive for the suggestions that point into them.
  reportCache::Digests digests;
  std::map<std::string, std::vector<store::DeploymentTask>> tasks_by_agent;
  std::map<std::string, std::set<std::string>> claimed_by_agent;
  if (deps_.agents != nullptr) {
    auto current = reports_->Current(ctx, *deps_.agents, states, *deps_.logger);
    digests = std::move(current.Found);
    if (!current.Complete) complete = false;
  }
  if (deps_.tasks != nullptr && !digests.empty()) {
    if (auto listed = deps_.tasks->ListAssignedToAgents(ctx)) {
      tasks_by_agent = std::move(*listed);
    } else {
      // One unreadable task then costs only its own agent's tasks.
      complete = false;
      for (const auto& [id, digest] : digests) {
        if (auto one = deps_.tasks->ListAssignedToAgent(ctx, id)) tasks_by_agent[id] = std::move(*one);
      }
    }
  }
  const std::unordered_set<std::string> offered = offeredTargets();
  for (const auto& agent : agents) {
    auto digest = digests.find(agent.ID);
    if (digest == digests.end()) continue;
    claimed_by_agent[agent.ID] = digest->second->Claimed;
    collected.addAgentApps(agent, *digest->second, states.at(agent.ID).Ignored, offered);
  }
  if (deps_.scans != nullptr) {
    if (auto listed = deps_.scans->List(ctx)) {
      collected.addFindings(*listed);
    } else {
      complete = false;
    }
  }

  for (auto& e : collected.found) {
    views::FoundCert& fc = e.cert;
    if (judgeFound(e, mc) && markDeployed(ctx, fc, e.suggestions, tasks_by_agent, claimed_by_agent)) {
      fc.Status = "done";
    }
    out->Counts[fc.Status]++;
    out->Certs.push_back(std::move(fc));
  }
  std::ranges::stable_sort(out->Certs, [](const views::FoundCert& a, const views::FoundCert& b) {
    const int ra = statusRank(a.Status), rb = statusRank(b.Status);
    if (ra != rb) return ra < rb;
    return a.NotAfter < b.NotAfter;
  });
  // A view with a part that could not be read is not kept: the next request tries again.
  if (complete) foundViews_->Keep(std::move(in), managed, out);
  return out;
}

bool FoundPages::markDeployed(const base::Context& ctx, views::FoundCert& cert,
                          const std::vector<const discover::Suggestion*>& suggestions,
                          const std::map<std::string, std::vector<store::DeploymentTask>>& tasks,
                          const std::map<std::string, std::set<std::string>>& claimed) const {
  static const std::vector<store::DeploymentTask> kNoTasks;
  static const std::set<std::string> kNoClaims;
  int agent_uses = 0;
  int served = 0;
  std::map<std::string, std::string> names;
  for (std::size_t i = 0; i < cert.Uses.size(); i++) {
    views::FoundUse& use = cert.Uses[i];
    if (use.AgentID.empty()) continue;
    agent_uses++;
    const discover::Suggestion* s = i < suggestions.size() ? suggestions[i] : nullptr;
    if (s == nullptr) continue;
    const bool covered = cert.Status == "covered";
    const settingsMap settings = covered ? fillSuggestion(s->Config, certFileName(cert.MatchName)) : s->Config;
    const std::string cert_id = covered ? cert.MatchID : "";
    auto t = tasks.find(use.AgentID);
    auto c = claimed.find(use.AgentID);
    const store::DeploymentTask* task = coveringTask(t != tasks.end() ? t->second : kNoTasks, cert_id, s->Type,
                                                     settings, c != claimed.end() ? c->second : kNoClaims);
    if (task == nullptr) continue;
    names.try_emplace(use.AgentID, use.AgentName);
    use.Task = taskRow(ctx, *task, names);
    use.TaskCertID = task->CertificateID;
    use.ChooseURL.clear();
    if (use.Task->DeployStatus() != "failed") served++;
  }
  return agent_uses > 0 && served == agent_uses;
}

void FoundPages::handleFoundCertificates(httpd::Request& r, httpd::Response& w) {
  const base::Context ctx = uiContext(r);
  views::FoundData data{.Shared = foundView(ctx)};
  data.ShowAll = r.Query().Get("all") == "1";
  data.ShowDone = r.Query().Get("done") == "1";
  data.Ranges = base::Join(scanRanges(ctx), "\n");
  data.ScanRunning = scanBusy();
  if (deps_.scans != nullptr) data.LastScan = deps_.scans->LastScan(ctx).value_or(base::Time{});
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kFlashes = {
      std::pair{"saved", "found.ranges_saved"}, std::pair{"started", "found.scan_started"},
      std::pair{"busy", "found.scan_busy"}, std::pair{"noranges", "found.scan_noranges"}};
  const std::string_view scan = r.Query().Get("scan");
  for (const auto& [value, key] : kFlashes) {
    if (scan != value) continue;
    data.Flash = i18n::T(i18n::FromContext(ctx), key);
    data.ScanAnswer = true;
  }
  views::User user = requestUser(r);
  renderPage(w, r, [&](const base::Context& c, html::Writer& out) { views::FoundCertificatesPage(c, now(), user, data)(out); });
}

void FoundPages::handleFoundBadge(httpd::Request& r, httpd::Response& w) {
  const base::Context ctx = uiContext(r);
  const std::shared_ptr<const views::FoundData> data = foundView(ctx);
  std::vector<std::string> keys = views::FoundOpenKeys(data->Certs);
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  if (keys.empty()) {
    w.WriteHeader(200);
    return;
  }
  // A failed rendering is not reported: the answer is then only short.
  auto body = html::RenderToString(ctx, views::FoundBadge(ctx, std::move(keys)));
  w.WriteHeader(200);
  if (body) w.Write(*body);
}

}  // namespace quorvane::web
