// The agent list page with its filter bar, sort heads, service chips and
// command buttons, and the methods of the agent pages' records. Class texts
// stay literal: the stylesheet build scans this source for them.

#include "web/views/agents.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "agentsetup/yaml.h"
#include "base/strings.h"
#include "version/version.h"
#include "web/views/agent_detail_internal.h"
#include "web/views/agents_internal.h"
#include "web/views/certificates_internal.h"
#include "web/views/found.h"
#include "web/views/icons.h"
#include "web/views/layout.h"
#include "web/views/text.h"
#include "web/views/views_internal.h"

namespace quorvane::web::views {
namespace {

#include "page_scripts.inc"

constexpr html::Script kAgents = kAgentsScript;

bool loopback(std::string_view addr) { return addr.starts_with("127.") || addr == "::1"; }

bool hasCapability(const std::vector<std::string>& caps, std::string_view cap) {
  return std::ranges::find(caps, cap) != caps.end();
}


std::int64_t countOf(const std::map<std::string, std::int64_t>& counts, std::string_view key) {
  auto it = counts.find(std::string(key));
  return it == counts.end() ? 0 : it->second;
}

// The label of a service chip: the catalogue's name of the kind where it
// has one, else the label the agent's report gave.
std::string serviceLabel(const base::Context& ctx, std::string_view kind, std::string_view label) {
  return tOr(ctx, "apps.kind." + std::string(kind), label);
}

// The table's sortable columns, in their order.
struct AgentColumn {
  std::string_view key;
  std::string_view label;
};
constexpr AgentColumn kAgentColumns[] = {
    {"number", "agents.col.number"},     {"host", "agents.col.host"},   {"os", "agents.col.system"},
    {"services", "agents.col.services"}, {"deployments", "agents.col.deployments"},
    {"status", "certs.col.status"},      {"seen", "agents.last_seen"},
};

void writeDisabledAction(html::Writer& w, bool compact, std::string_view title, std::string_view label,
                         std::string_view icon) {
  w.Element("button",
            {{"type", "button"},
             {"disabled", true},
             {"class", compact ? "btn btn-ghost btn-icon cursor-not-allowed opacity-50" : "btn btn-ghost cursor-not-allowed opacity-50"},
             {"title", title},
             {"aria-label", label}},
            [&] { actionLabel(w, icon, compact, label); });
}

// The form of an available command; button_class is the button's own class.
void writeActionForm(html::Writer& w, const std::string& action, std::string_view confirm, std::string_view back,
                     const User& user, std::string_view button_class, std::string_view title, std::string_view label,
                     std::string_view icon, bool compact) {
  w.Element("form", {{"method", "post"}, {"action", action}, {"data-confirm", confirm}}, [&] {
    writeCSRF(w, user);
    w.Void("input", {{"type", "hidden"}, {"name", "back"}, {"value", back}});
    w.Element("button",
              {{"type", "submit"},
               {"class", compact ? std::string(button_class) + " btn-icon" : std::string(button_class)},
               {"title", title},
               {"aria-label", label}},
              [&] { actionLabel(w, icon, compact, label); });
  });
}

void writeAgentsHead(const base::Context& ctx, html::Writer& w) {
  w.Element("div", {{"class", "mb-6"}}, [&] {
    w.Element("h1", {{"class", "text-2xl font-semibold text-white"}}, T(ctx, "nav.agents"));
    w.Element("p", {{"class", "mt-1 text-sm text-slate-400"}}, T(ctx, "agents.subtitle"));
  });
}

void writeAgentsFlash(html::Writer& w, const AgentsPageData& data) {
  if (data.Flash.empty()) return;
  if (data.FlashError) {
    w.Element("div", {{"class", "mb-4 rounded-lg border border-crit/30 bg-crit-bg px-4 py-3 text-sm text-crit"}, {"role", "alert"}},
              data.Flash);
  } else {
    w.Element("div", {{"class", "mb-4 rounded-lg border border-accent bg-accent/10 px-4 py-3 text-sm text-slate-200"}},
              data.Flash);
  }
}

void writeNameCell(const base::Context& ctx, html::Writer& w, const User& user, const AgentRow& a) {
  w.Element("td", [&] {
    w.Element("div", {{"class", "flex flex-wrap items-center gap-x-1.5"}, {"data-name-view", ""}}, [&] {
      w.Element("a",
                {{"href", "/agents/" + a.ID}, {"class", "font-semibold text-accent hover:underline"}, {"title", a.HostLabel()}},
                a.DisplayName());
      if (a.OnServer) {
        w.Text(" ");
        w.Element("span", {{"class", "badge"}, {"title", T(ctx, "agents.on_server_hint")}}, T(ctx, "agents.on_server"));
      }
      if (a.OwnVersions()) {
        std::string certified = T(ctx, "agents.certified_app");
        w.Text(" ");
        w.Element("span", {{"class", "badge"}, {"title", a.ApplicationTitle(certified)}},
                  a.ApplicationLabel(certified, T(ctx, "deploy.glimmerant.label")));
      }
      if (user.IsAdmin()) {
        std::string rename = T(ctx, "agents.rename");
        w.Text(" ");
        w.Element("button",
                  {{"type", "button"},
                   {"class", "text-slate-400 hover:text-accent"},
                   {"title", rename},
                   {"aria-label", rename},
                   {"data-rename", ""}},
                  [&] { WriteIcon(w, "pencil", "h-3.5 w-3.5"); });
      }
    });
    if (std::string ip = a.IP(); !ip.empty()) {
      w.Element("div", {{"class", "mt-0.5 text-xs tabular-nums text-slate-400"}, {"title", a.AddressList()}}, ip);
    }
    if (!user.IsAdmin()) return;
    w.Element("form",
              {{"method", "post"},
               {"action", "/agents/" + a.ID + "/name"},
               {"class", "hidden flex items-center gap-1"},
               {"data-name-edit", ""}},
              [&] {
                writeCSRF(w, user);
                w.Void("input", {{"type", "hidden"}, {"name", "back"}, {"value", "/agents"}});
                w.Void("input", {{"type", "text"},
                                 {"name", "name"},
                                 {"value", a.Name},
                                 {"placeholder", a.Hostname},
                                 {"maxlength", "64"},
                                 {"class", "input max-w-[14rem] !py-1 text-sm"},
                                 {"aria-label", T(ctx, "agents.rename")}});
                std::string save = T(ctx, "settings.save");
                w.Element("button",
                          {{"type", "submit"}, {"class", "btn btn-ghost btn-icon !p-1.5"}, {"title", save}, {"aria-label", save}},
                          [&] { WriteIcon(w, "check", "h-4 w-4"); });
                std::string cancel = T(ctx, "common.cancel");
                w.Element("button",
                          {{"type", "button"},
                           {"class", "btn btn-ghost btn-icon !p-1.5"},
                           {"title", cancel},
                           {"aria-label", cancel},
                           {"data-rename-cancel", ""}},
                          [&] { WriteIcon(w, "x", "h-4 w-4"); });
              });
  });
}

void writeSystemCell(const base::Context& ctx, html::Writer& w, const AgentRow& a) {
  // The attributes hold views of their values: the label lives as long as they.
  const std::string column = T(ctx, "agents.col.system");
  html::Attrs attrs{{"class", "w-32 min-w-[8rem] max-w-[11rem] text-xs text-slate-300"},
                    {"data-label", column}};
  w.Element("td", std::move(attrs), [&] {
    std::string label = a.OSLabel();
    if (label.empty()) {
      w.Element("span", {{"class", "text-slate-500"}}, "\u2013");
      return;
    }
    w.Element("div", {{"class", "inline-flex items-center gap-1.5"}}, [&] {
      if (std::string logo = a.OSLogo(); !logo.empty()) {
        w.Element("span", {{"class", "logo-chip h-4 w-4 rounded p-0.5"}},
                  [&] { w.Void("img", {{"src", logoPath(logo)}, {"alt", ""}, {"class", "h-3 w-3"}}); });
      }
      w.Element("span", {}, label);
    });
  });
}

void writeJobsCell(const base::Context& ctx, html::Writer& w, const AgentRow& a) {
  const std::string column = T(ctx, "agents.col.deployments");
  html::Attrs attrs{{"class", "text-xs"}, {"data-label", column}};
  w.Element("td", std::move(attrs), [&] {
    w.Element("span", {{"class", "text-slate-300"}}, std::to_string(a.Deployments));
    w.Text(" ");
    if (a.DeployFailed > 0) {
      w.Element("span", {{"class", "ml-1 text-crit"}}, T(ctx, "agents.deploy_failed", a.DeployFailed));
    }
  });
}

void writeStatusCell(const base::Context& ctx, html::Writer& w, const AgentRow& a) {
  w.Element("td", {{"data-label", T(ctx, "certs.col.status")}}, [&] {
    // The version first: its line lines up with the first lines of the other cells.
    if (!a.Version.empty()) {
      w.Element("div",
                {{"class", "mb-1 whitespace-nowrap text-xs tabular-nums text-slate-400"}, {"title", T(ctx, "agents.col.version")}},
                version::Display(a.Version));
    }
    if (a.RemovePending) {
      w.Element("span",
                {{"class", "badge inline-flex items-center gap-1 bg-warn-bg text-warn"}, {"title", T(ctx, "agents.remove.pending")}},
                [&] {
                  WriteIcon(w, "loader", "h-3.5 w-3.5 animate-spin");
                  w.Text(T(ctx, "agents.remove.badge"));
                });
      return;
    }
    w.Element("span", {{"class", "badge " + std::string(a.statusClass())}}, statusLabel(ctx, a.Status));
  });
}

void writeActionsCell(const base::Context& ctx, html::Writer& w, const User& user, const AgentRow& a) {
  w.Element("td", [&] {
    w.Element("div", {{"class", "flex items-center justify-end gap-1 whitespace-nowrap"}}, [&] {
      updateButton(ctx, w, "list", true, user, a);
      restartButton(ctx, w, "list", true, user, a);
      w.Element("form",
                {{"method", "post"},
                 {"action", "/agents/" + a.ID + "/delete"},
                 {"data-confirm", T(ctx, "agents.remove.record_confirm")}},
                [&] {
                  writeCSRF(w, user);
                  std::string label = T(ctx, "agents.remove.record_only");
                  w.Element("button",
                            {{"type", "submit"},
                             {"class", "btn btn-ghost btn-icon text-crit"},
                             {"title", label},
                             {"aria-label", label}},
                            [&] { WriteIcon(w, "trash", "h-4 w-4"); });
                });
    });
  });
}

void writeAgentTable(const base::Context& ctx, html::Writer& w, const User& user, const AgentsPageData& data) {
  const AgentFilter& filter = data.List.Filter;
  w.Element("div", {{"class", "overflow-x-auto"}}, [&] {
    w.Element("table", {{"class", "stack-table agent-table w-full text-left text-sm"}}, [&] {
      w.Element("thead", [&] {
        w.Element("tr", {{"class", "whitespace-nowrap border-b border-white/10 text-xs text-slate-400"}}, [&] {
          for (const AgentColumn& col : kAgentColumns) agentSortHead(ctx, w, col.key, T(ctx, col.label), filter);
          if (user.IsAdmin()) {
            w.Element("th", {{"class", "py-2 pl-3 pr-0 text-right font-medium"}}, T(ctx, "certs.col.actions"));
          }
        });
      });
      w.Element("tbody", [&] {
        for (const AgentRow& a : data.Rows) {
          // The rows' border and the cells' padding come from the stylesheet.
          w.Element("tr", [&] {
            w.Element("td", {{"class", "whitespace-nowrap tabular-nums text-slate-400"}}, a.Code());
            writeNameCell(ctx, w, user, a);
            writeSystemCell(ctx, w, a);
            w.Element("td", {{"data-label", T(ctx, "agents.col.services")}},
                      [&] { agentServices(ctx, w, a, filter); });
            writeJobsCell(ctx, w, a);
            writeStatusCell(ctx, w, a);
            w.Element("td",
                      {{"class", "whitespace-nowrap text-xs text-slate-300"}, {"data-label", T(ctx, "agents.last_seen")}},
                      a.LastSeenIn(ctx));
            if (user.IsAdmin()) writeActionsCell(ctx, w, user, a);
          });
        }
      });
    });
  });
}

}  // namespace

std::string AgentRow::Code() const {
  if (Number <= 0) return "";
  return fmt::format("A{:03d}", Number);
}

std::string AgentRow::IP() const {
  if (!Addresses.empty()) return Addresses.front();
  if (RemoteAddr.empty() || loopback(RemoteAddr)) return "";
  return RemoteAddr;
}

std::string AgentRow::AddressList() const {
  std::vector<std::string> list = Addresses;
  if (!RemoteAddr.empty() && !loopback(RemoteAddr) && std::ranges::find(list, RemoteAddr) == list.end()) {
    list.push_back(RemoteAddr);
  }
  return base::Join(list, ", ");
}

std::string AgentRow::HostLabel() const {
  bool dotted = Hostname.find('.') != std::string::npos;
  return base::ToUpperASCII(dotted || FQDN.empty() ? Hostname : FQDN);
}

std::string AgentRow::DisplayName() const {
  if (!Name.empty()) return Name;
  if (!Application.empty()) {
    if (Hostname.empty()) return Application;
    return Application + " (" + HostLabel() + ")";
  }
  if (!Hostname.empty()) return HostLabel();
  return ID;
}

bool AgentRow::HasCustomName() const { return !Name.empty() && Name != Hostname; }

bool AgentRow::IsCertifiedApp() const { return hasCapability(Capabilities, "certified-app"); }

bool AgentRow::OwnVersions() const {
  return hasCapability(Capabilities, "glimmerant") || hasCapability(Capabilities, "certified-app");
}

bool AgentRow::Outdated() const { return !ServerVersion.empty() && Version != ServerVersion && !OwnVersions(); }

std::string AgentRow::ApplicationLabel(std::string_view generic, std::string_view glimmerant) const {
  if (!Application.empty()) return Application;
  if (hasCapability(Capabilities, "glimmerant")) return std::string(glimmerant);
  return std::string(generic);
}

std::string AgentRow::ApplicationTitle(std::string_view title) const {
  return IsCertifiedApp() ? std::string(title) : std::string();
}

std::string AgentRow::LastSeenIn(const base::Context& ctx) const {
  if (base::IsZero(LastSeen)) return T(ctx, "agents.never");
  return dateTimeIn(ctx, LastSeen);
}

std::string AgentRow::CreatedIn(const base::Context& ctx) const {
  if (base::IsZero(CreatedAt)) return "\u2014";
  return dateTimeIn(ctx, CreatedAt);
}

std::string_view AgentRow::statusClass() const {
  if (Status == "online") return "bg-ok-bg text-ok ring-ok/25";
  return "bg-crit-bg text-crit ring-crit/25";
}

std::string EnrollInfo::YAML() const {
  std::string out = "agent:\n";
  out += "  server_url: " + agentsetup::QuoteYAML(ServerURL) + "\n";
  out += "  enroll_token: " + agentsetup::QuoteYAML(Token) + "\n";
  if (AgentPort && !Fingerprint.empty()) {
    out += "  server_ca_fingerprint: " + agentsetup::QuoteYAML(Fingerprint) + "\n";
  }
  return out;
}

bool InstallJob::Running() const { return base::IsZero(Finished); }

bool InstallJob::AwaitsHostKey() const { return !HostKeyFingerprint.empty(); }

std::string InstallJob::HostKeyCommand() const {
  std::string_view file;
  if (HostKeyType == "ssh-ed25519") {
    file = "ed25519";
  } else if (HostKeyType == "ssh-rsa") {
    file = "rsa";
  } else if (HostKeyType.starts_with("ecdsa-")) {
    file = "ecdsa";
  } else {
    return "cat /etc/ssh/ssh_host_*_key.pub | ssh-keygen -lf -";
  }
  return fmt::format("ssh-keygen -lf /etc/ssh/ssh_host_{}_key.pub", file);
}

std::string InstallJob::LogIn(const base::Context& ctx) const {
  if (Log.empty()) return base::Join(Lines, "\n");
  std::string lang = uiLang(ctx);
  std::string out;
  for (std::size_t i = 0; i < Log.size(); i++) {
    if (i > 0) out += '\n';
    out += Log[i].In(lang);
  }
  return out;
}

std::string AgentApp::ExpiresIn(const base::Context& ctx) const { return dateTimeIn(ctx, CertExpires); }

std::string_view AgentApp::ExpiryClass(const base::Clock& clock) const {
  auto left = nanosBetween(clock.Now(), CertExpires);
  if (left <= 0) return "text-crit";
  if (left < std::chrono::nanoseconds(std::chrono::hours(24 * 30)).count()) return "text-warn";
  return "text-slate-200";
}

std::string AgentApp::SuggestQuery() const {
  if (SuggestType.empty()) return "";
  return FindQuery(Index, Scan);
}

std::int64_t AgentDetail::BulkCount() const {
  return std::ranges::count_if(Apps, [](const AgentApp& a) { return !a.Bulk.empty(); });
}

bool AgentDetail::BulkCreates() const {
  return std::ranges::any_of(Apps, [](const AgentApp& a) { return a.Bulk == "create"; });
}

std::string AgentDetail::ScanStamp() const { return views::ScanStamp(ScannedAt); }

std::string AgentDetail::ScannedIn(const base::Context& ctx) const {
  return T(ctx, "apps.scanned", dateTimeIn(ctx, ScannedAt));
}

bool appInFold(const AgentApp& app, std::string_view fold) {
  if (fold == "ignored") return app.Ignored;
  if (fold == "internal") return app.Internal && !app.Ignored;
  return fold.empty() && !app.Ignored && !app.Internal;
}

std::vector<AgentApp> AgentDetail::AppsIn(std::string_view fold) const {
  std::vector<AgentApp> out;
  for (const auto& a : Apps) {
    if (appInFold(a, fold)) out.push_back(a);
  }
  return out;
}


void agentSeg(html::Writer& w, const std::string& href, std::string_view label, std::int64_t count, bool active) {
  w.Element("a",
            {{"href", href},
             {"aria-pressed", active ? "true" : "false"},
             {"class", active ? "inline-flex items-center gap-1 whitespace-nowrap border-l border-white/10 px-3 py-1.5 text-sm first:border-l-0 bg-accent/10 font-semibold text-accent"
                              : "inline-flex items-center gap-1 whitespace-nowrap border-l border-white/10 px-3 py-1.5 text-sm first:border-l-0 text-slate-300 hover:text-accent"}},
            [&] {
              w.Text(label);
              w.Text(" ");
              w.Element("span", {{"class", "text-xs font-normal text-slate-400"}}, std::to_string(count));
            });
}

void agentFilterBar(const base::Context& ctx, html::Writer& w, std::int64_t listed, const AgentListView& list) {
  const AgentFilter& f = list.Filter;
  w.Element("div", {{"class", "mb-4 flex flex-col gap-3"}}, [&] {
    w.Element("form", {{"method", "get"}, {"action", "/agents"}, {"role", "search"}, {"class", "flex flex-wrap items-center gap-3"}},
              [&] {
                for (const AgentQueryField& field : f.HiddenFields()) {
                  w.Void("input", {{"type", "hidden"}, {"name", field.Name}, {"value", field.Value}});
                }
                w.Element("label", {{"class", "relative block w-full sm:w-72"}}, [&] {
                  w.Element("span", {{"class", "sr-only"}}, T(ctx, "agents.filter.search"));
                  w.Element("span",
                            {{"class", "pointer-events-none absolute inset-y-0 left-0 flex items-center pl-3 text-slate-400"}},
                            [&] { WriteIcon(w, "search", "h-4 w-4"); });
                  w.Void("input", {{"type", "search"},
                                   {"name", "q"},
                                   {"value", f.Q},
                                   {"placeholder", T(ctx, "agents.filter.search_placeholder")},
                                   {"class", "input w-full !pl-9"},
                                   {"maxlength", "100"}});
                });
                w.Element("div",
                          {{"role", "group"},
                           {"aria-label", T(ctx, "agents.filter.status")},
                           {"class", "flex flex-wrap overflow-hidden rounded-lg border border-white/10"}},
                          [&] {
                            agentSeg(w, f.WithStatus(""), T(ctx, "agents.filter.all"), countOf(list.Status, ""), f.Status.empty());
                            agentSeg(w, f.WithStatus("online"), T(ctx, "agents.filter.online"), countOf(list.Status, "online"),
                                     f.Status == "online");
                            agentSeg(w, f.WithStatus("offline"), T(ctx, "agents.filter.offline"), countOf(list.Status, "offline"),
                                     f.Status == "offline");
                            agentSeg(w, f.WithStatus("update"), T(ctx, "agents.filter.update"), countOf(list.Status, "update"),
                                     f.Status == "update");
                          });
                w.Element("div",
                          {{"role", "group"},
                           {"aria-label", T(ctx, "agents.filter.system")},
                           {"class", "flex flex-wrap overflow-hidden rounded-lg border border-white/10"}},
                          [&] {
                            agentSeg(w, f.WithOS(""), T(ctx, "agents.filter.all_systems"), countOf(list.OS, ""), f.OS.empty());
                            agentSeg(w, f.WithOS("windows"), "Windows", countOf(list.OS, "windows"), f.OS == "windows");
                            agentSeg(w, f.WithOS("linux"), "Linux", countOf(list.OS, "linux"), f.OS == "linux");
                          });
              });
    if (!list.Services.empty()) {
      w.Element("details", {{"class", "group"}, {"open", !f.Services.empty()}}, [&] {
        w.Element("summary",
                  {{"class", "inline-flex cursor-pointer list-none items-center gap-1.5 text-sm text-slate-400 hover:text-accent [&::-webkit-details-marker]:hidden"}},
                  [&] {
                    WriteIcon(w, "chevron", "h-3.5 w-3.5 transition-transform group-open:rotate-90");
                    w.Text(T(ctx, "agents.filter.services"));
                    w.Text(" ");
                    if (!f.Services.empty()) {
                      w.Element("span", {{"class", "rounded-full bg-accent px-1.5 text-xs text-white"}},
                                std::to_string(f.Services.size()));
                    }
                  });
        w.Element("div", {{"class", "mt-2 flex flex-wrap gap-1.5"}}, [&] {
          for (const AgentFacet& facet : list.Services) {
            bool chosen = f.HasService(facet.Value);
            w.Element("a",
                      {{"href", f.ToggleService(facet.Value)},
                       {"aria-pressed", chosen ? "true" : "false"},
                       {"class", chosen ? "inline-flex items-center gap-1 whitespace-nowrap rounded-full border px-2.5 py-0.5 text-xs border-accent bg-accent text-white"
                                        : "inline-flex items-center gap-1 whitespace-nowrap rounded-full border px-2.5 py-0.5 text-xs border-white/10 text-slate-300 hover:border-accent hover:text-accent"}},
                      [&] {
                        w.Text(serviceLabel(ctx, facet.Value, facet.Label));
                        w.Text(" ");
                        w.Element("span", {{"class", "opacity-70"}}, std::to_string(facet.Count));
                      });
          }
        });
      });
    }
    w.Element("div",
              {{"class", "flex flex-wrap items-center justify-between gap-2 border-t border-white/10 pt-3 text-sm text-slate-400"}},
              [&] {
                // The noun goes with the total, so the total leads for the singular form.
                w.Element("span", {}, T(ctx, "agents.filter.count", list.Total, listed));
                w.Text(" ");
                if (f.Active()) {
                  w.Element("a", {{"href", f.Reset()}, {"class", "text-accent hover:underline"}}, T(ctx, "agents.filter.reset"));
                }
              });
  });
}

void agentSortHead(const base::Context& ctx, html::Writer& w, std::string_view key, std::string_view label,
                   const AgentFilter& filter) {
  std::string state = filter.SortState(key);
  w.Element("th", {{"class", "px-3 py-2 font-medium"}, html::Attr::If(!state.empty(), {"aria-sort", state})}, [&] {
    w.Element("a",
              {{"href", filter.SortBy(key)},
               {"class", state.empty() ? "inline-flex items-center gap-1 hover:text-accent" : "inline-flex items-center gap-1 text-accent"},
               {"title", T(ctx, "agents.filter.sort_by", label)}},
              [&] {
                w.Text(label);
                if (state.empty()) return;
                w.Text(" ");
                WriteIcon(w, state == "ascending" ? "arrow-up" : "arrow-down", "h-3.5 w-3.5");
              });
  });
}

void agentServices(const base::Context& ctx, html::Writer& w, const AgentRow& row, const AgentFilter& filter) {
  if (row.Services.empty()) {
    w.Element("span", {{"class", "text-slate-500"}}, "\u2013");
    return;
  }
  AgentRow::ShownServicesResult shown = row.ShownServices(filter, 4);
  w.Element("div", {{"class", "flex min-w-[7rem] max-w-[14rem] flex-wrap gap-1"}}, [&] {
    for (const AgentService& s : shown.Shown) {
      std::string label = serviceLabel(ctx, s.Kind, s.Label);
      w.Element("a",
                {{"href", filter.ToggleService(s.Kind)},
                 {"title", T(ctx, "agents.filter.by_service", label)},
                 {"class", filter.HasService(s.Kind) ? "whitespace-nowrap rounded border px-1.5 py-1 text-xs sm:py-0.5 border-accent bg-accent/10 text-accent"
                                                     : "whitespace-nowrap rounded border px-1.5 py-1 text-xs sm:py-0.5 border-white/10 text-slate-300 hover:border-accent hover:text-accent"}},
                label);
      w.Text(" ");
    }
    if (shown.More > 0) {
      w.Element("span",
                {{"class", "text-xs text-slate-400"},
                 {"title", row.ServiceTitle([&](const AgentService& s) { return serviceLabel(ctx, s.Kind, s.Label); })}},
                "+" + std::to_string(shown.More));
    }
  });
}

void actionLabel(html::Writer& w, std::string_view icon, bool compact, std::string_view label) {
  bool spinner = icon == "loader";
  if (compact) {
    WriteIcon(w, icon, spinner ? "h-4 w-4 animate-spin" : "h-4 w-4");
    return;
  }
  if (!spinner) {
    w.Text(label);
    return;
  }
  w.Element("span", {{"class", "inline-flex items-center gap-2"}}, [&] {
    WriteIcon(w, icon, "h-4 w-4 animate-spin");
    w.Text(label);
  });
}

void restartButton(const base::Context& ctx, html::Writer& w, std::string_view back, bool compact, const User& user,
                   const AgentRow& row) {
  if (!row.CanRestart) {
    writeDisabledAction(w, compact, T(ctx, "agents.restart_unsupported"), T(ctx, "agents.restart"), "power");
    return;
  }
  if (row.RestartPending) {
    writeDisabledAction(w, compact, T(ctx, "agents.restart_pending_hint"), T(ctx, "agents.restart_pending"), "power");
    return;
  }
  std::string label = T(ctx, "agents.restart");
  writeActionForm(w, "/agents/" + row.ID + "/restart", T(ctx, "agents.restart_confirm", row.DisplayName()), back, user,
                  "btn btn-ghost", label, label, "power", compact);
}

void updateButton(const base::Context& ctx, html::Writer& w, std::string_view back, bool compact, const User& user,
                  const AgentRow& row) {
  if (row.UpdatePending) {
    writeDisabledAction(w, compact, T(ctx, "agents.update_running"), T(ctx, "agents.update_pending"), "loader");
    return;
  }
  if (!row.Outdated()) return;
  if (!row.CanUpdate) {
    writeDisabledAction(w, compact, T(ctx, "agents.update_unsupported"), T(ctx, "agents.update"), "upload");
    return;
  }
  std::string server = version::Display(row.ServerVersion);
  writeActionForm(w, "/agents/" + row.ID + "/update", T(ctx, "agents.update_confirm", row.DisplayName(), server), back,
                  user, "btn btn-primary", T(ctx, "agents.update_hint", server), T(ctx, "agents.update"), "upload", compact);
}

html::Component AgentsPage(const base::Context& ctx, User user, AgentsPageData data) {
  return [ctx, user = std::move(user), data = std::move(data)](html::Writer& w) {
    Layout(ctx, NavSection::Agents, "Agents", user, [&](html::Writer& out) {
      writeAgentsHead(ctx, out);
      writeAgentsFlash(out, data);
      out.Element("div", {{"class", "card p-5"}}, [&] {
        if (data.List.Total == 0) {
          out.Element("p", {{"class", "text-sm text-slate-400"}}, T(ctx, "agents.empty"));
          return;
        }
        agentFilterBar(ctx, out, static_cast<std::int64_t>(data.Rows.size()), data.List);
        if (data.Rows.empty()) {
          out.Element("p", {{"class", "py-10 text-center text-sm text-slate-400"}}, T(ctx, "agents.filter.none"));
          return;
        }
        writeAgentTable(ctx, out, user, data);
      });
      if (user.IsAdmin()) {
        out.Element("div", {{"class", "mt-6"}}, [&] { enrollCard(ctx, out, data.Enroll); });
        // The installation card ends with the page's script.
        installCard(ctx, out, user, data);
      } else {
        out.InlineScript(kAgents);
      }
    })(w);
    w.NameFailure("agents");
  };
}

std::string createWithPreset(const AgentApp& app) {
  if (app.SuggestType.empty()) return app.CreateURL;
  return app.CreateURL + "&preset=" + queryEscape(FindQuery(app.Index, app.Scan));
}

}  // namespace quorvane::web::views
