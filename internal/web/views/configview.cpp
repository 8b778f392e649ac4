// The configuration editor's section and its field controls, with the small
// helpers that other settings sections share.

#include "web/views/configview.h"

#include <utility>

#include "base/hostport.h"
#include "web/views/icons.h"
#include "web/views/settings_internal.h"
#include "web/views/text.h"

namespace quorvane::web::views {

namespace {

constexpr std::string_view kReachLocal = "127.0.0.1";
constexpr std::string_view kReachAll = "0.0.0.0";

void WriteRestartNotice(const base::Context& ctx, html::Writer& w, const User& user, bool can_restart) {
  w.Element("div",
            {{"class", "flex flex-wrap items-center justify-between gap-3 rounded-lg border border-warn/30 bg-warn-bg "
                       "px-4 py-3 text-sm text-warn"}},
            [&] {
              w.Element("span", {}, T(ctx, can_restart ? "cfg.pending_service" : "cfg.pending_manual"));
              if (!can_restart) return;
              // A whole-page navigation: the answer is the page that waits for the restarted server.
              w.Element("form",
                        {{"method", "post"},
                         {"action", "/settings/config/restart"},
                         {"hx-boost", "false"},
                         {"data-confirm", T(ctx, "cfg.restart_confirm")}},
                        [&] {
                          settingsHidden(w, "csrf_token", user.CSRF);
                          w.Element("button", {{"type", "submit"}, {"class", "btn btn-primary"}}, [&] {
                            WriteIcon(w, "power", "h-4 w-4");
                            w.Element("span", {}, T(ctx, "cfg.restart"));
                          });
                        });
            });
}

void WriteProxyTest(const base::Context& ctx, html::Writer& w, const std::optional<ProxyTestResult>& result) {
  w.Element("div", {{"class", "mt-4 flex flex-wrap items-center gap-3"}}, [&] {
    w.Element("button", {{"type", "submit"}, {"class", "btn btn-ghost"}, {"formaction", "/settings/config/test-proxy"}}, [&] {
      WriteIcon(w, "globe", "h-4 w-4");
      w.Element("span", {}, T(ctx, "cfg.proxy_test"));
    });
    if (!result) return;
    if (result->OK) {
      w.Element("span", {{"class", "inline-flex items-center gap-1.5 text-sm text-ok"}}, [&] {
        WriteIcon(w, "check", "h-4 w-4");
        w.Element("span", {}, result->Detail);
      });
    } else {
      w.Element("span", {{"class", "text-sm text-crit"}}, result->Detail);
    }
  });
  if (result && !result->Hint.empty()) w.Element("p", {{"class", "mt-2 text-sm text-slate-400"}}, result->Hint);
}

void WriteGroupForm(const base::Context& ctx, html::Writer& w, const User& user, const ConfigGroup& group,
                    const ConfigPageData& data) {
  bool update = group.ID == "update";
  w.Element("form",
            {{"id", "cfg-form"},
             {"method", "post"},
             {"action", "/settings/config"},
             {"autocomplete", "off"},
             // Beneath the update card the form is a further block of the section.
             {"class", update ? "set-section set-divider" : "set-section"}},
            [&] {
              settingsHidden(w, "csrf_token", user.CSRF);
              settingsHidden(w, "s", group.ID);
              if (update) {
                w.Element("h3", {{"class", "ul-title"}}, [&] {
                  WriteIcon(w, "settings", "");
                  w.Element("span", {}, T(ctx, "update.settings"));
                });
              }
              w.Element("p", {{"class", "mb-4 text-sm text-slate-400"}}, T(ctx, "cfg.i." + group.ID));
              w.Element("div", {{"class", update ? "grid gap-4 sm:grid-cols-2 lg:grid-cols-3" : "grid gap-4 sm:grid-cols-2"}},
                        [&] {
                          for (const auto& field : group.Fields) configField(ctx, field)(w);
                        });
              if (group.ID == "auth") {
                w.Element("p", {{"class", "mt-4 text-sm text-slate-400"}}, [&] {
                  w.Text(T(ctx, "cfg.admin_password"));
                  w.Text(" ");
                  w.Element("a", {{"href", "/settings?s=account"}, {"class", "text-accent hover:underline"}},
                            T(ctx, "settings.change_password"));
                });
              }
              if (group.ID == "proxy") WriteProxyTest(ctx, w, data.ProxyTest);
            });
}

void WriteControl(const base::Context& ctx, html::Writer& w, const ConfigField& f) {
  std::string id = "cfg-" + f.Key;
  bool fixed = !f.Env.empty();
  if (f.Kind == "listen") {
    ListenParts listen = listenOf(f.Value);
    w.Element("div", {{"class", "flex max-w-md gap-2"}}, [&] {
      w.Void("input", {{"class", "input !w-24 shrink-0"},
                       {"id", id},
                       {"name", f.Key + ":port"},
                       {"value", listen.Port},
                       {"inputmode", "numeric"},
                       {"disabled", fixed},
                       {"placeholder", "443"},
                       {"spellcheck", "false"}});
      w.Element("select",
                {{"class", "input min-w-0 flex-1"}, {"name", f.Key + ":host"}, {"aria-label", T(ctx, "cfg.reach")},
                 {"disabled", fixed}},
                [&] {
                  for (const auto& choice : listen.Choices) {
                    w.Element("option", {{"value", choice}, {"selected", choice == listen.Host}}, reachLabel(ctx, choice));
                  }
                });
    });
  } else if (f.Kind == "secret") {
    // No value attribute: a stored secret never travels back to the browser.
    w.Void("input", {{"class", "input"},
                     {"type", "password"},
                     {"id", id},
                     {"name", f.Key},
                     {"autocomplete", "new-password"},
                     {"disabled", fixed},
                     {"placeholder", secretPlaceholder(ctx, f.SecretSet)}});
    if (f.SecretSet && !fixed) {
      w.Element("label", {{"class", "mt-1 flex items-center gap-2 text-xs text-slate-400"}}, [&] {
        w.Void("input", {{"type", "checkbox"}, {"name", "clear:" + f.Key}, {"value", "1"}});
        w.Element("span", {}, T(ctx, "cfg.secret_clear"));
      });
    }
  } else if (f.Kind == "select") {
    w.Element("select", {{"class", "input"}, {"id", id}, {"name", f.Key}, {"disabled", fixed}}, [&] {
      for (const auto& option : f.Options) {
        w.Element("option", {{"value", option}, {"selected", option == f.Value}}, optionLabel(ctx, f.Key, option));
      }
    });
  } else {
    w.Void("input", {{"class", "input"},
                     {"id", id},
                     {"name", f.Key},
                     {"value", f.Value},
                     {"disabled", fixed},
                     {"placeholder", tOr(ctx, "cfg.p." + f.Key, "")},
                     {"spellcheck", "false"}});
  }
}

}  // namespace

std::string optionLabel(const base::Context& ctx, std::string_view key, std::string_view value) {
  std::string label_key = "cfg.o.";
  label_key.append(key).append(".").append(value);
  return tOr(ctx, label_key, value);
}

std::string secretPlaceholder(const base::Context& ctx, bool set) {
  return T(ctx, set ? "cfg.secret_keep" : "cfg.secret_none");
}

ListenParts listenOf(std::string_view addr) {
  ListenParts out{.Host = std::string(kReachLocal)};
  if (auto split = base::SplitHostPort(addr); split) {
    out.Host = split->Host.empty() ? std::string(kReachAll) : std::move(split->Host);
    out.Port = std::move(split->Port);
  }
  out.Choices = {std::string(kReachLocal), std::string(kReachAll)};
  if (out.Host != kReachLocal && out.Host != kReachAll) out.Choices.push_back(out.Host);
  return out;
}

std::string reachLabel(const base::Context& ctx, std::string_view host) {
  if (host == kReachAll) return T(ctx, "cfg.reach.all");
  if (host == kReachLocal) return T(ctx, "cfg.reach.local");
  return T(ctx, "cfg.reach.only", host);
}

html::Component configBadges(const base::Context& ctx, ConfigField field) {
  return [ctx, f = std::move(field)](html::Writer& w) {
    if (!f.Env.empty()) {
      w.Element("span",
                {{"class", "rounded-full bg-info-bg px-2 py-0.5 font-mono text-xs text-info"},
                 {"title", T(ctx, "cfg.env_hint", f.Env)}},
                f.Env);
      w.Text(" ");
    }
    if (f.Pending) {
      w.Element("span", {{"class", "rounded-full bg-warn-bg px-2 py-0.5 text-xs text-warn"}}, T(ctx, "cfg.pending_one"));
    }
  };
}

html::Component configField(const base::Context& ctx, ConfigField field) {
  return [ctx, f = std::move(field)](html::Writer& w) {
    std::string label = T(ctx, "cfg.f." + f.Key);
    w.Element("div", {{"class", f.Wide ? "min-w-0 sm:col-span-2" : "min-w-0"}}, [&] {
      if (f.Kind == "bool") {
        w.Element("label", {{"class", "flex items-start gap-2 text-sm text-slate-200"}}, [&] {
          w.Void("input", {{"type", "checkbox"},
                           {"class", "mt-0.5 h-4 w-4 rounded accent-accent"},
                           {"name", f.Key},
                           {"value", "true"},
                           {"checked", f.Value == "true"},
                           {"disabled", !f.Env.empty()}});
          w.Element("span", {}, [&] {
            w.Text(label);
            w.Text(" ");
            configBadges(ctx, f)(w);
          });
        });
      } else {
        w.Element("label", {{"class", "label !flex flex-wrap items-center gap-2"}, {"for", "cfg-" + f.Key}}, [&] {
          w.Element("span", {}, label);
          configBadges(ctx, f)(w);
        });
        WriteControl(ctx, w, f);
      }
      if (std::string help = tOr(ctx, "cfg.h." + f.Key, ""); !help.empty()) {
        w.Element("p", {{"class", "mt-1 text-xs text-slate-400"}}, help);
      }
    });
  };
}

html::Component configSection(const base::Context& ctx, std::string section, User user, ConfigPageData data) {
  return [ctx, section = std::move(section), user = std::move(user), data = std::move(data)](html::Writer& w) {
    if (!data.Error.empty() || !data.Flash.empty() || !data.Pending.empty()) {
      // Spaced apart from each other and from the form below.
      w.Element("div", {{"class", "mb-4 flex flex-col gap-3"}}, [&] {
        settingsNotices(w, data.Error, data.Flash);
        if (!data.Pending.empty()) WriteRestartNotice(ctx, w, user, data.CanRestart);
      });
    }
    for (const auto& group : data.Groups) {
      if (group.ID != section) continue;
      WriteGroupForm(ctx, w, user, group, data);
      break;
    }
  };
}

}  // namespace quorvane::web::views
