// The agent list and detail pages as plain listings inside the layout:
// every agent, its state and the filter bar's figures, with the messages
// the handlers chose.

#include <string>

#include "base/strings.h"
#include "web/views/agents.h"
#include "web/views/layout.h"
#include "web/views/text.h"

namespace quorvane::web::views {

namespace {

void agentItem(html::Writer& w, const base::Context& ctx, const AgentRow& a) {
  w.Element("li",
            {{"data-agent", a.ID},
             {"data-status", a.Status},
             {"data-on-server", a.OnServer ? "1" : "0"},
             {"data-outdated", a.Outdated() ? "1" : "0"},
             {"data-services", a.ServiceTitle([](const AgentService& s) { return s.Kind; })},
             {"data-deployments", std::to_string(a.Deployments) + "/" + std::to_string(a.DeployFailed)}},
            [&] {
              w.Element("a", {{"href", "/agents/" + a.ID}}, a.DisplayName());
              w.Text(" " + a.Code() + " " + a.OSLabel() + " " + a.Version + " " + a.LastSeenIn(ctx));
            });
}

void flash(html::Writer& w, const std::string& text, bool error) {
  if (text.empty()) return;
  w.Element("p", {{"class", error ? "flash flash-error" : "flash"}, {"role", error ? "alert" : "status"}}, text);
}

}  // namespace

html::Component AgentsPage(const base::Context& ctx, User user, AgentsPageData data) {
  std::string title = T(ctx, "nav.agents");
  return Layout(ctx, title, std::move(user), [ctx, title, data = std::move(data)](html::Writer& w) {
    w.Element("h1", {{"class", "text-xl font-semibold"}}, title);
    flash(w, data.Flash, data.FlashError);
    if (!data.Enroll.Transport.empty()) {
      w.Element("p", {{"class", "text-warn"}}, T(ctx, "agents.transport_" + data.Enroll.Transport));
    }
    w.Element("p", {{"id", "agent-counts"}, {"data-total", std::to_string(data.List.Total)}}, [&] {
      for (const auto& [state, n] : data.List.Status) {
        w.Element("span", {{"data-state", state}}, std::to_string(n) + " ");
      }
      for (const AgentFacet& f : data.List.Services) {
        w.Element("a", {{"href", data.List.Filter.ToggleService(f.Value)}, {"data-facet", f.Value}},
                  f.Label + " " + std::to_string(f.Count));
      }
    });
    if (data.Rows.empty()) w.Element("p", {}, T(ctx, "agents.empty"));
    w.Element("ul", {{"id", "agent-list"}}, [&] {
      for (const AgentRow& a : data.Rows) agentItem(w, ctx, a);
    });
  });
}

html::Component AgentDetailPage(const base::Context& ctx, User user, AgentDetail data) {
  std::string title = data.Agent.DisplayName();
  return Layout(ctx, title, std::move(user), [ctx, title, data = std::move(data)](html::Writer& w) {
    w.Element("h1", {{"class", "text-xl font-semibold"}, {"data-agent", data.Agent.ID}}, title);
    flash(w, data.Flash, false);
    w.Element("ul", {{"id", "agent-tasks"}}, [&] {
      for (const AgentDeployment& t : data.Tasks) {
        w.Element("li", {{"data-task", t.ID}, {"data-type", t.Type}}, t.Domain + " " + t.Label);
      }
    });
    w.Element("ul", {{"id", "agent-apps"}, {"data-scan", data.ScanStamp()}}, [&] {
      for (const AgentApp& app : data.Apps) {
        w.Element("li", {{"data-kind", app.Kind}, {"data-bulk", app.Bulk}}, app.Label + " " + app.Name);
      }
    });
    for (const std::string& e : data.ScanErrors) w.Element("p", {{"class", "text-crit"}}, e);
  });
}

}  // namespace quorvane::web::views
