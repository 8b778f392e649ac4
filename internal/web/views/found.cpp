#include "web/views/found.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include "base/strings.h"
#include "web/views/found_internal.h"
#include "web/views/icons.h"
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

namespace {

constexpr std::array<std::string_view, 5> kFoundStatuses = {"missing", "covered", "done", "quorvane", "internal"};

std::int64_t foundCount(const FoundData& data, std::string_view status) {
  const auto& counts = data.StatusCounts();
  auto it = counts.find(std::string(status));
  return it == counts.end() ? 0 : it->second;
}

void writeFoundHead(const base::Context& ctx, html::Writer& w) {
  w.Element("div", {{"class", "page-head mb-6 flex items-center justify-between gap-4"}}, [&] {
    w.Element("div", [&] {
      w.Element("h1", {{"class", "text-2xl font-semibold text-white"}}, T(ctx, "found.title"));
      w.Element("p", {{"class", "mt-1 text-sm text-slate-400"}}, T(ctx, "found.subtitle"));
    });
    w.Element("a", {{"href", "/certificates"}, {"class", "btn btn-ghost"}}, T(ctx, "found.back"));
  });
}

void writeFoundTiles(const base::Context& ctx, html::Writer& w, const FoundData& data) {
  w.Element("div", {{"class", "mb-6 grid grid-cols-2 gap-4 lg:grid-cols-5"}}, [&] {
    for (std::string_view status : kFoundStatuses) {
      const std::string key(status);
      w.Element("div", {{"class", "card p-4"}}, [&] {
        w.Element("div", {{"class", "flex items-center"}}, [&] {
          w.Element("span", {{"class", "badge text-xs " + std::string(foundBadgeClass(status))}},
                    T(ctx, "found.status." + key));
        });
        w.Element("p", {{"class", "mt-2 text-2xl font-semibold tabular-nums text-white"}},
                  std::to_string(foundCount(data, status)));
        w.Element("p", {{"class", "mt-1 text-xs text-slate-400"}}, T(ctx, "found.hint." + key));
      });
    }
  });
}

// The filter addresses are built from fixed parts only, so they are
// written as they are (the writer still escapes them).
void writeFoundFilters(const base::Context& ctx, html::Writer& w, const FoundData& data) {
  w.Element("div", {{"class", "flex flex-wrap items-center gap-2"}}, [&] {
    const std::int64_t settled = data.Settled();
    if (data.ShowDone) {
      w.Element("a", {{"href", data.FilterURL(data.ShowAll, false)}, {"class", "btn btn-ghost text-sm"}},
                T(ctx, "found.hide_done"));
      w.Text(" ");
    } else if (settled > 0) {
      w.Element("a",
                {{"href", data.FilterURL(data.ShowAll, true)},
                 {"class", "btn btn-ghost text-sm"},
                 {"title", T(ctx, "found.show_done_title")}},
                T(ctx, "found.show_done", settled));
      w.Text(" ");
    }
    const std::int64_t internal = foundCount(data, "internal");
    if (data.ShowAll) {
      w.Element("a", {{"href", data.FilterURL(false, data.ShowDone)}, {"class", "btn btn-ghost text-sm"}},
                T(ctx, "found.hide_internal"));
    } else if (internal > 0) {
      w.Element("a", {{"href", data.FilterURL(true, data.ShowDone)}, {"class", "btn btn-ghost text-sm"}},
                T(ctx, "found.show_internal", internal));
    }
  });
}

void writeFoundTable(const base::Context& ctx, const base::Clock& clock, html::Writer& w, const User& user,
                     const FoundData& data) {
  w.Element("div", {{"class", "overflow-x-auto"}}, [&] {
    w.Element("table", {{"class", "stack-table w-full text-left text-sm"}}, [&] {
      w.Element("thead", {{"class", "text-slate-400"}}, [&] {
        w.Element("tr", {{"class", "whitespace-nowrap border-b border-white/5"}}, [&] {
          for (std::string_view col : {"status", "names", "issuer", "expires", "uses"}) {
            w.Element("th", {{"class", "px-3 py-2 font-medium"}}, T(ctx, "found.col." + std::string(col)));
          }
          w.Element("th", {{"class", "px-3 py-2"}});
        });
      });
      w.Element("tbody", [&] {
        for (const FoundCert& cert : data.Findings()) {
          if (data.Visible(cert)) foundRow(ctx, clock, w, user, cert);
        }
      });
    });
  });
}

void writeFoundList(const base::Context& ctx, const base::Clock& clock, html::Writer& w, const User& user,
                    const FoundData& data) {
  w.Element("div", {{"class", "card p-5"}}, [&] {
    w.Element("div", {{"class", "mb-4 flex flex-wrap items-center justify-between gap-3"}}, [&] {
      w.Element("p", {{"class", "text-xs text-slate-400"}},
                T(ctx, "found.count", static_cast<std::int64_t>(data.Findings().size())));
      writeFoundFilters(ctx, w, data);
    });
    if (data.Findings().empty()) {
      w.Element("p", {{"class", "text-sm text-slate-400"}}, T(ctx, "found.empty"));
      return;
    }
    if (data.VisibleCount() == 0) {
      w.Element("p", {{"class", "flex items-center gap-2 text-sm text-ok"}}, [&] {
        WriteIcon(w, "check", "h-4 w-4");
        w.Text(T(ctx, "found.nothing_open"));
      });
      return;
    }
    writeFoundTable(ctx, clock, w, user, data);
  });
}

void writeFoundScanButton(const base::Context& ctx, html::Writer& w, bool running) {
  w.Element("button",
            {{"type", "submit"}, {"class", "btn btn-primary"}, {"formaction", "/certificates/found/scan"},
             {"disabled", running}},
            [&] {
              if (running) {
                WriteIcon(w, "loader", "h-4 w-4 animate-spin");
                w.Text(" " + T(ctx, "found.scan.running"));
              } else {
                WriteIcon(w, "search", "h-4 w-4");
                w.Text(" " + T(ctx, "found.scan.now"));
              }
            });
}

void writeFoundProgress(const base::Context& ctx, html::Writer& w, const FoundCert& cert) {
  const FoundCert::Count progress = cert.Progress();
  if (progress.Done == 0) return;
  w.Element("div", {{"class", "mt-2 w-28"}}, [&] {
    w.Element("p", {{"class", "text-xs tabular-nums text-slate-300"}},
              T(ctx, "found.progress", progress.Done, progress.Total));
    w.Element("div", {{"class", "found-progress"}}, [&] {
      w.Element("span", {{"style", "width:" + std::to_string(cert.ProgressPercent()) + "%"}});
    });
  });
}

void writeFoundNames(const base::Context& ctx, html::Writer& w, const FoundCert& cert) {
  const FoundCert::ShortNames shown = cert.NamesShort();
  w.Element("div", {{"class", "flex flex-col gap-0.5"}, {"title", base::Join(cert.Names, ", ")}}, [&] {
    for (const std::string& name : shown.Names) {
      w.Element("span", {{"class", "break-all text-white"}}, name);
      w.Text(" ");
    }
    if (shown.More > 0) {
      w.Element("span", {{"class", "text-xs text-slate-400"}}, T(ctx, "found.more_names", shown.More));
      w.Text(" ");
    }
    if (cert.Internal > 0 && cert.Status != "internal") {
      w.Element("span", {{"class", "text-xs text-warn"}}, T(ctx, "found.internal_names", cert.Internal));
    }
  });
  w.Element("div", {{"class", "mt-1 font-mono text-xs text-slate-500"}}, cert.Thumbprint);
}

void writeFoundAgentLink(html::Writer& w, const FoundUseGroup& group, bool spaced) {
  w.Element("a",
            {{"href", "/agents/" + pathEscape(group.AgentID)},
             {"class", spaced ? "mr-1 text-accent hover:underline" : "text-accent hover:underline"}},
            group.AgentName);
}

void writeFoundDeployedLine(const base::Context& ctx, html::Writer& w, const FoundUseGroup& group, bool with_agent) {
  w.Element("li", {{"class", "flex gap-1.5 text-xs"}}, [&] {
    w.Element("span", {{"class", "relative top-px shrink-0 text-ok"}}, [&] { WriteIcon(w, "check", "h-3.5 w-3.5"); });
    w.Text(" ");
    w.Element("span", [&] {
      if (with_agent) writeFoundAgentLink(w, group, true);
      foundDeployedUses(ctx, w, group);
    });
  });
}

void writeFoundUses(const base::Context& ctx, html::Writer& w, const User& user, const FoundCert& cert) {
  w.Element("ul", {{"class", "flex flex-col gap-2"}}, [&] {
    bool after_open = false;
    for (const FoundUseGroup& group : cert.UseGroups()) {
      if (group.Open.empty()) {
        if (after_open) w.Element("li", {{"class", "border-t border-white/5"}, {"aria-hidden", "true"}});
        after_open = false;
        writeFoundDeployedLine(ctx, w, group, true);
        continue;
      }
      after_open = true;
      const bool agent = !group.AgentID.empty();
      w.Element("li", [&] {
        if (agent) writeFoundAgentLink(w, group, false);
        w.Element("ul", {{"class", agent ? "flex flex-col gap-1 pl-3" : "flex flex-col gap-1"}}, [&] {
          for (const FoundUse& use : group.Open) foundOpenUse(ctx, w, user, use);
          if (!group.Deployed.empty()) writeFoundDeployedLine(ctx, w, group, false);
        });
      });
    }
  });
}

void writeFoundAction(const base::Context& ctx, html::Writer& w, const User& user, const FoundCert& cert) {
  if (!cert.MatchID.empty()) {
    w.Element("a", {{"href", "/certificates/" + pathEscape(cert.MatchID)}, {"class", "text-accent hover:underline"}},
              cert.MatchName);
    return;
  }
  if (cert.Status != "missing" || !user.CanOperate()) return;
  const std::string label = T(ctx, "found.create");
  w.Element("a",
            {{"href", cert.CreateURL},
             {"hx-boost", "false"},
             {"class", "btn btn-primary btn-icon"},
             {"title", label},
             {"aria-label", label}},
            [&] { WriteIcon(w, "plus", "h-4 w-4"); });
}

}  // namespace

html::Component FoundCertificatesPage(const base::Context& ctx, const base::Clock& clock, User user, FoundData data) {
  return [ctx, clock = &clock, user = std::move(user), data = std::move(data)](html::Writer& w) {
    Layout(ctx, NavSection::Domains, "Found certificates", user, [&](html::Writer& out) {
      out.Element("span", {{"hidden", true}, {"data-found-seen", base::Join(FoundOpenKeys(data.Findings()), " ")}});
      writeFoundHead(ctx, out);
      if (!data.Flash.empty()) {
        out.Element("div", {{"class", "mb-4 rounded-lg bg-ok-bg px-4 py-3 text-sm text-ok"}}, data.Flash);
      }
      if (user.CanOperate()) foundScanPanel(ctx, out, user, data);
      writeFoundTiles(ctx, out, data);
      writeFoundList(ctx, *clock, out, user, data);
    })(w);
    w.NameFailure("found");
  };
}

void foundScanPanel(const base::Context& ctx, html::Writer& w, const User& user, const FoundData& data) {
  const bool unfolded = data.ScanAnswer || (data.Ranges.empty() && !data.HasLastScan());
  w.Element("details", {{"class", "card quick-new mb-6"}, {"open", unfolded}}, [&] {
    w.Element("summary", {{"class", "flex cursor-pointer items-center gap-2 p-5 text-base font-semibold text-white"}},
              [&] {
                WriteIcon(w, "search", "h-5 w-5 text-accent");
                w.Element("span", {}, T(ctx, "found.scan.title"));
                w.Text(" ");
                if (data.ScanRunning) {
                  w.Element("span", {{"class", "inline-flex items-center gap-1.5 text-sm font-normal text-warn"}}, [&] {
                    WriteIcon(w, "loader", "h-4 w-4 animate-spin");
                    w.Text(T(ctx, "found.scan.running"));
                  });
                } else if (data.HasLastScan()) {
                  w.Element("span", {{"class", "text-sm font-normal text-slate-400"}},
                            "\u2013 " + T(ctx, "found.scan.last", dateTimeIn(ctx, data.LastScan)));
                }
              });
    w.Element("div", {{"class", "px-5 pb-5"}}, [&] {
      w.Element("p", {{"class", "mb-3 text-sm text-slate-400"}}, T(ctx, "found.scan.help"));
      w.Element("form", {{"method", "post"}, {"action", "/certificates/found/ranges"}, {"hx-boost", "false"}}, [&] {
        w.Void("input", {{"type", "hidden"}, {"name", "csrf_token"}, {"value", user.CSRF}});
        w.Text(" ");
        w.Element("textarea",
                  {{"class", "input font-mono text-sm"},
                   {"name", "ranges"},
                   {"rows", "4"},
                   {"spellcheck", "false"},
                   {"placeholder", T(ctx, "found.scan.placeholder")}},
                  data.Ranges);
        w.Element("div", {{"class", "mt-3 flex flex-wrap gap-2"}}, [&] {
          w.Element("button", {{"type", "submit"}, {"class", "btn btn-ghost"}}, T(ctx, "found.scan.save"));
          w.Text(" ");
          writeFoundScanButton(ctx, w, data.ScanRunning);
        });
      });
    });
  });
}

void foundRow(const base::Context& ctx, const base::Clock& clock, html::Writer& w, const User& user,
              const FoundCert& cert) {
  w.Element("tr", {{"class", "border-b border-white/5 align-top"}}, [&] {
    w.Element("td", {{"class", "whitespace-nowrap px-3 py-3"}}, [&] {
      w.Element("span", {{"class", "badge text-xs " + std::string(foundBadgeClass(cert.Status))}},
                T(ctx, "found.status." + cert.Status));
      w.Text(" ");
      if (cert.Status == "covered" || cert.Status == "missing") writeFoundProgress(ctx, w, cert);
    });
    w.Element("td", {{"class", "px-3 py-3"}}, [&] { writeFoundNames(ctx, w, cert); });
    // The attributes hold views of their values: the label lives as long as they.
    const std::string issuer_column = T(ctx, "found.col.issuer");
    html::Attrs issuer{{"class", "max-w-[14rem] break-words px-3 py-3 text-slate-300"},
                       {"data-label", issuer_column}};
    w.Element("td", std::move(issuer), [&] {
      if (cert.SelfSigned) {
        w.Element("span", {{"class", "text-slate-400"}}, T(ctx, "found.self_signed"));
      } else {
        w.Text(cert.Issuer);
      }
    });
    const std::string_view expiry = foundExpiryClass(cert, clock);
    std::string expiry_class = "whitespace-nowrap px-3 py-3 tabular-nums";
    if (!expiry.empty()) expiry_class += " " + std::string(expiry);
    w.Element("td", {{"class", expiry_class}, {"data-label", T(ctx, "found.col.expires")}},
              base::IsZero(cert.NotAfter) ? "" : dateIn(ctx, cert.NotAfter));
    w.Element("td", {{"class", "stack-wide px-3 py-3"}, {"data-label", T(ctx, "found.col.uses")}},
              [&] { writeFoundUses(ctx, w, user, cert); });
    w.Element("td", {{"class", "whitespace-nowrap px-3 py-3 text-right"}}, [&] { writeFoundAction(ctx, w, user, cert); });
  });
}

void foundOpenUse(const base::Context& ctx, html::Writer& w, const User& user, const FoundUse& use) {
  w.Element("li", {{"class", "flex flex-wrap items-center gap-x-2"}}, [&] {
    if (use.FromScan()) {
      w.Element("span", {{"class", "font-mono text-xs text-slate-300"}, {"title", use.EndpointAddr}}, use.Endpoint);
      w.Text(" ");
    }
    if (!use.App.empty()) {
      w.Element("span", {{"class", "text-slate-400"}}, use.App);
      w.Text(" ");
    }
    if (use.Task) {
      w.Element("a",
                {{"href", "/certificates/" + pathEscape(use.TaskCertID)},
                 {"class", "badge text-xs " + std::string(use.Task->DeployStatusClass())},
                 {"title", use.Task->DeployLabelIn(ctx)}},
                use.Task->DeployShortIn(ctx));
    } else if (user.CanOperate() && !use.ChooseURL.empty()) {
      w.Element("a", {{"href", use.ChooseURL}, {"class", "text-xs text-accent hover:underline"}}, T(ctx, "found.deploy"));
    }
  });
}

void foundDeployedUses(const base::Context& ctx, html::Writer& w, const FoundUseGroup& group) {
  for (std::size_t k = 0; k < group.Deployed.size(); k++) {
    const FoundKindUses& kind = group.Deployed[k];
    if (k > 0) w.Element("span", {{"class", "text-slate-500"}}, "; ");
    w.Text(" ");
    w.Element("span", {{"class", "text-slate-400"}}, [&] {
      w.Text(kind.Prefix());
      w.Text(" ");
      for (std::size_t i = 0; i < kind.Uses.size(); i++) {
        const FoundUse& use = kind.Uses[i];
        if (i > 0) w.Text(", ");
        w.Element("a",
                  {{"href", "/certificates/" + pathEscape(use.TaskCertID)},
                   {"class", "text-slate-200 hover:text-accent hover:underline"},
                   {"title", use.Task ? use.Task->DeployLabelIn(ctx) : std::string()}},
                  kind.Label(use));
      }
    });
  }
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
  return std::ranges::count_if(Findings(), [this](const FoundCert& c) { return Visible(c); });
}

std::int64_t FoundData::Settled() const {
  std::int64_t n = 0;
  for (std::string_view status : {"done", "quorvane"}) {
    if (auto it = StatusCounts().find(std::string(status)); it != StatusCounts().end()) n += it->second;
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
