// The agent detail page's cards: the discovered applications with their
// rows, forms, folds and bulk set-up, and the removal card.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "web/views/agent_detail_internal.h"
#include "web/views/icons.h"
#include "web/views/text.h"
#include "web/views/views_internal.h"

namespace quorvane::web::views {

namespace {

#include "page_scripts.inc"

constexpr html::Script kBulkSetupPageScript = kBulkSetupScript;
constexpr html::Script kAgentCertPickerPageScript = kAgentDetailCertsScript;

void csrfField(html::Writer& w, const User& user) {
  w.Void("input", {{"type", "hidden"}, {"name", "csrf_token"}, {"value", user.CSRF}});
}

void mutedLine(html::Writer& w, std::string_view text) {
  w.Element("p", {{"class", "text-sm text-slate-400"}}, text);
}

// The scan request control of the card's head row.
void scanControl(const base::Context& ctx, html::Writer& w, const User& user, const AgentDetail& detail) {
  const AgentRow& agent = detail.Agent;
  if (!agent.CanScan) {
    w.Element("button",
              {{"type", "button"},
               {"disabled", true},
               {"class", "btn btn-ghost cursor-not-allowed opacity-50"},
               {"title", T(ctx, "apps.unsupported")}},
              T(ctx, "apps.scan"));
    return;
  }
  if (detail.ScanPending) {
    w.Element("button",
              {{"type", "button"},
               {"disabled", true},
               {"class", "btn btn-ghost inline-flex cursor-wait items-center gap-2 opacity-70"}},
              [&] {
                WriteIcon(w, "loader", "h-4 w-4 animate-spin");
                w.Text(T(ctx, "apps.scan_pending"));
              });
    return;
  }
  w.Element("form", {{"method", "post"}, {"action", "/agents/" + agent.ID + "/scan"}}, [&] {
    csrfField(w, user);
    w.Text(" ");
    w.Element("button", {{"type", "submit"}, {"class", "btn btn-ghost"}}, T(ctx, "apps.scan"));
  });
}

// The title line's badges of a row.
void appBadges(const base::Context& ctx, html::Writer& w, const AgentApp& app) {
  if (!app.TLS && app.Kind != "docker") {
    w.Element("span", {{"class", "badge"}}, T(ctx, "apps.no_tls"));
    w.Text(" ");
  }
  if (!app.Managed.empty()) {
    w.Element("span", {{"class", "badge"}, {"title", Localized(ctx, app.ManagedByMsg, app.ManagedBy)}},
              T(ctx, "apps.managed." + app.Managed));
    w.Text(" ");
  }
  if (!app.Container.empty()) {
    w.Element("span", {{"class", "badge"}}, T(ctx, "apps.container", app.Container));
    w.Text(" ");
  }
  if (!app.RenewedBy.empty()) {
    w.Element("span", {{"class", "badge " + std::string(statusClass("pending"))}, {"title", app.RenewalDetail}},
              renewedLabel(ctx, app.RenewedBy));
    w.Text(" ");
  }
  if (app.Untrusted) {
    w.Element("span", {{"class", "badge " + std::string(statusClass("error"))}}, T(ctx, "apps.untrusted"));
  }
}

// The facts under a row's title line.
void appFacts(const base::Context& ctx, const base::Clock& clock, html::Writer& w, const User& user,
              const AgentApp& app) {
  if (!app.Hosts.empty() || !app.Listen.empty()) {
    w.Element("div", {{"class", "mt-1 text-sm text-slate-300 break-words"}}, [&] {
      w.Text(base::Join(app.Hosts, ", "));
      w.Text(" ");
      if (!app.Listen.empty()) {
        std::string ports = T(ctx, "apps.ports", base::Join(app.Listen, ", "));
        w.Element("span", {{"class", "text-slate-400"}}, app.Hosts.empty() ? ports : "\u00b7 " + ports);
      }
    });
  }
  if (app.HasCert) {
    w.Element("div", {{"class", "mt-1 text-xs text-slate-400 break-words"}}, [&] {
      w.Text(T(ctx, "apps.cert"));
      w.Text(": ");
      w.Element("span", {{"class", "text-slate-300"}}, app.CertSubject);
      w.Text(" ");
      w.Text("\u00b7 ");
      w.Text(app.SelfSigned ? T(ctx, "apps.self_signed") : app.CertIssuer);
      w.Text(" ");
      w.Text("\u00b7 ");
      w.Text(T(ctx, "apps.valid_until"));
      w.Text(" ");
      w.Element("span", {{"class", app.ExpiryClass(clock)}}, app.ExpiresIn(ctx));
    });
  }
  if (!app.CertFile.empty()) {
    w.Element("div", {{"class", "mt-1 break-all font-mono text-xs text-slate-400"}, {"title", app.KeyFile}},
              app.CertFile);
  } else if (!app.Thumbprint.empty()) {
    w.Element("div", {{"class", "mt-1 break-all font-mono text-xs text-slate-400"}}, app.Thumbprint);
  }
  if (!app.ManagedBy.empty() && app.Managed.empty()) {
    w.Element("div", {{"class", "text-xs text-slate-400"}}, Localized(ctx, app.ManagedByMsg, app.ManagedBy));
  }
  if (!app.Source.empty()) {
    w.Element("div", {{"class", "break-all text-xs text-slate-500"}}, T(ctx, "apps.source", app.Source));
  }
  if (app.Untrusted) {
    w.Element("div", {{"class", "break-words text-xs text-warn"}},
              T(ctx, "apps.untrusted_reason", Localized(ctx, app.UntrustedMsg, app.UntrustedReason)));
    w.Element("div", {{"class", "text-xs text-slate-400"}}, T(ctx, "apps.untrusted_hint"));
  }
  if (!app.SharedWith.empty()) {
    w.Element("div", {{"class", "text-xs text-slate-400"}},
              T(ctx, "apps.shared_with", base::Join(app.SharedWith, ", ")));
  }
  if (!app.Missing.empty()) {
    w.Element("div", {{"class", "text-xs text-warn"}}, [&] {
      std::string missing = base::Join(app.Missing, ", ");
      w.Text(app.PartialName.empty() ? T(ctx, "apps.missing", app.MatchName, missing)
                                     : T(ctx, "apps.missing_shared", app.PartialName, missing));
      w.Text(" ");
      if (user.CanOperate() && !app.AddNamesURL.empty()) {
        w.Text("\u00b7 ");
        w.Element("a", {{"href", app.AddNamesURL}, {"class", "text-accent hover:underline"}}, T(ctx, "apps.add_names"));
      }
    });
  }
}

void forLine(const base::Context& ctx, html::Writer& w, const AgentApp& app) {
  w.Element("div", {{"class", "mt-1 text-xs text-slate-400"}}, T(ctx, "apps.for", app.MatchName));
}

void renewalWarning(const base::Context& ctx, html::Writer& w, const AgentApp& app) {
  if (app.RenewedBy.empty()) return;
  w.Element("div", {{"class", "mt-1 max-w-[16rem] text-xs text-warn"}}, T(ctx, "apps.renewal_warn"));
}

// The form that picks a certificate for an application none covers.
void appPickForm(const base::Context& ctx, html::Writer& w, const AgentDetail& detail, const AgentApp& app) {
  w.Element("form",
            {{"method", "get"},
             {"action", "/agents/" + detail.Agent.ID + "/deployments/new"},
             {"class", "flex flex-col items-start gap-2 sm:items-end"}},
            [&] {
              if (!app.SuggestType.empty()) {
                w.Void("input", {{"type", "hidden"}, {"name", "preset"}, {"value", app.SuggestQuery()}});
              }
              w.Element("div", {{"class", "flex items-center gap-2"}}, [&] {
                rowCertPicker(ctx, w, "", "", detail);
                if (!app.CreateURL.empty()) {
                  std::string title = T(ctx, "apps.create_instead");
                  w.Element("a",
                            {{"href", createWithPreset(app)},
                             {"class", "btn btn-ghost inline-flex h-9 w-9 items-center justify-center !p-0"},
                             {"title", title},
                             {"aria-label", title}},
                            [&] { WriteIcon(w, "plus", "h-4 w-4"); });
                }
              });
              w.Element("button", {{"type", "submit"}, {"class", "btn btn-ghost"}}, T(ctx, "apps.pick_cert"));
            });
}

// The one state or action of a row: the first case that holds.
void appAction(const base::Context& ctx, html::Writer& w, const User& user, const AgentDetail& detail,
               const AgentApp& app) {
  const bool operate = user.CanOperate();
  if (app.Deployed) {
    w.Element("a",
              {{"href", "/certificates/" + app.MatchID},
               {"class", "badge " + std::string(statusClass("active"))}},
              T(ctx, "apps.deployed"));
    w.Element("div", {{"class", "mt-1 text-xs text-slate-400"}}, app.MatchName);
    return;
  }
  if ((!app.DeployURL.empty() || !app.ChooseURL.empty()) && operate && detail.CertCount >= 2) {
    appDeployForm(ctx, w, detail, app);
    return;
  }
  if (!app.DeployURL.empty()) {
    w.Element("a", {{"href", app.DeployURL}, {"class", "btn btn-primary"}}, T(ctx, "apps.deploy"));
    forLine(ctx, w, app);
    renewalWarning(ctx, w, app);
    return;
  }
  if (!app.ChooseURL.empty()) {
    w.Element("a", {{"href", app.ChooseURL}, {"class", "btn btn-ghost"}}, T(ctx, "apps.choose"));
    forLine(ctx, w, app);
    return;
  }
  if (!app.MatchID.empty()) {
    w.Element("a", {{"href", "/certificates/" + app.MatchID}, {"class", "text-xs text-accent hover:underline"}},
              app.MatchName);
    w.Text(" ");
    return;
  }
  if ((!app.CreateURL.empty() || !app.SuggestType.empty()) && operate && detail.CertCount > 0) {
    appPickForm(ctx, w, detail, app);
    return;
  }
  if (!app.CreateURL.empty()) {
    w.Element("a", {{"href", createWithPreset(app)}, {"class", "btn btn-ghost"}}, T(ctx, "apps.create"));
    w.Text(" ");
  }
}

// The rows of one application list on the page shown: all of a short list,
// one page of a long one.
struct appPage {
  std::vector<const AgentApp*> Rows;
  std::size_t Total = 0;
  std::size_t First = 0;  // position of Rows[0] in the whole list
  std::int64_t Page = 1;
  std::int64_t Pages = 1;
};

appPage appsOnPage(const AgentDetail& detail, std::string_view fold) {
  appPage out;
  std::vector<const AgentApp*> all;
  for (const AgentApp& a : detail.Apps) {
    if (appInFold(a, fold)) all.push_back(&a);
  }
  out.Total = all.size();
  if (out.Total <= kAppsPerPage) {
    out.Rows = std::move(all);
    return out;
  }
  out.Pages = static_cast<std::int64_t>((out.Total + kAppsPerPage - 1) / kAppsPerPage);
  out.Page = std::clamp<std::int64_t>(detail.AppsPage, 1, out.Pages);
  out.First = static_cast<std::size_t>(out.Page - 1) * kAppsPerPage;
  const std::size_t last = std::min(out.Total, out.First + kAppsPerPage);
  out.Rows.assign(all.begin() + static_cast<std::ptrdiff_t>(out.First), all.begin() + static_cast<std::ptrdiff_t>(last));
  return out;
}

// The rows with a bulk action on the page shown; their boxes are written
// when there are more than one.
std::int64_t bulkOnPage(const std::vector<const appPage*>& pages) {
  std::int64_t n = 0;
  for (const appPage* p : pages) {
    for (const AgentApp* a : p->Rows) n += a->Bulk.empty() ? 0 : 1;
  }
  return n;
}

void appRowWith(const base::Context& ctx, const base::Clock& clock, html::Writer& w, const User& user,
                const AgentDetail& detail, const AgentApp& app, bool boxes);

// Where a long list stands, with links to the pages beside this one.
void appPager(const base::Context& ctx, html::Writer& w, const AgentDetail& detail, const appPage& page,
              std::string_view fold) {
  if (page.Pages <= 1) return;
  const std::string base = "/agents/" + detail.Agent.ID + "?page=";
  w.Element("div",
            {{"class", "mt-3 flex flex-wrap items-center justify-between gap-2 text-xs text-slate-400"},
             {"data-apps-pager", fold.empty() ? std::string_view("main") : fold}},
            [&] {
              w.Element("span", {{"data-apps-range", true}},
                        T(ctx, "apps.page", static_cast<std::int64_t>(page.First + 1),
                          static_cast<std::int64_t>(page.First + page.Rows.size()),
                          static_cast<std::int64_t>(page.Total)));
              w.Text(" ");
              w.Element("span", {{"class", "flex gap-4"}}, [&] {
                if (page.Page > 1) {
                  w.Element("a",
                            {{"href", base + std::to_string(page.Page - 1)},
                             {"class", "text-accent hover:underline"},
                             {"data-apps-prev", true}},
                            "\u2190 " + T(ctx, "apps.page_prev"));
                  w.Text(" ");
                }
                if (page.Page < page.Pages) {
                  w.Element("a",
                            {{"href", base + std::to_string(page.Page + 1)},
                             {"class", "text-accent hover:underline"},
                             {"data-apps-next", true}},
                            T(ctx, "apps.page_next") + " \u2192");
                }
              });
            });
}

void appList(const base::Context& ctx, const base::Clock& clock, html::Writer& w, const User& user,
             const AgentDetail& detail, const appPage& page, std::string_view cls, bool boxes) {
  w.Element("ul", {{"class", cls}}, [&] {
    for (const AgentApp* app : page.Rows) appRowWith(ctx, clock, w, user, detail, *app, boxes);
  });
}

// One folded group ("internal" or "ignored"); nothing when it holds none.
// A fold turned to another page stays open.
void appFoldOf(const base::Context& ctx, const base::Clock& clock, html::Writer& w, const AgentDetail& detail,
               std::string_view fold, const User& user, const appPage& page, bool boxes) {
  if (page.Total == 0) return;
  const std::string key = "apps.fold." + std::string(fold);
  w.Element("details",
            {{"class", "mt-4 border-t border-white/5 pt-3"}, {"data-fold", fold}, {"open", page.Page > 1}}, [&] {
              w.Element("summary", {{"class", "cursor-pointer text-sm text-slate-400"}},
                        T(ctx, key, static_cast<std::int64_t>(page.Total)));
              w.Element("p", {{"class", "mt-2 text-xs text-slate-400"}}, T(ctx, key + ".hint"));
              appList(ctx, clock, w, user, detail, page, "divide-y divide-white/5 opacity-80", boxes);
              appPager(ctx, w, detail, page, fold);
            });
}

void bulkSetupFormOf(const base::Context& ctx, html::Writer& w, const AgentDetail& detail, const User& user,
                     std::int64_t count);

}  // namespace

void removeCard(const base::Context& ctx, html::Writer& w, const User& user, const AgentRow& agent) {
  w.Element("div", {{"class", "card border border-crit/30 p-5"}, {"data-remove-card", true}}, [&] {
    w.Element("h2", {{"class", "section-title mb-3"}}, T(ctx, "agents.remove.title"));
    if (!agent.RemoveError.empty()) {
      w.Element("div", {{"class", "mb-3 rounded-lg bg-crit-bg px-3 py-2 text-xs text-crit"}},
                T(ctx, "agents.remove.failed", LocalizedStored(ctx, agent.RemoveError)));
    }
    const std::string base = "/agents/" + agent.ID;
    if (agent.RemovePending) {
      w.Element("p", {{"class", "mb-3 flex items-center gap-2 text-sm text-warn"}}, [&] {
        WriteIcon(w, "loader", "h-4 w-4 animate-spin");
        w.Text(T(ctx, "agents.remove.pending"));
      });
      w.Element("form", {{"method", "post"}, {"action", base + "/uninstall/cancel"}}, [&] {
        csrfField(w, user);
        w.Element("button", {{"type", "submit"}, {"class", "btn btn-ghost w-full"}}, T(ctx, "agents.remove.cancel"));
      });
    } else {
      w.Element("p", {{"class", "mb-3 text-sm text-slate-400"}}, T(ctx, "agents.remove.help"));
      if (agent.CanRemove) {
        w.Element("form",
                  {{"method", "post"},
                   {"action", base + "/uninstall"},
                   {"data-confirm", T(ctx, "agents.remove.confirm", agent.DisplayName())}},
                  [&] {
                    csrfField(w, user);
                    w.Element("button", {{"type", "submit"}, {"class", "btn btn-ghost w-full text-crit"}}, [&] {
                      WriteIcon(w, "trash", "h-4 w-4");
                      w.Text(T(ctx, "agents.remove.button"));
                    });
                  });
      } else {
        std::string why = T(ctx, "agents.remove.unsupported");
        w.Element("button",
                  {{"type", "button"},
                   {"disabled", true},
                   {"class", "btn btn-ghost w-full cursor-not-allowed opacity-50"},
                   {"title", why}},
                  [&] {
                    WriteIcon(w, "trash", "h-4 w-4");
                    w.Text(T(ctx, "agents.remove.button"));
                  });
        w.Element("p", {{"class", "mt-1 text-xs text-slate-400"}}, why);
      }
    }
    w.Element("form",
              {{"method", "post"},
               {"action", base + "/delete"},
               {"class", "mt-3"},
               {"data-confirm", T(ctx, "agents.remove.record_confirm")}},
              [&] {
                csrfField(w, user);
                w.Element("button",
                          {{"type", "submit"},
                           {"class", "w-full text-center text-xs text-slate-400 hover:text-crit hover:underline"}},
                          T(ctx, "agents.remove.record_only"));
              });
  });
}

void appsCard(const base::Context& ctx, const base::Clock& clock, html::Writer& w, const User& user,
              const AgentDetail& detail) {
  w.Element("div", {{"class", "card p-5"}, {"data-apps-card", true}}, [&] {
    w.Element("div", {{"class", "mb-4 flex flex-wrap items-start justify-between gap-3"}}, [&] {
      w.Element("div", [&] {
        w.Element("h2", {{"class", "section-title mb-0"}}, T(ctx, "apps.title"));
        if (!base::IsZero(detail.ScannedAt)) {
          w.Element("p", {{"class", "mt-1 text-xs text-slate-400"}, {"data-scanned", true}}, detail.ScannedIn(ctx));
        }
      });
      if (user.CanOperate()) scanControl(ctx, w, user, detail);
    });
    if (base::IsZero(detail.ScannedAt)) {
      mutedLine(w, T(ctx, detail.Agent.CanScan ? "apps.none_yet" : "apps.unsupported"));
    } else if (detail.Apps.empty()) {
      mutedLine(w, T(ctx, "apps.empty"));
    } else {
      const appPage shown = appsOnPage(detail, "");
      const appPage internal = appsOnPage(detail, "internal");
      const appPage ignored = appsOnPage(detail, "ignored");
      const std::vector<const appPage*> pages = {&shown, &internal, &ignored};
      const std::int64_t bulk = bulkOnPage(pages);
      const bool boxes = user.CanOperate() && bulk > 1;
      if (shown.Total == 0) mutedLine(w, T(ctx, "apps.only_folded"));
      w.Text(" ");
      appList(ctx, clock, w, user, detail, shown, "divide-y divide-white/5", boxes);
      appPager(ctx, w, detail, shown, "");
      appFoldOf(ctx, clock, w, detail, "internal", user, internal, boxes);
      w.Text(" ");
      appFoldOf(ctx, clock, w, detail, "ignored", user, ignored, boxes);
      w.Text(" ");
      if (boxes) bulkSetupFormOf(ctx, w, detail, user, bulk);
    }
    if (!detail.ScanErrors.empty()) {
      w.Element("details", {{"class", "mt-4 text-xs text-slate-400"}}, [&] {
        w.Element("summary", {{"class", "cursor-pointer"}},
                  T(ctx, "apps.errors", static_cast<std::int64_t>(detail.ScanErrors.size())));
        w.Element("ul", {{"class", "mt-2 space-y-1 font-mono"}}, [&] {
          for (std::size_t i = 0; i < detail.ScanErrors.size(); i++) {
            const std::string& plain = detail.ScanErrors[i];
            w.Element("li", {{"class", "break-all"}},
                      i < detail.ScanErrorsMsg.size() ? Localized(ctx, detail.ScanErrorsMsg[i], plain) : plain);
          }
        });
      });
    }
  });
}

void appFold(const base::Context& ctx, const base::Clock& clock, html::Writer& w, const AgentDetail& detail,
             std::string_view fold, const User& user) {
  const appPage page = appsOnPage(detail, fold);
  appFoldOf(ctx, clock, w, detail, fold, user, page, user.CanOperate() && detail.BulkCount() > 1);
}

void bulkSetupForm(const base::Context& ctx, html::Writer& w, const AgentDetail& detail, const User& user) {
  bulkSetupFormOf(ctx, w, detail, user, detail.BulkCount());
}

namespace {

void bulkSetupFormOf(const base::Context& ctx, html::Writer& w, const AgentDetail& detail, const User& user,
                     std::int64_t count) {
  const bool creates = detail.BulkCreates();
  w.Element("form",
            {{"id", "bulk-setup"},
             {"method", "post"},
             {"action", "/agents/" + detail.Agent.ID + "/apps/setup"},
             {"class", "mt-2 flex flex-col gap-3 border-t border-white/5 pt-4"},
             {"data-bulk-form", true}},
            [&] {
              csrfField(w, user);
              w.Text(" ");
              w.Void("input", {{"type", "hidden"}, {"name", "scan"}, {"value", detail.ScanStamp()}});
              w.Element("div", {{"class", "flex flex-wrap items-center gap-x-4 gap-y-2"}}, [&] {
                w.Element("label", {{"class", "inline-flex items-center gap-2 text-sm text-slate-300"}}, [&] {
                  w.Void("input", {{"type", "checkbox"}, {"class", "h-4 w-4"}, {"data-bulk-all", true}});
                  w.Text(" ");
                  w.Text(T(ctx, "apps.bulk.all", count));
                });
                w.Text(" ");
                if (creates) {
                  w.Element("div",
                            {{"class", "inline-flex flex-wrap items-center gap-2 text-sm text-slate-300"},
                             {"data-bulk-template", true}},
                            [&] {
                              w.Element("label", {{"for", "bulk_template"}}, T(ctx, "apps.bulk.template"));
                              w.Text(" ");
                              const auto& first = detail.FirstTemplate;
                              certPicker(ctx, w, detail,
                                         {.Name = "template",
                                          .List = "templates",
                                          .ID = first ? std::string_view(first->ID) : "",
                                          .Label = first ? std::string_view(first->Name) : "",
                                          .InputID = "bulk_template",
                                          .Box = PickerBox::Row});
                            });
                  w.Text(" ");
                }
                w.Element("button",
                          {{"type", "submit"}, {"class", "btn btn-primary sm:ml-auto"}, {"disabled", true},
                           {"data-bulk-submit", true}},
                          [&] {
                            w.Text(T(ctx, "apps.bulk.submit"));
                            w.Text(" ");
                            w.Element("span", {{"data-bulk-count", true}}, "(0)");
                          });
              });
              if (creates) w.Element("p", {{"class", "text-xs text-slate-400"}}, T(ctx, "apps.bulk.template_hint"));
            });
  w.InlineScript(kBulkSetupPageScript);
}

void appRowWith(const base::Context& ctx, const base::Clock& clock, html::Writer& w, const User& user,
                const AgentDetail& detail, const AgentApp& app, bool boxes) {
  w.Element("li", {{"class", "flex flex-col gap-3 py-3 sm:flex-row sm:items-start"}, {"data-app", app.Index}, {"data-kind", app.Kind}}, [&] {
    if (boxes) {
      w.Element("span", {{"class", "flex h-10 w-4 shrink-0 items-center"}}, [&] {
        if (app.Bulk.empty()) return;
        w.Void("input", {{"type", "checkbox"},
                         {"name", "app"},
                         {"value", std::to_string(app.Index)},
                         {"form", "bulk-setup"},
                         {"class", "h-4 w-4"},
                         {"data-bulk", app.Bulk},
                         {"aria-label", T(ctx, "apps.bulk.select", appTitle(ctx, app))}});
      });
    }
    w.Element("span", {{"class", "logo-chip h-10 w-10 shrink-0"}}, [&] {
      w.Void("img", {{"src", logoPath(app.LogoCode)}, {"alt", ""}, {"class", "h-7 w-7"}});
    });
    w.Element("div", {{"class", "min-w-0 flex-1"}}, [&] {
      w.Element("div", {{"class", "flex flex-wrap items-baseline gap-x-2"}}, [&] {
        w.Element("span", {{"class", "text-white"}}, appLabel(ctx, app));
        w.Text(" ");
        if (!app.Name.empty()) {
          w.Element("span", {{"class", "break-all text-sm text-slate-300"}}, app.Name);
          w.Text(" ");
        }
        appBadges(ctx, w, app);
      });
      appFacts(ctx, clock, w, user, app);
    });
    w.Element("div", {{"class", "shrink-0 text-left sm:text-right"}, {"data-app-action", true}}, [&] {
      appAction(ctx, w, user, detail, app);
      if (user.CanOperate() && !app.Deployed && !app.Key.empty()) appIgnoreForm(ctx, w, user, detail, app);
    });
  });
}

}  // namespace

void appRow(const base::Context& ctx, const base::Clock& clock, html::Writer& w, const User& user,
            const AgentDetail& detail, const AgentApp& app) {
  appRowWith(ctx, clock, w, user, detail, app, user.CanOperate() && detail.BulkCount() > 1);
}

std::string appTitle(const base::Context& ctx, const AgentApp& app) {
  std::string label = appLabel(ctx, app);
  if (app.Name.empty()) return label;
  return label + " " + app.Name;
}

std::string appLabel(const base::Context& ctx, const AgentApp& app) { return tOr(ctx, "apps.kind." + app.Kind, app.Label); }

std::string renewedLabel(const base::Context& ctx, std::string_view renewed_by) {
  if (renewed_by == "unknown") return T(ctx, "apps.renewed_unknown");
  return T(ctx, "apps.renewed_by", std::string(renewed_by));
}

void appIgnoreForm(const base::Context& ctx, html::Writer& w, const User& user, const AgentDetail& detail,
                   const AgentApp& app) {
  w.Element("form", {{"method", "post"}, {"action", "/agents/" + detail.Agent.ID + "/apps/ignore"}, {"class", "mt-1"}},
            [&] {
              csrfField(w, user);
              w.Text(" ");
              w.Void("input", {{"type", "hidden"}, {"name", "key"}, {"value", app.Key}});
              w.Text(" ");
              w.Void("input", {{"type", "hidden"}, {"name", "ignore"}, app.Ignored ? html::Attr("value", "0") : html::Attr("value", "1")});
              w.Text(" ");
              if (app.Ignored) {
                w.Element("button", {{"type", "submit"}, {"class", "text-xs text-slate-400 hover:text-accent hover:underline"}},
                          T(ctx, "apps.unignore"));
              } else {
                w.Element("button",
                          {{"type", "submit"},
                           {"class", "text-xs text-slate-400 hover:text-accent hover:underline"},
                           {"title", T(ctx, "apps.ignore_hint")}},
                          T(ctx, "apps.ignore"));
              }
            });
}

void appDeployForm(const base::Context& ctx, html::Writer& w, const AgentDetail& detail, const AgentApp& app) {
  w.Element("form",
            {{"method", "get"},
             {"action", "/agents/" + detail.Agent.ID + "/deployments/new"},
             {"autocomplete", "off"},
             {"class", "flex flex-col items-start gap-2 sm:items-end"}},
            [&] {
              if (!app.SuggestType.empty()) {
                w.Void("input", {{"type", "hidden"}, {"name", "preset"}, {"value", app.SuggestQuery()}});
              }
              rowCertPicker(ctx, w, app.MatchID, app.MatchName, detail);
              if (!app.DeployURL.empty()) {
                w.Element("button", {{"type", "submit"}, {"class", "btn btn-primary"}}, T(ctx, "apps.deploy"));
                w.Text(" ");
                renewalWarning(ctx, w, app);
              } else {
                w.Element("button", {{"type", "submit"}, {"class", "btn btn-ghost"}}, T(ctx, "apps.choose"));
              }
            });
}

void rowCertPicker(const base::Context& ctx, html::Writer& w, std::string_view preselect, std::string_view name,
                   const AgentDetail& detail) {
  // A certificate without a name is not a known one: nothing is chosen.
  const bool known = !preselect.empty() && !name.empty();
  certPick pick{.Name = "cert",
                .ID = known ? preselect : "",
                .Label = known ? name : "",
                .Box = PickerBox::Row,
                .Required = true};
  certPicker(ctx, w, detail, pick);
}

void certPicker(const base::Context& ctx, html::Writer& w, const AgentDetail& detail, const certPick& pick) {
  const std::string_view box = pick.Box == PickerBox::Row ? "relative w-56 max-w-full" : "relative w-full";
  w.Element("div",
            {{"class", box},
             {"data-cert-picker", true},
             {"data-cert-list", pick.List},
             {"data-cert-selected", pick.ID},
             {"data-cert-source", "/agents/" + detail.Agent.ID + "/certificates/options"},
             {"data-cert-more", T(ctx, "apps.pick_cert_more")},
             {"data-cert-none", T(ctx, "apps.pick_cert_none")}},
            [&] {
              w.Void("input", {{"type", "text"},
                               html::Attr::If(!pick.InputID.empty(), {"id", pick.InputID}),
                               html::Attr::If(!pick.TextName.empty(), {"name", pick.TextName}),
                               html::Attr::If(!pick.ErrorID.empty(), {"aria-invalid", "true"}),
                               html::Attr::If(!pick.ErrorID.empty(), {"aria-describedby", pick.ErrorID}),
                               {"class", pick.Box == PickerBox::Row ? "input h-9 w-full !py-0 text-sm" : "input"},
                               {"value", pick.Label},
                               {"placeholder", T(ctx, "apps.pick_cert_placeholder")},
                               html::Attr::If(pick.InputID.empty(), {"aria-label", T(ctx, "apps.pick_cert")}),
                               {"role", "combobox"},
                               {"aria-autocomplete", "list"},
                               {"aria-expanded", "false"},
                               {"autocomplete", "off"},
                               {"spellcheck", "false"},
                               {"required", pick.Required},
                               {"data-cert-query", true}});
              w.Void("input", {{"type", "hidden"}, {"name", pick.Name}, {"value", pick.ID}, {"data-cert-value", true}});
              w.Element("div", {{"role", "listbox"}, {"class", "combo-list hidden"}, {"data-cert-options", true}});
            });
}

void certPickerScript(html::Writer& w) { w.InlineScript(kAgentCertPickerPageScript); }

}  // namespace quorvane::web::views
