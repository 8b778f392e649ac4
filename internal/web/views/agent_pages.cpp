// The agent detail page: header, notice, the applications and deployments
// of the agent, its identity, and for administrators its name and removal.

#include <string>
#include <string_view>

#include "version/version.h"
#include "web/views/agent_detail_internal.h"
#include "web/views/agents.h"
#include "web/views/agents_internal.h"
#include "web/views/layout.h"
#include "web/views/text.h"

namespace quorvane::web::views {

namespace {

void detailHeader(const base::Context& ctx, html::Writer& w, const User& user, const AgentRow& a) {
  w.Element("div", {{"class", "mb-6 flex flex-wrap items-start justify-between gap-4"}}, [&] {
    w.Element("div", [&] {
      w.Element("a", {{"href", "/agents"}, {"class", "text-sm text-slate-400 hover:underline"}},
                "\u2190 " + T(ctx, "nav.agents"));
      w.Element("div", {{"class", "mt-2 flex flex-wrap items-center gap-3"}}, [&] {
        if (std::string code = a.Code(); !code.empty()) {
          w.Element("span", {{"class", "badge font-mono"}}, code);
        }
        w.Element("h1", {{"class", "text-2xl font-semibold text-white"}}, a.DisplayName());
        w.Element("span", {{"class", "badge " + std::string(a.statusClass())}, {"data-status", a.Status}},
                  statusLabel(ctx, a.Status));
        w.Text(" ");
        if (a.OnServer) {
          w.Element("span", {{"class", "badge"}, {"title", T(ctx, "agents.on_server_hint")}},
                    T(ctx, "agents.on_server"));
          w.Text(" ");
        }
        if (a.IsCertifiedApp()) {
          w.Element("span", {{"class", "badge"}}, T(ctx, "agents.certified_app"));
        } else if (a.OwnVersions()) {
          w.Element("span", {{"class", "badge"}}, T(ctx, "deploy.glimmerant.label"));
        }
      });
      w.Element("p", {{"class", "mt-1 text-sm text-slate-400"}, {"data-agent-host", true}}, [&] {
        w.Text(a.Hostname);
        w.Text(" ");
        if (std::string ip = a.IP(); !ip.empty()) {
          w.Text("\u00b7 ");
          w.Element("span", {{"class", "font-mono"}}, ip);
          w.Text(" ");
        }
        if (!a.Platform.empty()) w.Text("\u00b7 " + a.Platform);
      });
    });
    if (user.IsAdmin()) {
      w.Element("div", {{"class", "flex flex-wrap gap-2"}}, [&] {
        updateButton(ctx, w, "detail", false, user, a);
        restartButton(ctx, w, "detail", false, user, a);
      });
    }
  });
}

void deploymentsCard(const base::Context& ctx, html::Writer& w, const User& user, const AgentDetail& d) {
  w.Element("div", {{"class", "card p-5"}, {"data-deployments", true}}, [&] {
    w.Element("h2", {{"class", "section-title mb-4"}}, T(ctx, "agents.deployments"));
    if (d.Tasks.empty()) {
      w.Element("p", {{"class", "text-sm text-slate-400"}}, T(ctx, "agents.no_deployments_choose"));
    } else {
      w.Element("div", {{"class", "overflow-x-auto"}}, [&] {
        w.Element("table", {{"class", "w-full text-left text-sm"}}, [&] {
          w.Element("thead", {{"class", "text-slate-400"}}, [&] {
            w.Element("tr", {{"class", "border-b border-white/10"}}, [&] {
              w.Element("th", {{"class", "px-2 py-2 font-medium"}}, T(ctx, "certs.col.domain"));
              w.Element("th", {{"class", "px-2 py-2 font-medium"}}, T(ctx, "notif.type"));
            });
          });
          w.Element("tbody", [&] {
            for (const AgentDeployment& t : d.Tasks) {
              w.Element("tr", {{"class", "border-b border-white/5"}, {"data-task", t.ID}}, [&] {
                w.Element("td", {{"class", "px-2 py-3"}}, [&] {
                  w.Element("a", {{"href", "/certificates/" + t.CertID}, {"class", "font-semibold text-accent hover:underline"}},
                            t.Domain);
                });
                // The state and last result are the certificate page's,
                // where its entry is linked.
                w.Element("td", {{"class", "px-2 py-3 text-slate-300"}}, [&] {
                  w.Element("span", {}, deployText(ctx, t.Type, "", "label", taskLabel(t)));
                  w.Text(" ");
                  w.Element("a",
                            {{"href", "/certificates/" + t.CertID + "#task-" + t.ID},
                             {"data-task-state", true},
                             {"class", "ml-2 text-xs text-accent hover:underline"}},
                            T(ctx, "agents.task_state"));
                });
              });
            }
          });
        });
      });
    }
    if (!user.CanOperate() || !d.FirstCert) return;
    w.Element("form",
              {{"method", "get"},
               {"action", "/agents/" + d.Agent.ID + "/deployments/new"},
               // A refusal comes back with the field's fragment, which a
               // boosted request would lose.
               {"hx-boost", "false"},
               {"class", "mt-4 flex flex-wrap items-end gap-2 border-t border-white/10 pt-4"}},
              [&] {
                // Too narrow beside the button, the field goes above it instead.
                w.Element("div", {{"class", "min-w-[12rem] flex-1"}}, [&] {
                  w.Element("label", {{"class", "label"}, {"for", "agent_deploy_cert"}}, T(ctx, "agents.deploy_for"));
                  w.Text(" ");
                  // Starts with the first certificate, or with the text a
                  // refused submission held; every one is offered, CA
                  // certificates too.
                  const DomainOption& first = *d.FirstCert;
                  const bool refused = !d.DeployError.empty();
                  certPicker(ctx, w, d,
                             {.Name = "cert",
                              .TextName = "domain",
                              .List = "all",
                              .ID = refused ? "" : first.ID,
                              .Label = refused ? std::string_view(d.DeployTyped) : std::string_view(first.Name),
                              .InputID = "agent_deploy_cert",
                              .ErrorID = refused ? "agent_deploy_error" : "",
                              .Required = true});
                  if (refused) {
                    w.Element("p",
                              {{"id", "agent_deploy_error"}, {"role", "alert"}, {"class", "mt-1 text-sm text-warn"}},
                              d.DeployError);
                  }
                });
                w.Element("button", {{"type", "submit"}, {"class", "btn btn-primary"}}, T(ctx, "agents.deploy_add"));
              });
  });
}

void identityCard(const base::Context& ctx, html::Writer& w, const AgentRow& a) {
  w.Element("div", {{"class", "card p-5"}, {"data-identity", true}}, [&] {
    w.Element("h2", {{"class", "section-title mb-4"}}, T(ctx, "agents.identity"));
    w.Element("dl", {{"class", "space-y-2 text-sm"}}, [&] {
      if (!a.Application.empty()) identityRow(w, T(ctx, "agents.application"), a.Application);
      identityRow(w, T(ctx, "agents.hostname"), a.Hostname);
      identityRow(w, T(ctx, "agents.addresses"), a.AddressList());
      identityRow(w, T(ctx, "agents.platform"), a.Platform);
      std::string version = version::Display(a.Version);
      if (a.Outdated() && !a.Version.empty()) {
        version = T(ctx, "agents.version_outdated", version, version::Display(a.ServerVersion));
      }
      identityRow(w, T(ctx, "agents.version"), version);
      w.Element("div", {{"class", "flex justify-between gap-3"}}, [&] {
        w.Element("dt", {{"class", "text-slate-400"}}, T(ctx, "agents.id"));
        w.Element("dd", {{"class", "break-all text-right font-mono text-xs text-slate-300"}}, a.ID);
      });
      identityRow(w, T(ctx, "agents.last_seen"), a.LastSeenIn(ctx));
      identityRow(w, T(ctx, "agents.enrolled"), a.CreatedIn(ctx));
    });
  });
}

void nameCard(const base::Context& ctx, html::Writer& w, const User& user, const AgentRow& a) {
  w.Element("div", {{"class", "card p-5"}, {"data-name-card", true}}, [&] {
    w.Element("h2", {{"class", "section-title mb-4"}}, T(ctx, "agents.display_name"));
    w.Element("form", {{"method", "post"}, {"action", "/agents/" + a.ID + "/name"}, {"class", "space-y-3"}}, [&] {
      w.Void("input", {{"type", "hidden"}, {"name", "csrf_token"}, {"value", user.CSRF}});
      w.Element("div", [&] {
        w.Element("label", {{"class", "label"}, {"for", "name"}}, T(ctx, "agents.custom_name"));
        w.Text(" ");
        w.Void("input", {{"class", "input"}, {"id", "name"}, {"name", "name"}, {"value", a.Name}, {"placeholder", a.Hostname}});
        w.Element("p", {{"class", "mt-1 text-xs text-slate-400"}}, T(ctx, "agents.custom_name_hint"));
      });
      w.Element("button", {{"type", "submit"}, {"class", "btn btn-primary w-full"}}, T(ctx, "settings.save"));
    });
  });
}

}  // namespace

void identityRow(html::Writer& w, std::string_view label, std::string_view value) {
  if (value.empty()) return;
  w.Element("div", {{"class", "flex justify-between gap-3"}}, [&] {
    w.Element("dt", {{"class", "text-slate-400"}}, label);
    w.Element("dd", {{"class", "break-all text-right text-slate-200"}}, value);
  });
}

std::string taskLabel(const AgentDeployment& task) { return task.Label.empty() ? task.Type : task.Label; }

html::Component AgentDetailPage(const base::Context& ctx, const base::Clock& clock, User user, AgentDetail data) {
  return [ctx, &clock, user = std::move(user), data = std::move(data)](html::Writer& w) {
    Layout(ctx, NavSection::Agents, data.Agent.DisplayName() + " \u2013 Agent", user, [&](html::Writer& out) {
      detailHeader(ctx, out, user, data.Agent);
      if (!data.Flash.empty()) {
        out.Element("div",
                    {{"class", "mb-6 rounded-lg border border-accent bg-accent/10 px-4 py-3 text-sm text-slate-200"},
                     {"role", "status"},
                     {"data-flash", true}},
                    data.Flash);
      }
      out.Element("div", {{"class", "grid grid-cols-1 gap-6 lg:grid-cols-3"}}, [&] {
        out.Element("div", {{"class", "space-y-6 lg:col-span-2"}}, [&] {
          appsCard(ctx, clock, out, user, data);
          deploymentsCard(ctx, out, user, data);
        });
        out.Element("div", {{"class", "space-y-6"}}, [&] {
          identityCard(ctx, out, data.Agent);
          if (user.IsAdmin()) {
            nameCard(ctx, out, user, data.Agent);
            removeCard(ctx, out, user, data.Agent);
          }
        });
      });
      if (user.CanOperate() && data.CertCount > 0) certPickerScript(out);
    })(w);
    w.NameFailure("agentdetail");
  };
}

}  // namespace quorvane::web::views
