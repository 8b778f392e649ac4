// The agent detail page as a plain listing inside the layout: the agent's
// tasks and the applications of its last scan, with the message the
// handler chose.

#include <string>

#include "base/strings.h"
#include "web/views/agents.h"
#include "web/views/layout.h"
#include "web/views/text.h"

namespace quorvane::web::views {

namespace {

void flash(html::Writer& w, const std::string& text, bool error) {
  if (text.empty()) return;
  w.Element("p", {{"class", error ? "flash flash-error" : "flash"}, {"role", error ? "alert" : "status"}}, text);
}

}  // namespace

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
