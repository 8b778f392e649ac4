#include "web/views/found.h"

#include <algorithm>
#include <chrono>

#include "base/strings.h"
#include "web/views/layout.h"
#include "web/views/text.h"
#include "web/views/views_internal.h"

namespace quorvane::web::views {
namespace {

constexpr std::string_view kUseSep = " \u00b7 ";

std::int64_t daysNanos(int days) { return std::chrono::nanoseconds(std::chrono::hours(24 * days)).count(); }

}  // namespace

std::vector<std::string> FoundOpenKeys(const std::vector<FoundCert>& certs) {
  std::vector<std::string> keys;
  for (const auto& c : certs) {
    if (c.Status == "covered" || c.Status == "missing") keys.push_back(c.Thumbprint.substr(0, 12));
  }
  return keys;
}

html::Component FoundCertificatesPage(const base::Context& ctx, User user, FoundData data) {
  std::string title = T(ctx, "found.title");
  return Layout(ctx, title, std::move(user), [ctx, title, data = std::move(data)](html::Writer& w) {
    w.Element("h1", {{"class", "text-xl font-semibold"}}, title);
    if (!data.Flash.empty()) w.Element("p", {{"class", "flash"}}, data.Flash);
    w.Element("span", {{"hidden", true}, {"data-found-seen", base::Join(FoundOpenKeys(data.Certs), " ")}});
    w.Element("ul", {{"id", "found-list"}}, [&] {
      for (const auto& c : data.Certs) {
        if (!data.Visible(c)) continue;
        w.Element("li", {{"data-thumbprint", c.Thumbprint}, {"data-status", c.Status}}, [&] {
          w.Element("span", {{"class", std::string("badge text-xs ") + std::string(foundBadgeClass(c.Status))}},
                    T(ctx, "found.status." + c.Status));
          w.Text(" " + base::Join(c.Names, ", "));
          for (const auto& u : c.Uses) {
            w.Element("span", {{"class", "text-slate-400"}}, " " + (u.AgentID.empty() ? u.Endpoint : u.AgentName) + " " + u.App);
          }
        });
      }
    });
  });
}

html::Component FoundBadge(const base::Context& ctx, std::vector<std::string> keys) {
  return [ctx, keys = std::move(keys)](html::Writer& w) {
    const auto n = static_cast<std::int64_t>(keys.size());
    w.Element("span",
              {{"class", "found-badge"},
               {"data-found-open", base::Join(keys, " ")},
               {"title", T(ctx, "found.badge_title", n)}},
              std::to_string(n));
  };
}

bool FoundUse::FromScan() const { return AgentID.empty() && !Endpoint.empty(); }

bool FoundUse::Deployed() const {
  return Task && base::IsZero(Task->HeldUntil) && Task->DeployStatus() == "ok";
}

std::string FoundUse::UseKind() const {
  auto pos = App.find(kUseSep);
  return pos == std::string::npos ? App : App.substr(0, pos);
}

std::string FoundUse::UseName() const {
  auto pos = App.find(kUseSep);
  return pos == std::string::npos ? std::string() : App.substr(pos + kUseSep.size());
}

std::string FoundKindUses::Label(const FoundUse& use) const {
  auto name = use.UseName();
  return name.empty() ? Kind : name;
}

std::string FoundKindUses::Prefix() const {
  bool named = std::ranges::any_of(Uses, [](const FoundUse& u) { return !u.UseName().empty(); });
  return named ? Kind + std::string(kUseSep) : std::string();
}

FoundCert::ShortNames FoundCert::NamesShort() const {
  if (Names.size() <= 4) return {Names, 0};
  return {std::vector<std::string>(Names.begin(), Names.begin() + 4), static_cast<std::int64_t>(Names.size() - 4)};
}

bool FoundCert::Settled() const { return Status == "done" || Status == "quorvane"; }

FoundCert::Count FoundCert::Progress() const {
  Count c;
  for (const auto& u : Uses) {
    if (u.AgentID.empty()) continue;
    c.Total++;
    if (u.Deployed()) c.Done++;
  }
  return c;
}

std::int64_t FoundCert::ProgressPercent() const {
  auto c = Progress();
  if (c.Total == 0) return 0;
  return c.Done * 100 / c.Total;
}

std::vector<FoundUseGroup> FoundCert::UseGroups() const {
  std::vector<FoundUseGroup> groups;
  for (const auto& u : Uses) {
    FoundUseGroup* g = nullptr;
    if (!u.AgentID.empty()) {
      auto it = std::ranges::find_if(groups, [&](const FoundUseGroup& x) { return x.AgentID == u.AgentID; });
      if (it != groups.end()) g = &*it;
    }
    if (g == nullptr) {
      groups.push_back(FoundUseGroup{.AgentID = u.AgentID, .AgentName = u.AgentName});
      g = &groups.back();
    }
    if (!u.Deployed()) {
      g->Open.push_back(u);
      continue;
    }
    auto kind = u.UseKind();
    auto k = std::ranges::find_if(g->Deployed, [&](const FoundKindUses& x) { return x.Kind == kind; });
    if (k == g->Deployed.end()) {
      g->Deployed.push_back(FoundKindUses{.Kind = kind});
      k = std::prev(g->Deployed.end());
    }
    k->Uses.push_back(u);
  }
  std::ranges::stable_partition(groups, [](const FoundUseGroup& g) { return !g.Open.empty(); });
  return groups;
}

bool FoundData::Visible(const FoundCert& cert) const {
  if (cert.Status == "internal") return ShowAll;
  if (cert.Status == "done" || cert.Status == "quorvane") return ShowDone;
  return true;
}

std::int64_t FoundData::VisibleCount() const {
  return std::ranges::count_if(Certs, [this](const FoundCert& c) { return Visible(c); });
}

std::int64_t FoundData::Settled() const {
  std::int64_t n = 0;
  for (std::string_view status : {"done", "quorvane"}) {
    if (auto it = Counts.find(std::string(status)); it != Counts.end()) n += it->second;
  }
  return n;
}

bool FoundData::HasLastScan() const { return !base::IsZero(LastScan); }

std::string FoundData::FilterURL(bool all, bool done) const {
  std::string url = "/certificates/found";
  if (all && done) return url + "?all=1&done=1";
  if (all) return url + "?all=1";
  if (done) return url + "?done=1";
  return url;
}

std::string ScanStamp(base::Time t) { return std::to_string(t.time_since_epoch().count()); }

std::string FindQuery(std::int64_t index, std::string_view scan_stamp) {
  return "app=" + std::to_string(index) + "&scan=" + queryEscape(scan_stamp);
}

std::string_view foundBadgeClass(std::string_view status) {
  if (status == "done" || status == "quorvane") return "bg-ok-bg text-ok";
  if (status == "covered") return "bg-warn-bg text-warn";
  if (status == "missing") return "bg-crit-bg text-crit";
  return "bg-white/10 text-slate-300";
}

std::string_view foundExpiryClass(const FoundCert& cert, const base::Clock& clock) {
  if (base::IsZero(cert.NotAfter)) return "";
  auto left = nanosBetween(clock.Now(), cert.NotAfter);
  if (left < daysNanos(14)) return "text-crit";
  if (left >= daysNanos(30)) return "text-slate-300";
  return "text-warn";
}

}  // namespace quorvane::web::views
