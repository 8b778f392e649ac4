#include "web/views/audit.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/views/icons.h"
#include "web/views/layout.h"
#include "web/views/text.h"

namespace quorvane::web::views {

namespace {

constexpr std::string_view kAuditAreas[] = {"domains",  "deployments",   "agents", "credentials",
                                            "security", "notifications", "system"};
constexpr std::string_view kAuditPeriods[] = {"24h", "7d", "30d"};

// A select whose empty option shows "all"; only an option equal to current
// is marked, so an unknown filter value shows the empty one.
void writeFilterSelect(const base::Context& ctx, html::Writer& w, std::string_view name, std::string_view label_key,
                       std::string_view all_key, const std::vector<std::pair<std::string, std::string>>& options,
                       std::string_view current) {
  w.Element("select", {{"name", name}, {"aria-label", T(ctx, label_key)}, {"class", "input"}}, [&] {
    w.Element("option", {{"value", ""}}, T(ctx, all_key));
    for (const auto& [value, label] : options) {
      w.Element("option", {{"value", value}, {"selected", !current.empty() && value == current}}, label);
    }
  });
}

std::vector<std::pair<std::string, std::string>> keyedOptions(const base::Context& ctx, std::string_view prefix,
                                                              std::span<const std::string_view> values) {
  std::vector<std::pair<std::string, std::string>> out;
  for (std::string_view v : values) out.emplace_back(std::string(v), T(ctx, std::string(prefix) + std::string(v)));
  return out;
}

void writeAuditFilter(const base::Context& ctx, html::Writer& w, const AuditData& data) {
  w.Element("form",
            {{"method", "get"},
             {"action", "/audit"},
             {"class", "grid grid-cols-1 gap-3 sm:grid-cols-2 lg:grid-cols-[2fr_1fr_1fr_1fr_auto]"},
             {"hx-get", "/audit"},
             {"hx-target", "#audit-results"},
             {"hx-select", "#audit-results"},
             {"hx-swap", "outerHTML"},
             {"hx-push-url", "true"},
             {"hx-trigger", "change, keyup changed delay:300ms from:find input[name=q]"}},
            [&] {
              w.Element("div", {{"class", "relative"}}, [&] {
                w.Element("span",
                          {{"class", "pointer-events-none absolute inset-y-0 left-3 flex items-center text-slate-400"}},
                          [&] { WriteIcon(w, "search", "h-4 w-4"); });
                std::string search = T(ctx, "audit.search");
                w.Void("input", {{"type", "search"},
                                 {"name", "q"},
                                 {"value", data.Query},
                                 {"placeholder", search},
                                 {"aria-label", search},
                                 {"autocomplete", "off"},
                                 {"class", "input !pl-9"}});
              });
              writeFilterSelect(ctx, w, "cat", "audit.col.category", "audit.cat.all",
                                keyedOptions(ctx, "audit.cat.", kAuditAreas), data.Category);
              std::vector<std::pair<std::string, std::string>> actors;
              for (const std::string& a : data.Actors) {
                // Entries without an actor are found through "All users"; a
                // blank option would look like a second one.
                if (!a.empty()) actors.emplace_back(a, a);
              }
              writeFilterSelect(ctx, w, "actor", "audit.col.actor", "audit.actor.all", actors, data.Actor);
              writeFilterSelect(ctx, w, "period", "audit.period", "audit.period.all",
                                keyedOptions(ctx, "audit.period.", kAuditPeriods), data.Period);
              std::string reset = T(ctx, "audit.reset");
              w.Element("a",
                        {{"href", "/audit"},
                         {"class", "btn btn-ghost btn-icon justify-self-start"},
                         {"title", reset},
                         {"aria-label", reset}},
                        [&] { WriteIcon(w, "x", "h-4 w-4"); });
            });
}

void writeAuditRow(const base::Context& ctx, html::Writer& w, const AuditRow& row) {
  w.Element("tr", {{"class", "border-t border-white/10 align-top"}}, [&] {
    w.Element("td", {{"class", "whitespace-nowrap px-3 py-2 tabular-nums"}, {"data-label", T(ctx, "audit.col.time")}},
              dateTimeIn(ctx, row.CreatedAt));
    w.Element("td", {{"class", "whitespace-nowrap px-3 py-2"}, {"data-label", T(ctx, "audit.col.actor")}}, row.Actor);
    w.Element("td", {{"class", "px-3 py-2"}}, [&] {
      w.Element("div", {{"class", "flex items-center gap-2 whitespace-nowrap"}}, [&] {
        w.Element("span", {{"class", "audit-badge " + std::string(auditBadgeClass(row.Category, row.Action))}},
                  T(ctx, "audit.cat." + row.Category));
        w.Element("span", {{"title", row.Action}}, AuditActionLabel(ctx, row.Action));
      });
    });
    w.Element("td", {{"class", "stack-wide px-3 py-2"}, {"data-label", T(ctx, "audit.col.target")}}, [&] {
      if (!row.TargetURL.empty()) {
        w.Element("a", {{"href", row.TargetURL}, {"class", "text-accent hover:underline"}, {"title", row.Target}},
                  row.TargetLabel);
      } else if (!row.Target.empty()) {
        w.Element("span", {{"class", "break-all font-mono text-xs"}}, row.Target);
      } else {
        w.Element("span", {{"class", "text-slate-500"}}, "\u2014");
      }
    });
    w.Element("td", {{"class", "stack-wide max-w-md break-words px-3 py-2"}, {"data-label", T(ctx, "audit.col.detail")}},
              row.DetailIn(ctx));
  });
}

void writeAuditResults(const base::Context& ctx, html::Writer& w, const AuditData& data) {
  w.Element("div", {{"id", "audit-results"}, {"class", "mt-4"}}, [&] {
    std::string count = T(ctx, "audit.count", static_cast<std::int64_t>(data.Rows.size()));
    if (data.Limited) count += " " + T(ctx, "audit.limited");
    w.Element("p", {{"class", "mb-2 text-xs text-slate-400"}}, count);
    if (data.Rows.empty()) {
      if (data.Filtered()) {
        w.Element("p", {{"class", "py-6 text-center text-sm text-slate-400"}}, T(ctx, "audit.no_match"));
      } else {
        w.Element("p", {{"class", "text-sm text-slate-400"}}, T(ctx, "audit.empty"));
      }
      return;
    }
    w.Element("div", {{"class", "overflow-x-auto"}}, [&] {
      w.Element("table", {{"class", "stack-table w-full text-left text-sm"}}, [&] {
        w.Element("thead", [&] {
          w.Element("tr", {{"class", "whitespace-nowrap text-xs text-slate-400"}}, [&] {
            for (std::string_view key :
                 {"audit.col.time", "audit.col.actor", "audit.col.action", "audit.col.target", "audit.col.detail"}) {
              w.Element("th", {{"class", "px-3 py-2"}}, T(ctx, key));
            }
          });
        });
        w.Element("tbody", [&] {
          for (const AuditRow& row : data.Rows) writeAuditRow(ctx, w, row);
        });
      });
    });
  });
}

}  // namespace

html::Component AuditPage(const base::Context& ctx, User user, AuditData data) {
  return [ctx, user, data = std::move(data)](html::Writer& w) {
    html::Component body = [&](html::Writer& out) {
      out.Element("div", {{"class", "mb-6"}}, [&] {
        out.Element("h1", {{"class", "text-2xl font-semibold text-white"}}, T(ctx, "audit.title"));
        out.Element("p", {{"class", "mt-1 text-sm text-slate-400"}}, T(ctx, "audit.subtitle"));
      });
      out.Element("div", {{"class", "card p-5"}}, [&] {
        writeAuditFilter(ctx, out, data);
        writeAuditResults(ctx, out, data);
      });
    };
    Layout(ctx, NavSection::Audit, "Audit log", user, body)(w);
  };
}

}  // namespace quorvane::web::views
