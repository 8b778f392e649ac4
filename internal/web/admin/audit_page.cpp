// The audit log page: the newest entries of the chosen actor and period from
// the store, sorted into areas, labelled with the names of the certificates
// and agents they concern, and narrowed by area and search text in memory.

#include <array>
#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ctime.h"
#include "base/strings.h"
#include "html/writer.h"
#include "httpd/request.h"
#include "httpd/response.h"
#include "i18n/casefold.h"
#include "logging/logging.h"
#include "store/agent_repo.h"
#include "store/audit_repo.h"
#include "store/certificate_repo.h"
#include "web/admin/audit_log.h"
#include "web/admin/audit_internal.h"
#include "web/core/http.h"
#include "web/views/audit.h"
#include "web/views/text.h"

namespace quorvane::web {

namespace {

// The newest entries read per request, and the rows shown of them.
constexpr std::int64_t kAuditReadLimit = 5000;
constexpr std::size_t kAuditShownLimit = 500;

struct auditArea {
  std::string_view Name;
  std::vector<std::string_view> Prefixes;
};

const std::array<auditArea, 6>& AuditAreas() {
  static const std::array<auditArea, 6> areas{{
      {"domains", {"certificate", "https_certificate", "renewal_check", "project_"}},
      {"deployments", {"task_"}},
      {"agents", {"agent_"}},
      {"credentials", {"credential_", "dns_resolvers"}},
      {"security", {"login", "password_", "two_factor", "ldap_"}},
      {"notifications", {"channel_", "rule_"}},
  }};
  return areas;
}

// The same clock time days calendar days before now in the local zone, so a
// change of summer time in between does not move it by an hour.
base::Time DaysBefore(base::Time now, int days) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  auto fraction = now - std::chrono::system_clock::from_time_t(t);
  std::tm local{};
  tzset();
  base::LocalFields(t, local);
  local.tm_mday -= days;
  local.tm_isdst = -1;
  std::time_t back = std::mktime(&local);
  if (back == static_cast<std::time_t>(-1)) return now - std::chrono::hours(24 * days);
  return std::chrono::system_clock::from_time_t(back) + fraction;
}

// Texts by their inputs, each worked out once per request.
class memoText {
 public:
  explicit memoText(std::function<std::string(std::string_view, std::string_view)> make) : make_(std::move(make)) {}
  const std::string& Of(const std::string& key, const std::string& plain = {}) {
    auto [it, fresh] = cache_.try_emplace({key, plain});
    if (fresh) it->second = make_(key, plain);
    return it->second;
  }

 private:
  std::function<std::string(std::string_view, std::string_view)> make_;
  std::map<std::pair<std::string, std::string>, std::string> cache_;
};

}  // namespace

std::string auditCategory(std::string_view action) {
  for (const auto& area : AuditAreas()) {
    for (auto prefix : area.Prefixes) {
      if (action.starts_with(prefix)) return std::string(area.Name);
    }
  }
  return "system";
}

base::Time auditSince(std::string_view period, base::Time now) {
  if (period == "24h") return now - std::chrono::hours(24);
  if (period == "7d") return DaysBefore(now, 7);
  if (period == "30d") return DaysBefore(now, 30);
  return {};
}

auditRowsResult auditRows(const base::Context& ctx, const std::vector<store::AuditEntry>& entries,
                          std::string_view area, std::string_view search, const auditNames& names) {
  auditRowsResult out;
  std::string needle = i18n::ToLower(search);
  // Most entries share their action and their stored message with many others.
  memoText labels{[&](std::string_view action, std::string_view) { return views::AuditActionLabel(ctx, action); }};
  memoText details{[&](std::string_view stored, std::string_view plain) { return views::Localized(ctx, stored, plain); }};
  for (const auto& entry : entries) {
    std::string category = auditCategory(entry.Action);
    if (!area.empty() && area != category) continue;
    views::AuditRow row{.Actor = entry.Actor,
                        .Action = entry.Action,
                        .Target = entry.Target,
                        .Detail = entry.Detail,
                        .DetailMsg = entry.DetailMsg,
                        .CreatedAt = entry.CreatedAt,
                        .Category = std::move(category),
                        .TargetLabel = {},
                        .TargetURL = {}};
    if (auto cert = names.Certificates.find(entry.Target); cert != names.Certificates.end()) {
      row.TargetLabel = cert->second;
      row.TargetURL = "/certificates/" + entry.Target;
    } else if (auto agent = names.Agents.find(entry.Target); agent != names.Agents.end()) {
      row.TargetLabel = agent->second;
      row.TargetURL = "/agents/" + entry.Target;
    }
    if (!needle.empty()) {
      std::string haystack = base::Join(std::vector<std::string>{entry.Actor, entry.Action, labels.Of(entry.Action),
                                                                 entry.Target, row.TargetLabel, entry.Detail,
                                                                 details.Of(entry.DetailMsg, entry.Detail)},
                                        "\n");
      if (i18n::ToLower(haystack).find(needle) == std::string::npos) continue;
    }
    if (out.Rows.size() == kAuditShownLimit) {
      out.Limited = true;
      return out;
    }
    out.Rows.push_back(std::move(row));
  }
  return out;
}

auditNames AuditLog::auditTargetNames(const base::Context& ctx) const {
  auditNames names;
  if (deps_.certs != nullptr) {
    if (auto read = deps_.certs->CommonNames(ctx)) names.Certificates = std::move(*read);
  }
  if (deps_.agents != nullptr) {
    if (auto listed = deps_.agents->List(ctx)) {
      for (const auto& agent : *listed) names.Agents.emplace(agent.ID, agentDisplayName(agent));
    }
  }
  return names;
}

void AuditLog::handleAuditPage(httpd::Request& r, httpd::Response& w) {
  base::Context ctx = uiContext(r);
  CurrentUser user = userFrom(r.Context()).value_or(CurrentUser{});
  httpd::Values query = r.Query();
  views::AuditData data{.Rows = {},
                        .Query = std::string(base::TrimSpace(query.Get("q"))),
                        .Category = std::string(query.Get("cat")),
                        .Actor = std::string(query.Get("actor")),
                        .Period = std::string(query.Get("period")),
                        .Actors = {},
                        .Limited = false};
  if (deps_.audit != nullptr) {
    store::AuditFilter filter{.Actor = data.Actor, .Since = auditSince(data.Period, timeNow()), .Limit = kAuditReadLimit};
    auto entries = deps_.audit->Find(ctx, filter);
    if (!entries) {
      deps_.logger->Error("list audit", {{"error", entries.error()}});
      return httpd::TextError(w, views::T(ctx, "err.internal"), 500);
    }
    if (auto actors = deps_.audit->Actors(ctx)) data.Actors = std::move(*actors);
    auto rows = auditRows(ctx, *entries, data.Category, data.Query, auditTargetNames(ctx));
    data.Rows = std::move(rows.Rows);
    data.Limited = rows.Limited;
  }
  views::User frame = viewUser(ctx, user.Username, user.Role, user.CSRF);
  renderPage(w, r, [&](const base::Context& page_ctx, html::Writer& out) {
    views::AuditPage(page_ctx, frame, data)(out);
  });
}

}  // namespace quorvane::web
