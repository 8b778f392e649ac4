// The settings dialog: its frame, the section table, the body that places
// the chosen section, the stand-alone settings page; also the directory
// section with its group results.

#include <utility>

#include "web/views/configview.h"
#include "web/views/dns_section.h"
#include "web/views/frame_internal.h"
#include "web/views/https_section.h"
#include "web/views/icons.h"
#include "web/views/layout.h"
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
                             {"class", "btn-ghost h-9 w-9 !p-0"},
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

namespace {

std::string ValueOf(const LDAPPageData& data, const std::string& key) {
  auto it = data.Values.find(key);
  return it == data.Values.end() ? "" : it->second;
}

void WriteLDAPField(const base::Context& ctx, html::Writer& w, const LDAPPageData& data, const ldapField& f) {
  std::string value = ValueOf(data, f.Key);
  auto env = data.Env.find(f.Key);
  bool locked = !data.Editable || env != data.Env.end();
  w.Element("div", {{"class", f.Wide ? "sm:col-span-2" : ""}}, [&] {
    if (f.Kind == "bool") {
      w.Element("label", {{"class", "flex items-center gap-2 text-sm"}, {"for", f.ID}}, [&] {
        w.Void("input", {{"type", "checkbox"},
                         {"id", f.ID},
                         {"name", f.Key},
                         {"value", "true"},
                         {"checked", value == "true"},
                         {"disabled", locked}});
        w.Text(T(ctx, "cfg.f." + f.Key));
      });
    } else {
      settingsLabel(w, f.ID, T(ctx, "cfg.f." + f.Key));
      if (f.Kind == "select") {
        w.Element("select", {{"id", f.ID}, {"name", f.Key}, {"class", "input"}, {"disabled", locked}}, [&] {
          for (const auto& option : f.Options) {
            w.Element("option", {{"value", option}, {"selected", option == value}},
                      T(ctx, "cfg.o." + f.Key + "." + option));
          }
        });
      } else if (f.Kind == "secret") {
        w.Void("input", {{"id", f.ID},
                         {"name", f.Key},
                         {"type", "password"},
                         {"autocomplete", "new-password"},
                         {"class", "input"},
                         {"placeholder", data.BindPasswordSet ? "••••••••" : ""},
                         {"disabled", locked}});
        if (data.BindPasswordSet && !locked) {
          w.Element("label", {{"class", "mt-1 flex items-center gap-2 text-xs text-slate-400"}}, [&] {
            w.Void("input", {{"type", "checkbox"}, {"name", "clear:" + f.Key}, {"value", "1"}});
            w.Text(T(ctx, "common.remove"));
          });
          w.Element("p", {{"class", "mt-1 text-xs text-slate-400"}, {"data-password-again", ""}},
                    T(ctx, "ldap.bind_password_again"));
        }
      } else {
        w.Void("input", {{"id", f.ID}, {"name", f.Key}, {"type", "text"}, {"value", value}, {"class", "input"},
                         {"disabled", locked}});
      }
    }
    if (env != data.Env.end()) {
      w.Element("p", {{"class", "mt-1 text-xs text-warn"}, {"data-env", env->second}}, env->second);
    }
  });
}

void WriteOutcome(html::Writer& w, std::string_view id, const LDAPOutcome& outcome) {
  w.Element("div",
            {{"id", id},
             {"role", "status"},
             {"class", outcome.OK ? "rounded-lg border border-ok/40 px-4 py-3 text-sm text-ok"
                                  : "rounded-lg border border-crit/40 px-4 py-3 text-sm text-crit"},
             {"data-ok", outcome.OK ? "true" : "false"}},
            [&] {
              w.Element("p", {}, outcome.Message);
              if (!outcome.DN.empty()) w.Element("p", {{"class", "font-mono text-xs"}}, outcome.DN);
              for (const auto& g : outcome.Groups) w.Element("p", {{"class", "font-mono text-xs"}}, g);
              if (!outcome.Via.empty()) w.Element("p", {{"class", "font-mono text-xs"}, {"data-via", ""}}, outcome.Via);
            });
}

html::Component ldapSection(const base::Context& ctx, User user, LDAPPageData data) {
  return [ctx, user = std::move(user), data = std::move(data)](html::Writer& w) {
    w.Element("section", {{"class", "space-y-4"}, {"data-ldap-active", data.Active ? "true" : "false"}}, [&] {
      w.Element("h3", {{"class", "text-lg font-semibold text-white"}}, [&] {
        w.Text(T(ctx, "ldap.title"));
        w.Text(" ");
        w.Element("span", {{"class", data.Active ? "badge badge-ok" : "badge"}, {"id", "ldap-state"}},
                  T(ctx, data.Active ? "ldap.active" : "ldap.off"));
      });
      if (!data.Error.empty()) {
        w.Element("div", {{"role", "alert"}, {"class", "rounded-lg border border-crit/40 bg-crit-bg px-4 py-3 text-sm text-crit"}},
                  data.Error);
      }
      if (!data.Flash.empty()) {
        w.Element("div", {{"class", "rounded-lg border border-accent bg-accent/10 px-4 py-3 text-sm text-slate-200"}},
                  data.Flash);
      }
      if (!data.Editable) w.Element("p", {{"class", "text-sm text-warn"}}, T(ctx, "ldap.readonly"));
      w.Element("form", {{"id", "ldap-form"}, {"method", "post"}, {"action", "/settings/ldap"}, {"class", "space-y-4"}}, [&] {
        settingsHidden(w, "csrf_token", user.CSRF);
        w.Element("h4", {{"class", "font-semibold"}}, T(ctx, "ldap.connection"));
        w.Element("div", {{"class", "grid gap-4 sm:grid-cols-2"}}, [&] {
          for (const auto& f : ldapConnectionFields()) WriteLDAPField(ctx, w, data, f);
        });
        w.Element("h4", {{"class", "font-semibold"}}, T(ctx, "ldap.access"));
        w.Element("div", {{"class", "grid gap-4 sm:grid-cols-2"}}, [&] {
          for (const auto& f : ldapRoleFields()) WriteLDAPField(ctx, w, data, f);
        });
        w.Element("div", {{"class", "space-y-2"}}, [&] {
          settingsLabel(w, "ldap-q", T(ctx, "ldap.picker"));
          w.Void("input", {{"id", "ldap-q"},
                           {"name", "q"},
                           {"type", "search"},
                           {"class", "input"},
                           {"placeholder", T(ctx, "ldap.search")},
                           {"hx-post", "/settings/ldap/groups"},
                           {"hx-include", "#ldap-form"},
                           {"hx-target", "#ldap-groups"},
                           {"hx-trigger", "keyup changed delay:400ms, search, focus once"}});
          w.Element("div", {{"id", "ldap-groups"}, {"class", "space-y-1"}});
        });
        if (data.Editable) {
          w.Element("div", {{"class", "flex flex-wrap items-center gap-3"}}, [&] {
            w.Element("button", {{"type", "submit"}, {"class", "btn-primary"}, {"id", "ldap-save"}}, T(ctx, "settings.save"));
            w.Element("button", {{"type", "submit"}, {"formaction", "/settings/ldap/test"}, {"class", "btn-ghost"}, {"id", "ldap-test"}},
                      T(ctx, "ldap.test"));
          });
        }
        if (data.Test) WriteOutcome(w, "ldap-test-result", *data.Test);
        w.Element("h4", {{"class", "font-semibold"}}, T(ctx, "ldap.check"));
        w.Element("div", {{"class", "grid gap-4 sm:grid-cols-2"}}, [&] {
          w.Element("div", [&] {
            settingsLabel(w, "ldap-check-user", T(ctx, "ldap.check_user"));
            w.Void("input", {{"id", "ldap-check-user"}, {"name", "check_user"}, {"type", "text"}, {"value", data.CheckUser},
                             {"class", "input"}, {"autocomplete", "off"}});
          });
          w.Element("div", [&] {
            settingsLabel(w, "ldap-check-password", T(ctx, "ldap.check_password"));
            w.Void("input", {{"id", "ldap-check-password"}, {"name", "check_password"}, {"type", "password"},
                             {"class", "input"}, {"autocomplete", "off"}});
          });
        });
        if (data.Editable) {
          w.Element("button", {{"type", "submit"}, {"formaction", "/settings/ldap/check"}, {"class", "btn-ghost"}, {"id", "ldap-check"}},
                    T(ctx, "ldap.check_go"));
        }
        if (data.Check) WriteOutcome(w, "ldap-check-result", *data.Check);
      });
    });
  };
}

}  // namespace

void settingsHidden(html::Writer& w, std::string_view name, std::string_view value) {
  w.Void("input", {{"type", "hidden"}, {"name", name}, {"value", value}});
}

void settingsLabel(html::Writer& w, std::string_view for_id, std::string_view text) {
  w.Element("label", {{"class", "label"}, {"for", for_id}}, text);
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
        if (!data.Error.empty()) {
          w.Element("div", {{"class", "rounded-lg border border-crit/40 bg-crit-bg px-4 py-3 text-sm text-crit"}, {"role", "alert"}},
                    data.Error);
        }
        if (!data.Flash.empty()) {
          w.Element("div", {{"class", "rounded-lg border border-accent bg-accent/10 px-4 py-3 text-sm text-slate-200"}},
                    data.Flash);
        }
        if (data.Section == "dns") {
          dnsSection(ctx, user, data.DNS)(w);
        } else if (data.Section == "https") {
          httpsSection(ctx, user, data.HTTPS)(w);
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
        w.Element("button", {{"type", "submit"}, {"form", form}, {"class", "btn-primary"}}, T(ctx, "settings.save"));
      } else {
        w.Element("button", {{"type", "button"}, {"class", "btn-ghost"}, {"data-settings-close", ""}}, T(ctx, "settings.close"));
      }
    });
  };
}

html::Component SettingsPage(const base::Context& ctx, User user, SettingsData data) {
  html::Component body = SettingsBody(ctx, user, std::move(data));
  return layoutShell(ctx, "Settings", std::move(body), std::move(user), nullptr);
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
                     {"class", "btn-ghost !px-2 !py-1 text-xs"},
                     {"data-dn", hit.DN},
                     {"onclick", "document.getElementById('ldap-admin').value=this.dataset.dn"}},
                    T(ctx, "ldap.use_admin"));
          w.Text(" ");
          w.Element("button",
                    {{"type", "button"},
                     {"class", "btn-ghost !px-2 !py-1 text-xs"},
                     {"data-dn", hit.DN},
                     {"onclick", "document.getElementById('ldap-viewer').value=this.dataset.dn"}},
                    T(ctx, "ldap.use_viewer"));
        });
      });
    }
  };
}

}  // namespace quorvane::web::views
