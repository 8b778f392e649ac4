#include "web/views/dashboard.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include "web/views/certificates_internal.h"
#include "web/views/icons.h"
#include "web/views/layout.h"
#include "web/views/text.h"

namespace quorvane::web::views {

namespace {

std::string MeterWidth(std::int64_t count, std::int64_t total) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.4g", static_cast<double>(count) * 100 / static_cast<double>(total));
  return std::string(buf) + "%";
}

void writeIconBadge(html::Writer& w, std::string_view icon, std::string_view badge) {
  w.Element("span",
            {{"class", "inline-flex h-10 w-10 shrink-0 items-center justify-center rounded-xl ring-1 ring-inset " +
                           std::string(badge)}},
            [&] { WriteIcon(w, icon, "h-5 w-5"); });
}

void statTile(html::Writer& w, std::string_view label, std::int64_t number, std::string_view number_class,
              std::string_view icon, std::string_view badge) {
  w.Element("div", {{"class", "stat-tile"}}, [&] {
    w.Element("div", [&] {
      w.Element("div", {{"class", "text-sm text-slate-400"}}, label);
      w.Element("div", {{"class", "mt-2 kpi-value " + std::string(number_class)}}, [&] { w.Text(number); });
    });
    writeIconBadge(w, icon, badge);
  });
}

void agentTile(const base::Context& ctx, html::Writer& w, std::int64_t online, std::int64_t total) {
  w.Element("div", {{"class", "stat-tile"}}, [&] {
    w.Element("div", [&] {
      w.Element("div", {{"class", "text-sm text-slate-400"}}, T(ctx, "dash.agents"));
      w.Element("div", {{"class", "mt-2 flex items-end gap-2"}}, [&] {
        if (online == total && total > 0) {
          w.Element("span", {{"class", "kpi-value text-ok"}}, [&] { w.Text(online); });
        } else if (online != 0) {
          w.Element("span", {{"class", "kpi-value text-warn"}}, [&] { w.Text(online); });
        } else {
          w.Element("span", {{"class", "kpi-value text-crit"}}, [&] { w.Text(0); });
        }
        w.Element("span", {{"class", "pb-1 text-sm text-slate-400"}}, T(ctx, "dash.agents_online", total));
      });
    });
    writeIconBadge(w, "server", "bg-accent/15 text-accent ring-accent/30");
  });
}

void meterLegend(html::Writer& w, std::string_view color, std::string_view label, std::int64_t count) {
  w.Element("span", {{"class", "inline-flex items-center gap-1.5"}}, [&] {
    w.Element("span", {{"class", "h-2.5 w-2.5 rounded-full " + std::string(color)}});
    w.Text(" ");
    w.Text(label);
    w.Text(" (" + std::to_string(count) + ")");
  });
}

void writeHealthCard(const base::Context& ctx, html::Writer& w, const DashboardData& d,
                     const std::vector<MeterSegment>& segments) {
  w.Element("div", {{"class", "card mt-6 p-5"}}, [&] {
    w.Element("div", {{"class", "section-title"}}, T(ctx, "dash.health"));
    w.Element("div", {{"class", "meter"}}, [&] {
      for (const MeterSegment& s : segments) {
        w.Element("div",
                  {{"class", "meter-seg " + s.ColorClass},
                   {"style", "width:" + s.Width},
                   {"title", T(ctx, "dash.seg." + s.Key)}},
                  [&] {
                    if (s.Count > 0) w.Text(s.Count);
                  });
      }
    });
    w.Element("div", {{"class", "mt-3 flex flex-wrap items-center gap-4 text-xs text-slate-400"}}, [&] {
      meterLegend(w, "bg-ok", T(ctx, "dash.seg.active"), d.Active);
      meterLegend(w, "bg-slate-500", T(ctx, "dash.seg.pending"), d.Total - d.Active - d.Errored);
      meterLegend(w, "bg-crit", T(ctx, "dash.seg.error"), d.Errored);
      if (d.Expiring > 0) w.Element("span", {{"class", "ml-auto text-warn"}}, T(ctx, "dash.expiring_within", d.Expiring));
    });
  });
}

void writeDeployments(const base::Context& ctx, html::Writer& w, const std::vector<DashboardDeployment>& list) {
  w.Element("div", {{"class", "card mt-6 p-5"}}, [&] {
    w.Element("h2", {{"class", "section-title"}}, T(ctx, "dash.deployments"));
    w.Element("div", {{"class", "overflow-x-auto"}}, [&] {
      w.Element("table", {{"class", "stack-table w-full text-sm"}}, [&] {
        w.Element("thead", [&] {
          w.Element("tr", {{"class", "text-left text-xs text-slate-400"}}, [&] {
            for (std::string_view key : {"certs.col.domain", "dash.col.deployment", "certs.col.status"}) {
              w.Element("th", {{"class", "px-3 py-2"}}, T(ctx, key));
            }
          });
        });
        w.Element("tbody", [&] {
          for (const DashboardDeployment& d : list) {
            w.Element("tr", {{"class", "border-t border-white/10"}}, [&] {
              w.Element("td", {{"class", "px-3 py-2"}}, [&] {
                w.Element("a", {{"href", "/certificates/" + d.CertID}, {"class", "font-semibold text-accent hover:underline"}},
                          [&] { writeHostName(w, d.Domain); });
              });
              w.Element("td", {{"class", "px-3 py-2"}, {"data-label", T(ctx, "dash.col.deployment")}},
                        [&] { writeTaskSummary(ctx, w, d.Task); });
              w.Element("td", {{"class", "px-3 py-2"}, {"data-label", T(ctx, "certs.col.status")}},
                        [&] { writeTaskStatus(ctx, w, d.Task); });
            });
          }
        });
      });
    });
  });
}

}  // namespace

std::vector<MeterSegment> HealthSegments(const DashboardData& data) {
  std::vector<MeterSegment> out;
  if (data.Total < 1) return out;
  std::int64_t pending = data.Total - data.Active - data.Errored;
  if (pending < 0) pending = 0;
  const MeterSegment candidates[] = {
      {.Key = "active", .Count = data.Active, .ColorClass = "bg-ok"},
      {.Key = "pending", .Count = pending, .ColorClass = "bg-slate-500"},
      {.Key = "error", .Count = data.Errored, .ColorClass = "bg-crit"},
  };
  for (const MeterSegment& c : candidates) {
    if (c.Count <= 0) continue;
    MeterSegment s = c;
    s.Width = MeterWidth(c.Count, data.Total);
    out.push_back(std::move(s));
  }
  return out;
}

html::Component DashboardPage(const base::Context& ctx, const base::Clock& clock, DashboardData data, User user) {
  return [ctx, &clock, user, data = std::move(data)](html::Writer& w) {
    html::Component body = [&](html::Writer& out) {
      out.Element("div", {{"class", "page-head mb-6 flex items-center justify-between gap-4"}}, [&] {
        out.Element("h1", {{"class", "text-2xl font-semibold text-white"}}, T(ctx, "dash.title"));
        out.Element("a", {{"href", "/certificates/new"}, {"hx-boost", "false"}, {"class", "btn btn-primary"}}, [&] {
          WriteIcon(out, "plus", "h-4 w-4");
          out.Text(T(ctx, "dash.new_domain"));
        });
      });
      const bool agents = data.AgentsTotal > 0;
      out.Element("div", {{"class", agents ? "kpi-grid kpi-grid-5" : "kpi-grid"}}, [&] {
        statTile(out, T(ctx, "dash.total"), data.Total, "text-white", "globe", "bg-accent/15 text-accent ring-accent/30");
        statTile(out, T(ctx, "dash.active"), data.Active, "text-ok", "shield", "bg-ok-bg text-ok ring-ok/25");
        statTile(out, T(ctx, "dash.expiring"), data.Expiring, "text-warn", "bell", "bg-warn-bg text-warn ring-warn/25");
        statTile(out, T(ctx, "dash.errors"), data.Errored, "text-crit", "scroll", "bg-crit-bg text-crit ring-crit/25");
        if (agents) agentTile(ctx, out, data.AgentsOnline, data.AgentsTotal);
      });
      std::vector<MeterSegment> segments = HealthSegments(data);
      if (!segments.empty()) writeHealthCard(ctx, out, data, segments);
      out.Element("div", {{"class", "card mt-6 p-5"}}, [&] {
        out.Element("h2", {{"class", "section-title"}}, T(ctx, "dash.recent"));
        if (!data.Recent.empty()) {
          writeCertTable(ctx, clock, out, data.Recent, false, user);
        } else {
          out.Element("p", {{"class", "text-sm text-slate-400"}}, T(ctx, "dash.empty"));
        }
      });
      if (!data.Deployments.empty()) writeDeployments(ctx, out, data.Deployments);
    };
    Layout(ctx, NavSection::Dashboard, "Dashboard", user, body)(w);
  };
}

}  // namespace quorvane::web::views
