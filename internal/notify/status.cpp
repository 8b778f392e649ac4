#include "notify/status.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <optional>
#include <utility>

#include "base/mutex.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/wake.h"
#include "i18n/catalog.h"
#include "logging/logging.h"
#include "notify/dispatcher.h"
#include "notify/explain.h"
#include "notify/http_internal.h"
#include "notify/kept_internal.h"
#include "notify/render_internal.h"
#include "notify/status_internal.h"
#include "store/agent_repo.h"
#include "store/certificate_repo.h"
#include "store/deployment_task_repo.h"

namespace quorvane::notify {

namespace {

constexpr auto kPushInterval = std::chrono::minutes(5);
constexpr auto kWakeDelay = std::chrono::seconds(2);
constexpr auto kPushRecordGap = std::chrono::hours(1);
constexpr auto kPullRecordGap = std::chrono::minutes(5);
constexpr std::size_t kMaxPRTGChannels = 50;
constexpr std::size_t kPRTGAnswerBytes = 4096;
constexpr std::string_view kPRTGType = "prtg";
constexpr std::string_view kStateUnavailable = "the state is not available";
// Pull documents kept per read of the state, one per channel and configuration.
constexpr std::size_t kKeptDocuments = 64;

std::string PRTGLang(const Config& cfg) {
  std::string lang = ConfigValue(cfg, "language");
  return lang == "de" ? lang : "en";
}

int ParseDays(const Config& cfg, std::string_view key, int fallback, int min) {
  auto v = base::ParseInt(base::TrimSpace(ConfigValue(cfg, key)));
  if (!v || *v < min || *v > 1000000) return fallback;
  return static_cast<int>(*v);
}

char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The stable lower-case name order: byte order of the lower-cased names,
// then the order given.
bool NameBefore(std::string_view a, std::size_t ia, std::string_view b, std::size_t ib) {
  for (std::size_t k = 0; k < a.size() && k < b.size(); ++k) {
    auto x = static_cast<unsigned char>(LowerASCII(a[k]));
    auto y = static_cast<unsigned char>(LowerASCII(b[k]));
    if (x != y) return x < y;
  }
  if (a.size() != b.size()) return a.size() < b.size();
  return ia < ib;
}

// Keeps the first n of items in the order less gives, sorted.
template <class Less>
void FirstInOrder(std::vector<std::size_t>& items, std::size_t n, Less less) {
  if (items.size() > n) {
    std::partial_sort(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(n), items.end(), less);
    items.resize(n);
  } else {
    std::sort(items.begin(), items.end(), less);
  }
}

bool IsPull(const Config& cfg) { return ConfigValue(cfg, "mode") == "pull"; }

// Whether a healthy result should be written now: on a failure, after a stored error, or after gap.
bool ShouldRecord(const store::NotificationChannel& ch, bool failed, base::Time now, base::Duration gap) {
  return failed || !ch.LastError.empty() || base::IsZero(ch.LastSentAt) || now - ch.LastSentAt > gap;
}

// Unreserved characters stay, a blank becomes "+", everything else %XX.
std::string QueryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
        return std::nullopt;
      }
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

Result<std::vector<CertStatus>> ReadCertStatus(const base::Context& ctx, const store::CertificateRepo& repo) {
  QV_ASSIGN_OR_RETURN(auto certs, repo.ListExpiry(ctx));
  // By common name, equal names in storage order; the rows stay where they
  // are while their positions are sorted.
  std::vector<std::size_t> order(certs.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return certs[a].CommonName < certs[b].CommonName; });
  std::vector<CertStatus> out;
  out.reserve(certs.size());
  for (std::size_t i : order) {
    auto& c = certs[i];
    if (c.Status == "revoked") continue;
    out.push_back({std::move(c.CommonName), c.NotAfter, c.Status == "error"});
  }
  return out;
}

Result<std::vector<AgentStatus>> ReadAgentStatus(const base::Context& ctx, const store::AgentRepo& repo) {
  QV_ASSIGN_OR_RETURN(auto agents, repo.ListNameStatus(ctx));
  std::vector<AgentStatus> out;
  out.reserve(agents.size());
  for (auto& a : agents) out.push_back({a.Name.empty() ? std::move(a.Hostname) : std::move(a.Name), a.Status == "online"});
  return out;
}

}  // namespace

// One part of the state with the change count it was read under.
template <class T>
struct keptPart {
  const void* From = nullptr;  // the repository it was read through
  std::uint64_t Count = 0;
  std::shared_ptr<const T> Value;
};

class repoStatusKept {
 public:
  // Each part as kept, or read again from repo when its count has moved (or
  // cannot be read) since: the change counter of the certificates and of
  // the deployment tasks, and for agents, which have none, the store's
  // write count.
  Result<std::shared_ptr<const std::vector<CertStatus>>> Certificates(const base::Context& ctx,
                                                                     const store::CertificateRepo& repo) {
    return get(&repoStatusKept::certs_, &repo, counter(ctx, repo), [&] { return ReadCertStatus(ctx, repo); });
  }
  Result<std::shared_ptr<const std::int64_t>> FailedDeployments(const base::Context& ctx,
                                                                const store::DeploymentTaskRepo& repo) {
    return get(&repoStatusKept::failed_, &repo, counter(ctx, repo), [&] { return repo.CountFailed(ctx); });
  }
  Result<std::shared_ptr<const std::vector<AgentStatus>>> Agents(const base::Context& ctx,
                                                                 const store::AgentRepo& repo) {
    return get(&repoStatusKept::agents_, &repo, std::optional<std::uint64_t>(repo.Writes()),
               [&] { return ReadAgentStatus(ctx, repo); });
  }
  // The whole state of these parts (each may be null: nothing read), made
  // again when one of them is not the one it was made of.
  std::shared_ptr<const Status> Whole(const std::shared_ptr<const std::vector<CertStatus>>& certs,
                                      const std::shared_ptr<const std::int64_t>& failed,
                                      const std::shared_ptr<const std::vector<AgentStatus>>& agents) {
    {
      base::MutexLock lock(mu_);
      if (whole_ != nullptr && whole_of_.certs == certs && whole_of_.failed == failed && whole_of_.agents == agents) {
        return whole_;
      }
    }
    auto st = std::make_shared<Status>();
    if (certs) st->Certificates = *certs;
    if (failed) st->FailedDeployments = *failed;
    if (agents) st->Agents = *agents;
    std::shared_ptr<const Status> whole = std::move(st);
    base::MutexLock lock(mu_);
    whole_of_ = {certs, failed, agents};
    whole_.swap(whole);
    return whole_;
  }

 private:
  template <class Repo>
  static std::optional<std::uint64_t> counter(const base::Context& ctx, const Repo& repo) {
    auto count = repo.ChangeCount(ctx);
    if (!count) return std::nullopt;
    return static_cast<std::uint64_t>(*count);
  }

  // The count is taken before the rows: a write after it moves it on, so a
  // kept part is never older than the count it is kept under.
  template <class T, class Read>
  Result<std::shared_ptr<const T>> get(keptPart<T> repoStatusKept::*part, const void* repo,
                                       std::optional<std::uint64_t> count, Read read) {
    if (count) {
      base::MutexLock lock(mu_);
      const keptPart<T>& kept = this->*part;
      if (kept.Value != nullptr && kept.From == repo && kept.Count == *count) return kept.Value;
    }
    QV_ASSIGN_OR_RETURN(T value, read());
    auto shared = std::make_shared<const T>(std::move(value));
    if (count) {
      base::MutexLock lock(mu_);
      this->*part = keptPart<T>{.From = repo, .Count = *count, .Value = shared};
    }
    // The previous value, if replaced, is freed here after the lock is given up.
    return shared;
  }

  struct parts {
    std::shared_ptr<const std::vector<CertStatus>> certs;
    std::shared_ptr<const std::int64_t> failed;
    std::shared_ptr<const std::vector<AgentStatus>> agents;
  };

  base::Mutex mu_;
  parts whole_of_ QV_GUARDED_BY(mu_);
  std::shared_ptr<const Status> whole_ QV_GUARDED_BY(mu_);
  keptPart<std::vector<CertStatus>> certs_ QV_GUARDED_BY(mu_);
  keptPart<std::int64_t> failed_ QV_GUARDED_BY(mu_);
  keptPart<std::vector<AgentStatus>> agents_ QV_GUARDED_BY(mu_);
};

std::shared_ptr<repoStatusKept> newRepoStatusKept() { return std::make_shared<repoStatusKept>(); }

Result<Status> RepoStatus::Status(const base::Context& ctx) const {
  if (Kept != nullptr) {
    QV_ASSIGN_OR_RETURN(auto shared, Shared(ctx));
    return *shared;
  }
  notify::Status st;
  if (Certs != nullptr) {
    QV_ASSIGN_OR_RETURN(st.Certificates, ReadCertStatus(ctx, *Certs));
  }
  if (Tasks != nullptr) {
    QV_ASSIGN_OR_RETURN(st.FailedDeployments, Tasks->CountFailed(ctx));
  }
  if (Agents != nullptr) {
    QV_ASSIGN_OR_RETURN(st.Agents, ReadAgentStatus(ctx, *Agents));
  }
  return st;
}

Result<std::shared_ptr<const Status>> RepoStatus::Shared(const base::Context& ctx) const {
  if (Kept == nullptr) {
    QV_ASSIGN_OR_RETURN(auto st, Status(ctx));
    return std::make_shared<const notify::Status>(std::move(st));
  }
  std::shared_ptr<const std::vector<CertStatus>> certs;
  std::shared_ptr<const std::int64_t> failed;
  std::shared_ptr<const std::vector<AgentStatus>> agents;
  if (Certs != nullptr) {
    QV_ASSIGN_OR_RETURN(certs, Kept->Certificates(ctx, *Certs));
  }
  if (Tasks != nullptr) {
    QV_ASSIGN_OR_RETURN(failed, Kept->FailedDeployments(ctx, *Tasks));
  }
  if (Agents != nullptr) {
    QV_ASSIGN_OR_RETURN(agents, Kept->Agents(ctx, *Agents));
  }
  return Kept->Whole(certs, failed, agents);
}

std::string NewPullKey() {
  auto raw = base::RandomBytes(16);
  QV_CHECK(raw.has_value(), "the system's random source does not fail");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : *raw) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

bool ValidPullKey(std::string_view key) {
  if (key.size() < 24 || key.size() > 128) return false;
  return std::all_of(key.begin(), key.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::pair<int, int> prtgDays(const Config& cfg) {
  int warn = ParseDays(cfg, "warn_days", 14, 1);
  int err = ParseDays(cfg, "error_days", 7, 0);
  return {warn, std::min(err, warn)};
}

int daysLeft(base::Time not_after, base::Time now) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::hours>(not_after - now).count() / 24);
}

bool sameDaysLeft(const Status& st, base::Time a, base::Time b) {
  if (a == b) return true;
  return std::all_of(st.Certificates.begin(), st.Certificates.end(), [&](const CertStatus& c) {
    return base::IsZero(c.NotAfter) || daysLeft(c.NotAfter, a) == daysLeft(c.NotAfter, b);
  });
}

prtgSummary summarize(const Status& st, const Config& cfg, base::Time now) {
  const std::string lang = PRTGLang(cfg);
  const auto [warn, err] = prtgDays(cfg);
  prtgSummary s;
  s.FailedDeployments = st.FailedDeployments;
  // The counts and the nearest expiry cover every certificate, but no more
  // than the channel cap of values can ever be sent: only those are sorted
  // and named, so a large store costs one pass, not a sort and a name each.
  std::vector<std::size_t> dated;
  dated.reserve(st.Certificates.size());
  std::vector<int> days_left(st.Certificates.size());
  std::size_t nearest = 0;
  for (std::size_t i = 0; i < st.Certificates.size(); ++i) {
    const CertStatus& c = st.Certificates[i];
    if (c.Failed) ++s.FailedRenewals;
    if (base::IsZero(c.NotAfter)) continue;
    int days = daysLeft(c.NotAfter, now);
    days_left[i] = days;
    dated.push_back(i);
    // The first in name order among the soonest.
    if (!s.HasNext || days < s.NextDays || (days == s.NextDays && NameBefore(c.Name, i, st.Certificates[nearest].Name, nearest))) {
      s.HasNext = true;
      s.NextDays = days;
      nearest = i;
    }
  }
  const auto cert_before = [&](std::size_t a, std::size_t b) {
    return NameBefore(st.Certificates[a].Name, a, st.Certificates[b].Name, b);
  };
  FirstInOrder(dated, kMaxPRTGChannels, cert_before);
  // One occurrence count for certificate names and agent labels.
  std::map<std::string, int, std::less<>> seen;
  auto unique = [&](const std::string& name) {
    int n = ++seen[name];
    return n == 1 ? name : fmt::format("{} ({})", name, n);
  };
  for (std::size_t i : dated) s.Certs.push_back({unique(st.Certificates[i].Name), days_left[i]});

  std::vector<std::size_t> agents(st.Agents.size());
  for (std::size_t i = 0; i < agents.size(); ++i) {
    agents[i] = i;
    if (!st.Agents[i].Online) ++s.AgentsDown;
  }
  FirstInOrder(agents, kMaxPRTGChannels, [&](std::size_t a, std::size_t b) {
    return NameBefore(st.Agents[a].Name, a, st.Agents[b].Name, b);
  });
  std::vector<std::string> labels;
  labels.reserve(agents.size());
  for (std::size_t i : agents) labels.push_back(i18n::T(lang, "notif.prtg.agent", st.Agents[i].Name));
  // A label may repeat a name among the certificate values that were not kept.
  if (dated.size() >= kMaxPRTGChannels && !labels.empty()) {
    std::map<std::string_view, int, std::less<>> wanted;
    for (const auto& l : labels) wanted.emplace(l, 0);
    for (std::size_t i = 0; i < st.Certificates.size(); ++i) {
      if (base::IsZero(st.Certificates[i].NotAfter)) continue;
      if (auto it = wanted.find(st.Certificates[i].Name); it != wanted.end()) ++it->second;
    }
    for (const auto& [label, n] : wanted) seen[std::string(label)] = n;
  }
  for (std::size_t k = 0; k < agents.size(); ++k) {
    s.Agents.push_back({unique(labels[k]), st.Agents[agents[k]].Online ? 1 : 0});
  }
  const std::string& next_name = s.HasNext ? st.Certificates[nearest].Name : std::string();
  if (s.FailedRenewals > 0 || s.FailedDeployments > 0 || (s.HasNext && s.NextDays <= err)) {
    s.Level = 2;
  } else if (s.AgentsDown > 0 || (s.HasNext && s.NextDays <= warn)) {
    s.Level = 1;
  }
  std::vector<std::string> parts;
  if (s.Level == 0) parts.push_back(i18n::T(lang, "notif.prtg.text.ok", std::to_string(st.Certificates.size())));
  if (s.FailedRenewals > 0) parts.push_back(i18n::T(lang, "notif.prtg.text.renewals", std::to_string(s.FailedRenewals)));
  if (s.FailedDeployments > 0) {
    parts.push_back(i18n::T(lang, "notif.prtg.text.deployments", std::to_string(s.FailedDeployments)));
  }
  if (s.AgentsDown > 0) parts.push_back(i18n::T(lang, "notif.prtg.text.agents", std::to_string(s.AgentsDown)));
  if (s.HasNext) parts.push_back(i18n::T(lang, "notif.prtg.text.next", next_name, std::to_string(s.NextDays)));
  s.Text = base::Join(parts, ", ");
  return s;
}

nlohmann::json prtgSummary::advancedPayload(const Config& cfg) const {
  const std::string lang = PRTGLang(cfg);
  const auto [warn, err] = prtgDays(cfg);
  auto count = [&](std::string_view key, std::int64_t value, std::string_view limit) {
    return nlohmann::json{{"channel", i18n::T(lang, key)}, {"value", value}, {"unit", "Count"}, {"limitmode", 1},
                          {std::string(limit), 0.5}};
  };
  const std::string days_unit = i18n::T(lang, "notif.prtg.days");
  auto days = [&](const std::string& name, int value) {
    return nlohmann::json{{"channel", name},   {"value", value},          {"unit", "Custom"},
                          {"customunit", days_unit}, {"limitmode", 1},
                          {"limitminwarning", warn}, {"limitminerror", err}};
  };
  nlohmann::json result = nlohmann::json::array();
  result.push_back(count("notif.prtg.ch.renewals", FailedRenewals, "limitmaxerror"));
  result.push_back(count("notif.prtg.ch.deployments", FailedDeployments, "limitmaxerror"));
  result.push_back(count("notif.prtg.ch.agents", AgentsDown, "limitmaxwarning"));
  if (HasNext) result.push_back(days(i18n::T(lang, "notif.prtg.ch.next"), NextDays));
  // Channels past the cap are only counted, never built.
  bool capped = false;
  auto room = [&] {
    capped = capped || result.size() >= kMaxPRTGChannels;
    return !capped;
  };
  if (ConfigValue(cfg, "domains") == "true") {
    for (const auto& c : Certs) {
      if (!room()) break;
      result.push_back(days(c.Name, c.Value));
    }
  }
  if (ConfigValue(cfg, "agents") == "true") {
    const std::string online = i18n::T(lang, "notif.prtg.online");
    for (const auto& a : Agents) {
      if (!room()) break;
      result.push_back({{"channel", a.Name}, {"value", a.Value}, {"unit", "Custom"}, {"customunit", online},
                        {"limitmode", 1}, {"limitminwarning", 0.5}});
    }
  }
  std::string text = Text;
  if (capped) text += ", " + i18n::T(lang, "notif.prtg.text.capped", std::to_string(kMaxPRTGChannels));
  return {{"prtg", {{"result", result}, {"text", text}}}};
}

nlohmann::json prtgErrorDocument() { return {{"prtg", {{"error", 1}, {"text", "Quorvane could not read its state"}}}}; }

std::string asciiJSON(const nlohmann::json& value) {
  const std::string text = writeJSON(value);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    auto r = base::DecodeUTF8(std::string_view(text).substr(i));
    char32_t cp = r ? r->Rune : U'\uFFFD';
    i += r ? r->Size : 1;
    if (cp < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
    } else {
      cp -= 0x10000;
      out += fmt::format("\\u{:04x}\\u{:04x}", 0xD800 + static_cast<unsigned>(cp >> 10),
                         0xDC00 + static_cast<unsigned>(cp & 0x3FF));
    }
  }
  return out;
}

Result<void> checkPRTGAnswer(std::string_view content_type, std::string_view body) {
  std::string_view trimmed = base::TrimSpace(body);
  if (base::ToLowerASCII(content_type).find("text/html") != std::string::npos || trimmed.starts_with("<")) {
    return Error(ErrPRTGNotReceiver);
  }
  auto doc = nlohmann::json::parse(trimmed, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return Ok();
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    std::string name;
    for (char ch : it.key()) {
      if (ch != ' ' && ch != '\t' && ch != '\r' && ch != '\n') name.push_back(ch);
    }
    if (!base::EqualFoldASCII(name, "matchingsensors")) continue;
    std::string value;
    if (it.value().is_string()) {
      value = it.value().get<std::string>();
    } else if (it.value().is_number()) {
      value = it.value().dump();
    }
    if (base::TrimSpace(value) == "0") return Error(ErrPRTGNoSensor);
  }
  return Ok();
}

Result<std::string> simplePushURL(std::string_view url, int level, std::string_view text) {
  if (url.find("://") == std::string_view::npos ||
      std::any_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return Error("prtg url: the address does not parse");
  }
  std::string_view base = url.substr(0, url.find_first_of("?#"));
  std::string_view query;
  if (auto q = url.find('?'); q != std::string_view::npos) query = url.substr(q + 1, url.find('#', q) - q - 1);
  std::map<std::string, std::vector<std::string>> params;
  for (auto pair : base::Split(query, "&")) {
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) return Error("prtg url: invalid escape in the query");
    params[*key].push_back(*value);
  }
  params["value"] = {std::to_string(level)};
  params["text"] = {std::string(text)};
  std::string out(base);
  char sep = '?';
  for (const auto& [k, values] : params) {
    for (const auto& v : values) {
      out.push_back(sep);
      sep = '&';
      out += QueryEscape(k) + "=" + QueryEscape(v);
    }
  }
  return out;
}

class prtgSender final : public Sender {
 public:
  explicit prtgSender(const Dispatcher* d) : d_(d) {}
  Result<void> Send(const base::Context& ctx, const Delivery& delivery) const override {
    return d_->pushConfig(ctx, delivery.Cfg);
  }

 private:
  const Dispatcher* d_;
};

std::shared_ptr<const Sender> newPRTGSender(const Dispatcher* d) { return std::make_shared<prtgSender>(d); }

namespace {

// A source of plain states as one of shared ones; null stays null.
SharedStatusFunc ShareStatusFunc(StatusFunc source) {
  if (!source) return nullptr;
  return [source = std::move(source)](const base::Context& ctx) -> Result<std::shared_ptr<const Status>> {
    QV_ASSIGN_OR_RETURN(auto st, source(ctx));
    return std::make_shared<const Status>(std::move(st));
  };
}

}  // namespace

void Dispatcher::SetStatusSource(StatusFunc source) {
  SharedStatusFunc shared = ShareStatusFunc(std::move(source));
  base::MutexLock lock(status_mu_);
  status_ = std::move(shared);
}

void Dispatcher::SetStatusSource(RepoStatus source) {
  base::MutexLock lock(status_mu_);
  status_ = [source](const base::Context& ctx) { return source.Shared(ctx); };
}

SharedStatusFunc Dispatcher::statusSource() const {
  base::MutexLock lock(status_mu_);
  return status_;
}

std::string statusRead::Document(const std::string& key, base::Time now,
                                 const std::function<std::string()>& make) const {
  std::lock_guard lock(mu_);
  auto it = docs_.find(key);
  // A summary changes with the time only where a day count does.
  if (it != docs_.end() && (!State || sameDaysLeft(*State, it->second.MadeAt, now))) return it->second.Body;
  std::string body = make();
  // Keys of channels since changed or removed stay while the state does:
  // the bound keeps them from piling up.
  if (it == docs_.end() && docs_.size() >= kKeptDocuments) docs_.clear();
  docs_.insert_or_assign(key, document{.Body = body, .MadeAt = now});
  return body;
}

void statusRead::KeepDocumentsOf(const statusRead& earlier) const {
  std::map<std::string, document> docs;
  {
    std::lock_guard lock(earlier.mu_);
    docs = earlier.docs_;
  }
  std::lock_guard lock(mu_);
  if (docs_.size() + docs.size() <= kKeptDocuments) docs_.merge(docs);
}

std::shared_ptr<const statusRead> sharedStatusRead::Get(const base::Context& ctx, const StatusFunc& source) {
  return Get(ctx, ShareStatusFunc(source));
}

std::shared_ptr<const statusRead> sharedStatusRead::Get(const base::Context& ctx, const SharedStatusFunc& source) {
  std::unique_lock lock(mu_);
  const std::uint64_t wanted = started_ + 1;  // the first read to begin from now on
  for (;;) {
    if (finished_ >= wanted) return last_;
    if (!reading_) {
      reading_ = true;
      const std::uint64_t mine = ++started_;
      const std::shared_ptr<const statusRead> previous = last_;
      lock.unlock();
      // The waiters share this read: one caller leaving must not fail theirs.
      auto state = source(base::WithoutCancel(ctx));
      std::shared_ptr<const statusRead> result;
      if (previous != nullptr && state && previous->State.Identity() == state->get()) {
        result = previous;  // the same state, with the documents made from it
      } else {
        result = std::make_shared<const statusRead>(std::move(state));
        // An equal state keeps the documents made from it, each while its day counts hold.
        if (previous != nullptr && previous->State && result->State && *previous->State == *result->State) {
          result->KeepDocumentsOf(*previous);
        }
      }
      lock.lock();
      reading_ = false;
      finished_ = mine;
      // The read it replaces is freed once the lock is given up, so the
      // waiters need not wait for its thousands of rows to go.
      std::shared_ptr<const statusRead> replaced = std::exchange(last_, result);
      cv_.notify_all();
      lock.unlock();
      return result;
    }
    ++waiting_;
    cv_.wait(lock);
    --waiting_;
  }
}

int sharedStatusRead::WaitingForTest() {
  std::lock_guard lock(mu_);
  return waiting_;
}

Result<void> Dispatcher::pushStatus(const base::Context& ctx, const store::NotificationChannel& ch) const {
  QV_ASSIGN_OR_RETURN(Config cfg, DecodeConfig(ch.ConfigEnc));
  return pushConfig(ctx, cfg);
}

Result<void> Dispatcher::pushConfig(const base::Context& ctx, const Config& cfg) const {
  SharedStatusFunc source = statusSource();
  if (!source) return Error("prtg channel: " + std::string(kStateUnavailable));
  auto st = source(ctx);
  if (!st) return Wrap("prtg channel: read state", std::move(st).error());
  if (IsPull(cfg)) return Ok();
  const std::string url(base::TrimSpace(ConfigValue(cfg, "url")));
  if (url.empty()) return Error("prtg channel: url required");
  prtgSummary sum = summarize(**st, cfg, options_.Clock->Now());
  httpc::Request req;
  if (ConfigValue(cfg, "sensor") == "advanced") {
    req.Method = "POST";
    req.URL = url;
    req.Header = {{"Content-Type", "application/json"}};
    req.Body = asciiJSON(sum.advancedPayload(cfg));
  } else {
    QV_ASSIGN_OR_RETURN(req.URL, simplePushURL(url, sum.Level, sum.Text));
  }
  // prtgDo: at most 4096 bytes of the answer are read.
  req.MaxResponseBytes = kPRTGAnswerBytes;
  req.WhenTooLarge = httpc::OverLimit::Truncate;
  QV_ASSIGN_OR_RETURN(httpc::Response resp, http_->Do(ctx, std::move(req)));
  if (resp.Status >= 300) {
    std::string body(base::TrimSpace(std::string_view(resp.Body).substr(0, kErrorBodyBytes)));
    return NewStatusError(static_cast<int>(resp.Status), base::ToValidUTF8(body));
  }
  return checkPRTGAnswer(resp.Get("Content-Type"), resp.Body);
}

void Dispatcher::pushAll(const base::Context& ctx) const {
  auto list = channels_->List(ctx);
  if (!list) {
    logger_->Error("notify: list channels", {{"error", list.error()}});
    return;
  }
  for (const auto& ch : *list) {
    if (ctx.Done()) return;
    if (ch.Type != kPRTGType || !ch.Enabled) continue;
    auto cfg = DecodeConfig(ch.ConfigEnc);
    // A configuration that does not decode is pushed, so its error is recorded.
    if (cfg && IsPull(*cfg)) continue;
    Result<void> outcome = cfg ? pushConfig(ctx, *cfg) : Result<void>(cfg.error());
    if (ShouldRecord(ch, !outcome, options_.Clock->Now(), kPushRecordGap)) record(ctx, ch, outcome);
    if (!outcome && ch.LastError.empty()) {
      logger_->Error("notify: PRTG push failed", {{"channel", ch.Name}, {"error", outcome.error()}});
    }
  }
}

void Dispatcher::RunStatus(const base::Context& ctx) {
  if (!channels_ || !statusSource()) return;
  const base::Clock& clock = *options_.Clock;
  pushAll(ctx);
  base::Time next_tick = clock.Now() + kPushInterval;
  while (!ctx.Done()) {
    auto outcome = base::WaitUntil(ctx, clock, next_tick, &wake_);
    if (outcome == base::WaitOutcome::Done) return;
    if (outcome == base::WaitOutcome::Woken) {
      // Wakes during this wait and the pass stay pending: one more pass follows.
      if (!base::Sleep(ctx, clock, kWakeDelay)) return;
    } else {
      next_tick += kPushInterval;
      if (next_tick <= clock.Now()) next_tick = clock.Now() + kPushInterval;
    }
    pushAll(ctx);
  }
}

std::pair<std::string, bool> Dispatcher::PullStatus(const base::Context& ctx, std::string_view key) {
  if (!channels_ || !ValidPullKey(key)) return {"", false};
  // The count is taken before the rows: a write after it moves it on. The
  // list is the one value kept, under the empty key.
  auto pulls = pulls_->Get(channels_->Writes(), "", [&]() -> Result<std::shared_ptr<const std::vector<pullChannel>>> {
    QV_ASSIGN_OR_RETURN(auto list, channels_->List(ctx));
    auto read = std::make_shared<std::vector<pullChannel>>();
    for (auto& ch : list) {
      if (ch.Type != kPRTGType || !ch.Enabled) continue;
      auto c = DecodeConfig(ch.ConfigEnc);
      if (!c || !IsPull(*c)) continue;
      read->push_back({.Channel = std::move(ch), .Cfg = std::move(*c)});
    }
    return read;
  });
  if (!pulls) {
    logger_->Error("notify: list channels", {{"error", pulls.error()}});
    return {"", false};
  }
  const store::NotificationChannel* found = nullptr;
  const Config* found_cfg = nullptr;
  for (const auto& pc : **pulls) {
    const std::string stored = ConfigValue(pc.Cfg, "pull_key");
    if (stored.size() != key.size() || CRYPTO_memcmp(stored.data(), key.data(), key.size()) != 0) continue;
    found = &pc.Channel;
    found_cfg = &pc.Cfg;
    break;
  }
  if (found == nullptr) return {"", false};
  const Config& cfg = *found_cfg;
  SharedStatusFunc source = statusSource();
  std::shared_ptr<const statusRead> read =
      source ? reads_->Get(ctx, source)
             : std::make_shared<const statusRead>(
                   Result<std::shared_ptr<const Status>>(Error(std::string(kStateUnavailable))));
  const readState& st = read->State;
  std::string body;
  Result<void> outcome;
  if (!st) {
    logger_->Error("notify: state for PRTG", {{"channel", found->Name}, {"error", st.error()}});
    body = asciiJSON(prtgErrorDocument());
    outcome = st.error();
  } else {
    // The sealed configuration tells the channel's settings apart.
    const base::Time now = options_.Clock->Now();
    body = read->Document(found->ID + '\n' + found->ConfigEnc, now,
                          [&] { return asciiJSON(summarize(*st, cfg, now).advancedPayload(cfg)); });
  }
  if (ShouldRecord(*found, !outcome, options_.Clock->Now(), kPullRecordGap)) record(ctx, *found, outcome);
  return {std::move(body), true};
}

}  // namespace quorvane::notify
