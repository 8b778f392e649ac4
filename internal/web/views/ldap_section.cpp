// The settings section "ldap": the connection to the directory with its
// test, the access rules with the group and OU picker, and the trial
// sign-in. The form has no save button: the dialog's footer submits it.

#include <utility>

#include "web/views/configview.h"
#include "web/views/icons.h"
#include "web/views/ldap_section.h"
#include "web/views/settings_internal.h"
#include "web/views/text.h"

namespace quorvane::web::views {

namespace {

std::string EntryOf(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? "" : it->second;
}

void WriteHead(const base::Context& ctx, html::Writer& w, const LDAPPageData& data) {
  w.Element("div", {{"class", "set-section"}}, [&] {
    // On the heading's baseline: the subtitle's bottom margin would lift it off centre.
    w.Element("div", {{"class", "flex flex-wrap items-baseline gap-2"}}, [&] {
      w.Element("h3", {{"class", "set-subtitle"}}, T(ctx, "ldap.title"));
      w.Element("span", {{"class", data.Active ? "badge bg-ok-bg text-ok" : "badge bg-white/5 text-slate-400"}},
                T(ctx, data.Active ? "ldap.active" : "ldap.off"));
    });
    w.Element("p", {{"class", "text-sm text-slate-400"}}, T(ctx, "ldap.subtitle"));
    settingsNotices(w, data.Error, data.Flash);
  });
}

// A part of the form: heading, hint, then body.
template <class F>
void WritePart(const base::Context& ctx, html::Writer& w, std::string_view title, std::string_view hint, F&& body) {
  w.Element("section", {{"class", "set-section set-divider"}}, [&] {
    w.Element("h3", {{"class", "set-subtitle"}}, T(ctx, title));
    w.Element("p", {{"class", "text-sm text-slate-400"}}, T(ctx, hint));
    body();
  });
}

void WriteSubmit(html::Writer& w, std::string_view action, std::string_view icon, std::string_view text,
                 std::string_view extra_class) {
  std::string cls = "btn btn-ghost";
  if (!extra_class.empty()) cls.append(" ").append(extra_class);
  w.Element("button", {{"type", "submit"}, {"formaction", action}, {"class", cls}}, [&] {
    WriteIcon(w, icon, "h-4 w-4");
    w.Element("span", {}, text);
  });
}

void WriteCheckOutcome(const base::Context& ctx, html::Writer& w, const LDAPOutcome& check) {
  w.Element("div", {{"class", "mt-3 space-y-2"}}, [&] {
    LDAPTestResult(check.OK, check.Message)(w);
    if (check.DN.empty()) return;
    w.Element("dl", {{"class", "grid grid-cols-[auto_minmax(0,1fr)] gap-x-6 gap-y-1 text-sm"}}, [&] {
      w.Element("dt", {{"class", "text-slate-400"}}, "DN");
      w.Element("dd", {{"class", "break-all font-mono text-xs"}}, check.DN);
      w.Element("dt", {{"class", "text-slate-400"}}, T(ctx, "ldap.check_via"));
      if (check.Via.empty()) {
        w.Element("dd", {}, T(ctx, "ldap.check_default"));
      } else {
        w.Element("dd", {{"class", "break-all font-mono text-xs"}}, check.Via);
      }
      w.Element("dt", {{"class", "text-slate-400"}}, T(ctx, "ldap.check_groups"));
      w.Element("dd", [&] {
        if (check.Groups.empty()) {
          w.Element("span", {{"class", "text-slate-400"}}, "\u2014");
          return;
        }
        for (const auto& g : check.Groups) w.Element("div", {{"class", "break-all font-mono text-xs"}}, g);
      });
    });
  });
}

void WriteForm(const base::Context& ctx, html::Writer& w, const User& user, const LDAPPageData& data) {
  w.Element("form",
            {{"id", "ldap-form"}, {"method", "post"}, {"action", "/settings/ldap"}, {"autocomplete", "off"},
             {"class", "flex flex-col"}},
            [&] {
              settingsHidden(w, "csrf_token", user.CSRF);
              WritePart(ctx, w, "ldap.connection", "ldap.connection_hint", [&] {
                w.Element("div", {{"class", "grid gap-4 sm:grid-cols-2"}}, [&] {
                  for (const auto& f : ldapConnectionFields()) ldapInput(ctx, f, data)(w);
                });
                w.Element("div", {{"class", "mt-3 flex flex-wrap items-center gap-3"}}, [&] {
                  WriteSubmit(w, "/settings/ldap/test", "plug", T(ctx, "ldap.test"), "");
                  if (data.Test) LDAPTestResult(data.Test->OK, data.Test->Message)(w);
                });
              });
              WritePart(ctx, w, "ldap.access", "ldap.access_hint", [&] {
                w.Element("div", {{"class", "grid gap-4 sm:grid-cols-2"}}, [&] {
                  for (const auto& f : ldapAccessFields()) ldapInput(ctx, f, data)(w);
                });
                w.Element("div", {{"class", "mt-3"}}, [&] {
                  settingsLabel(w, "ldap-q", T(ctx, "ldap.picker"));
                  w.Void("input", {{"class", "input"},
                                   {"id", "ldap-q"},
                                   {"type", "search"},
                                   {"name", "q"},
                                   {"placeholder", T(ctx, "ldap.search")},
                                   {"hx-post", "/settings/ldap/groups"},
                                   {"hx-include", "#ldap-form"},
                                   {"hx-target", "#ldap-groups"},
                                   {"hx-trigger", "keyup changed delay:400ms, search, focus once"}});
                  w.Element("p", {{"class", "mt-1 text-xs text-slate-400"}}, T(ctx, "ldap.picker_hint"));
                  w.Element("div", {{"id", "ldap-groups"}, {"class", "mt-2 max-h-64 space-y-1 overflow-y-auto"}});
                });
              });
              WritePart(ctx, w, "ldap.check", "ldap.check_hint", [&] {
                w.Element("div", {{"class", "grid gap-4 sm:grid-cols-3"}}, [&] {
                  w.Element("div", {{"class", "min-w-0"}}, [&] {
                    settingsLabel(w, "ldap-cuser", T(ctx, "ldap.check_user"));
                    w.Void("input", {{"class", "input"},
                                     {"id", "ldap-cuser"},
                                     {"name", "check_user"},
                                     {"value", data.CheckUser},
                                     {"autocomplete", "off"},
                                     {"spellcheck", "false"}});
                  });
                  w.Element("div", {{"class", "min-w-0"}}, [&] {
                    settingsLabel(w, "ldap-cpw", T(ctx, "ldap.check_password"));
                    w.Void("input", {{"class", "input"},
                                     {"id", "ldap-cpw"},
                                     {"type", "password"},
                                     {"name", "check_password"},
                                     {"autocomplete", "new-password"}});
                  });
                  WriteSubmit(w, "/settings/ldap/check", "user", T(ctx, "ldap.check_go"), "self-end");
                });
                if (data.Check) WriteCheckOutcome(ctx, w, *data.Check);
              });
            });
}

}  // namespace

html::Component LDAPTestResult(bool ok, std::string message) {
  return [ok, message = std::move(message)](html::Writer& w) {
    w.Element("span",
              {{"class", ok ? "inline-flex items-center gap-1.5 rounded-md bg-ok-bg px-2 py-1 text-sm text-ok"
                            : "inline-flex items-center gap-1.5 rounded-md bg-crit-bg px-2 py-1 text-sm text-crit"}},
              [&] {
                WriteIcon(w, ok ? "check" : "x", "h-4 w-4 shrink-0");
                w.Element("span", {}, message);
              });
  };
}

html::Component ldapInput(const base::Context& ctx, ldapField field, LDAPPageData data) {
  return [ctx, f = std::move(field), data = std::move(data)](html::Writer& w) {
    std::string value = EntryOf(data.Values, f.Key);
    std::string env = EntryOf(data.Env, f.Key);
    bool fixed = !env.empty();
    std::string label = T(ctx, "cfg.f." + f.Key);
    w.Element("div", {{"class", f.Wide ? "min-w-0 sm:col-span-2" : "min-w-0"}}, [&] {
      if (f.Kind == "bool") {
        w.Element("label", {{"class", "flex items-center gap-2 text-sm text-slate-200"}}, [&] {
          w.Void("input", {{"type", "checkbox"},
                           {"name", f.Key},
                           {"value", "true"},
                           {"class", "h-4 w-4 rounded accent-accent"},
                           {"checked", value == "true"},
                           {"disabled", fixed}});
          w.Element("span", {}, label);
        });
      } else {
        w.Element("label", {{"class", "label flex flex-wrap items-center gap-2"}, {"for", f.ID}}, [&] {
          w.Element("span", {}, label);
          if (fixed) {
            w.Element("span",
                      {{"class", "rounded-full bg-info-bg px-2 py-0.5 font-mono text-xs text-info"},
                       {"title", T(ctx, "cfg.env_hint", env)}},
                      env);
          }
        });
        if (f.Kind == "secret") {
          w.Void("input", {{"class", "input"},
                           {"type", "password"},
                           {"id", f.ID},
                           {"name", f.Key},
                           {"autocomplete", "new-password"},
                           {"placeholder", secretPlaceholder(ctx, data.BindPasswordSet)},
                           {"disabled", fixed}});
        } else if (f.Kind == "select") {
          w.Element("select", {{"class", "input"}, {"id", f.ID}, {"name", f.Key}, {"disabled", fixed}}, [&] {
            for (const auto& option : f.Options) {
              w.Element("option", {{"value", option}, {"selected", option == value}}, optionLabel(ctx, f.Key, option));
            }
          });
        } else {
          w.Void("input", {{"class", "input"},
                           {"id", f.ID},
                           {"name", f.Key},
                           {"value", value},
                           {"placeholder", tOr(ctx, "cfg.p." + f.Key, "")},
                           {"spellcheck", "false"},
                           {"disabled", fixed}});
        }
      }
      if (std::string hint = tOr(ctx, "cfg.h." + f.Key, ""); !hint.empty()) {
        w.Element("p", {{"class", "mt-1 text-xs text-slate-400"}}, hint);
      }
    });
  };
}

html::Component ldapSection(const base::Context& ctx, User user, LDAPPageData data) {
  return [ctx, user = std::move(user), data = std::move(data)](html::Writer& w) {
    WriteHead(ctx, w, data);
    if (!data.Editable) {
      w.Element("p", {{"class", "text-sm text-slate-400"}}, T(ctx, "ldap.readonly"));
      return;
    }
    WriteForm(ctx, w, user, data);
  };
}

}  // namespace quorvane::web::views
