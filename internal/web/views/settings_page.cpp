// The settings dialog: its frame, the section table, the body that places
// the chosen section, the stand-alone settings page; also the directory
// group results.

#include <utility>

#include "web/views/configview.h"
#include "web/views/dns_section.h"
#include "web/views/frame_internal.h"
#include "web/views/https_section.h"
#include "web/views/icons.h"
#include "web/views/layout.h"
#include "web/views/localca.h"
#include "web/views/ldap_section.h"
#include "web/views/settings.h"
#include "web/views/settings_internal.h"
#include "web/views/text.h"
#include "web/views/update.h"

namespace quorvane::web::views {

html::Component settingsDialog(const base::Context& ctx, html::Component body) {
  return [ctx, body = std::move(body)](html::Writer& w) {
    bool standalone = static_cast<bool>(body);
    // The dialog's own links and forms load into its body and leave the address alone.
    w.Element("dialog",
              {{"id", "settings-dialog"},
               {"class", "set-dlg"},
               {"aria-labelledby", "set-title"},
               {"hx-target", "#set-body"},
               {"hx-push-url", "false"},
               html::Attr::If(standalone, {"data-standalone", ""})},
              [&] {
                w.Element("div", {{"class", "set-head"}}, [&] {
                  w.Element("h2", {{"id", "set-title"}, {"class", "set-title"}}, [&] {
                    WriteIcon(w, "settings", "h-[18px] w-[18px]");
                    w.Element("span", {}, T(ctx, "settings.title"));
                  });
                  std::string close = T(ctx, "settings.close");
                  w.Element("button",
                            {{"type", "button"},
                             {"class", "btn btn-ghost h-9 w-9 !p-0"},
                             {"data-settings-close", ""},
                             {"title", close},
                             {"aria-label", close}},
                            [&] { WriteIcon(w, "x", "h-4 w-4"); });
                });
                w.Element("div", {{"id", "set-body"}, {"class", "set-body"}}, [&] {
                  if (standalone) {
                    body(w);
                  } else {
                    w.Element("div", {{"class", "set-layout"}});
                  }
                });
              });
  };
}

}  // namespace quorvane::web::views

namespace quorvane::web::views {

void settingsHidden(html::Writer& w, std::string_view name, std::string_view value) {
  w.Void("input", {{"type", "hidden"}, {"name", name}, {"value", value}});
}

void settingsLabel(html::Writer& w, std::string_view for_id, std::string_view text) {
  w.Element("label", {{"class", "label"}, {"for", for_id}}, text);
}

void settingsNotices(html::Writer& w, std::string_view error, std::string_view flash) {
  if (!error.empty()) {
    w.Element("div", {{"class", "rounded-lg border border-crit/40 bg-crit-bg px-4 py-3 text-sm text-crit"}, {"role", "alert"}},
              error);
  }
  if (!flash.empty()) {
    w.Element("div", {{"class", "rounded-lg border border-accent bg-accent/10 px-4 py-3 text-sm text-slate-200"}}, flash);
  }
}

std::vector<SettingsSection> SettingsSections(bool has_config) {
  std::vector<SettingsSection> out;
  for (const auto& s : kSettingsSections) {
    if (!s.Config || has_config || s.ID == "update") out.push_back(s);
  }
  return out;
}

std::string settingsFormID(const SettingsData& data) {
  if (data.Section == "ldap" && data.LDAP && data.LDAP->Editable) return "ldap-form";
  if (data.Section == "dns" && data.DNS.Available) return "dns-form";
  if (data.Section == "crl" && data.CRL.Available) return "crl-form";
  for (const auto& s : kSettingsSections) {
    if (s.ID != data.Section || !s.Config || !data.Config) continue;
    for (const auto& g : data.Config->Groups) {
      if (g.ID == data.Section) return "cfg-form";
    }
  }
  return "";
}

html::Component SettingsBody(const base::Context& ctx, User user, SettingsData data) {
  return [ctx, user = std::move(user), data = std::move(data)](html::Writer& w) {
    w.Element("div", {{"class", "set-layout"}}, [&] {
      w.Element("nav", {{"class", "set-nav"}, {"aria-label", T(ctx, "settings.title")}}, [&] {
        for (const auto& s : SettingsSections(data.HasConfig)) {
          bool active = s.ID == data.Section;
          w.Element("a",
                    {{"href", "/settings?s=" + std::string(s.ID)},
                     {"class", active ? "set-tab set-tab-active" : "set-tab"},
                     {"aria-current", ariaCurrent(active)}},
                    T(ctx, s.Label));
        }
      });
      w.Element("div", {{"class", "set-panel"}}, [&] {
        settingsNotices(w, data.Error, data.Flash);
        if (data.Section == "dns") {
          dnsSection(ctx, user, data.DNS)(w);
        } else if (data.Section == "https") {
          httpsSection(ctx, user, data.HTTPS)(w);
        } else if (data.Section == "crl") {
          crlSection(ctx, user, data.CRL)(w);
        } else if (data.Section == "account") {
          accountSection(ctx, user, data)(w);
        } else if (data.Section == "ldap" && data.LDAP) {
          ldapSection(ctx, user, *data.LDAP)(w);
        } else if (data.Section == "update") {
          w.Element("div", {{"class", "ul-grid"}}, [&] { UpdateCard(ctx, user, data.Update)(w); });
          if (data.Config) configSection(ctx, data.Section, user, *data.Config)(w);
        } else if (data.Config) {
          configSection(ctx, data.Section, user, *data.Config)(w);
        }
      });
    });
    w.Element("div", {{"class", "set-foot"}}, [&] {
      if (std::string form = settingsFormID(data); !form.empty()) {
        w.Element("button", {{"type", "submit"}, {"form", form}, {"class", "btn btn-primary"}}, T(ctx, "settings.save"));
      } else {
        w.Element("button", {{"type", "button"}, {"class", "btn btn-ghost"}, {"data-settings-close", ""}}, T(ctx, "settings.close"));
      }
    });
  };
}

html::Component SettingsPage(const base::Context& ctx, User user, SettingsData data) {
  html::Component body = SettingsBody(ctx, user, std::move(data));
  return layoutShell(ctx, NavSection::None, "Settings", std::move(body), std::move(user), nullptr);
}

html::Component LDAPGroupResults(const base::Context& ctx, std::string error, std::vector<LDAPGroupResult> hits) {
  return [ctx, error = std::move(error), hits = std::move(hits)](html::Writer& w) {
    if (!error.empty()) {
      w.Element("p", {{"class", "text-crit"}}, error);
      return;
    }
    if (hits.empty()) {
      w.Element("p", {{"class", "text-slate-500"}}, T(ctx, "ldap.no_groups"));
      return;
    }
    for (const auto& hit : hits) {
      w.Element("div", {{"class", "flex items-center justify-between gap-2 rounded border border-white/5 px-2 py-1.5"}}, [&] {
        w.Element("div", {{"class", "min-w-0"}}, [&] {
          w.Element("div", {{"class", "flex items-center gap-1.5 text-slate-100"}}, [&] {
            if (hit.OU) {
              WriteIcon(w, "folder", "h-3.5 w-3.5 shrink-0 text-slate-400");
              w.Text(" ");
              w.Element("span", {{"class", "badge bg-white/5 text-slate-400"}}, "OU");
              w.Text(" ");
            } else {
              WriteIcon(w, "users", "h-3.5 w-3.5 shrink-0 text-slate-400");
            }
            w.Element("span", {{"class", "truncate"}}, hit.Name);
          });
          w.Element("div", {{"class", "break-all font-mono text-xs text-slate-400"}}, hit.DN);
        });
        w.Element("div", {{"class", "flex shrink-0 gap-1"}}, [&] {
          w.Element("button",
                    {{"type", "button"},
                     {"class", "btn btn-ghost !px-2 !py-1 text-xs"},
                     {"data-dn", hit.DN},
                     {"onclick", "document.getElementById('ldap-admin').value=this.dataset.dn"}},
                    T(ctx, "ldap.use_admin"));
          w.Text(" ");
          w.Element("button",
                    {{"type", "button"},
                     {"class", "btn btn-ghost !px-2 !py-1 text-xs"},
                     {"data-dn", hit.DN},
                     {"onclick", "document.getElementById('ldap-viewer').value=this.dataset.dn"}},
                    T(ctx, "ldap.use_viewer"));
        });
      });
    }
  };
}

}  // namespace quorvane::web::views
