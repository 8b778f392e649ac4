// The connection fields of each channel type in the channel form, and the
// building blocks they are made of.

#include <string>
#include <string_view>
#include <vector>

#include "web/views/icons.h"
#include "web/views/notify_internal.h"
#include "web/views/text.h"

namespace quorvane::web::views {

namespace {

bool isStored(const TargetForm& form, std::string_view key) { return flagOf(form.Stored, key); }

std::string catalogKey(std::string_view prefix, std::string_view key) {
  std::string out(prefix);
  out += key;
  return out;
}

// The hint under an input or select; nothing when the catalogue has none.
void WriteHint(const base::Context& ctx, html::Writer& w, std::string_view key) {
  std::string hint = tOr(ctx, catalogKey("notif.h.", key), "");
  if (!hint.empty()) w.Element("p", {{"class", "mt-1 text-xs text-slate-400"}}, hint);
}

// Every group is in the page; only the form's type arrives shown.
template <class F>
void WriteGroup(const base::Context& ctx, html::Writer& w, const TargetForm& form, std::string_view type, F&& content) {
  w.Element("section", {{"class", "set-section set-divider"}, {"data-ntf-type", type}, {"hidden", form.Type != type}},
            [&] {
              w.Element("h3", {{"class", "set-subtitle"}}, T(ctx, "notif.connection"));
              content();
            });
}

}  // namespace

std::string_view formValue(const TargetForm& form, std::string_view key) {
  auto it = form.Values.find(std::string(key));
  return it == form.Values.end() ? std::string_view() : std::string_view(it->second);
}

bool flagOf(const std::map<std::string, bool>& flags, std::string_view key) {
  auto it = flags.find(std::string(key));
  return it != flags.end() && it->second;
}

std::string ntfInputID(std::string_view key) {
  std::string id = "ntf-";
  for (char c : key) id += c == '.' ? '-' : c;
  return id;
}

std::string secretHint(const base::Context& ctx, std::string_view key, const TargetForm& form) {
  if (isStored(form, key)) return T(ctx, "notif.secret_stored");
  return tOr(ctx, catalogKey("notif.p.", key), "");
}

std::string addressHint(const base::Context& ctx, std::string_view key, const TargetForm& form) {
  if (isStored(form, key)) {
    auto mask = form.Masks.find(std::string(key));
    return T(ctx, "notif.address_stored", mask == form.Masks.end() ? std::string() : mask->second);
  }
  return tOr(ctx, catalogKey("notif.p.", key), "");
}

void ntfField(const base::Context& ctx, html::Writer& w, std::string_view key, std::string_view kind, bool wide,
              const TargetForm& form) {
  std::string id = ntfInputID(key);
  w.Element("div", {{"class", wide ? "sm:col-span-2" : ""}}, [&] {
    w.Element("label", {{"class", "label"}, {"for", id}}, T(ctx, catalogKey("notif.f.", key)));
    if (kind == "secret") {
      w.Void("input", {{"type", "password"},
                       {"id", id},
                       {"class", "input"},
                       {"name", key},
                       {"autocomplete", "new-password"},
                       {"placeholder", secretHint(ctx, key, form)}});
    } else if (kind == "address") {
      // A stored address stays on the server; only its mask is shown.
      std::string_view value = isStored(form, key) ? std::string_view() : formValue(form, key);
      w.Void("input", {{"type", "text"},
                       {"id", id},
                       {"class", "input font-mono text-xs"},
                       {"name", key},
                       {"value", value},
                       {"spellcheck", "false"},
                       {"autocomplete", "off"},
                       {"placeholder", addressHint(ctx, key, form)}});
    } else if (kind == "number") {
      w.Void("input", {{"type", "number"},
                       {"id", id},
                       {"class", "input"},
                       {"min", "0"},
                       {"max", "65535"},
                       {"name", key},
                       {"value", formValue(form, key)}});
    } else {
      w.Void("input", {{"type", "text"},
                       {"id", id},
                       {"class", "input"},
                       {"name", key},
                       {"value", formValue(form, key)},
                       {"spellcheck", "false"},
                       {"placeholder", tOr(ctx, catalogKey("notif.p.", key), "")}});
    }
    WriteHint(ctx, w, key);
  });
}

void ntfCheck(const base::Context& ctx, html::Writer& w, std::string_view key, const TargetForm& form) {
  w.Element("label", {{"class", "ntf-check"}}, [&] {
    w.Void("input", {{"type", "checkbox"},
                     {"id", ntfInputID(key)},
                     {"class", "h-4 w-4 accent-[rgb(var(--accent-rgb))]"},
                     {"name", key},
                     {"value", "true"},
                     {"checked", formValue(form, key) == "true"}});
    w.Element("span", {{"class", "text-sm"}}, T(ctx, catalogKey("notif.f.", key)));
  });
}

void ntfSelect(const base::Context& ctx, html::Writer& w, std::string_view key, std::span<const std::string_view> options,
               const TargetForm& form) {
  std::string id = ntfInputID(key);
  std::string_view current = formValue(form, key);
  w.Element("div", [&] {
    w.Element("label", {{"class", "label"}, {"for", id}}, T(ctx, catalogKey("notif.f.", key)));
    w.Element("select", {{"id", id}, {"class", "input"}, {"name", key}}, [&] {
      for (std::string_view option : options) {
        w.Element("option", {{"value", option}, {"selected", option == current}},
                  T(ctx, catalogKey("notif.o.", key) + "." + std::string(option)));
      }
    });
    WriteHint(ctx, w, key);
  });
}

void ntfSteps(const base::Context& ctx, html::Writer& w, std::span<const std::string_view> keys) {
  w.Element("ol", {{"class", "ntf-steps text-sm"}}, [&] {
    for (std::string_view key : keys) w.Element("li", {}, T(ctx, key));
  });
}

void emailFields(const base::Context& ctx, html::Writer& w, const TargetForm& form) {
  static constexpr std::string_view kProviders[] = {"own", "m365", "other"};
  static constexpr std::string_view kTLS[] = {"starttls", "implicit", "auto"};
  WriteGroup(ctx, w, form, "email", [&] {
    w.Element("div", {{"class", "grid grid-cols-1 gap-4 sm:grid-cols-2"}}, [&] {
      w.Element("div", {{"class", "sm:col-span-2"}}, [&] {
        ntfSelect(ctx, w, "email.provider", kProviders, form);
        w.Element("p",
                  {{"class", "mt-2 text-xs text-warn"}, {"data-ntf-m365", ""}, {"hidden", formValue(form, "email.provider") != "m365"}},
                  T(ctx, "notif.email.m365_hint"));
      });
      ntfField(ctx, w, "email.host", "text", false, form);
      w.Element("div", {{"class", "grid grid-cols-[6rem_minmax(0,1fr)] gap-3"}}, [&] {
        ntfField(ctx, w, "email.port", "number", false, form);
        ntfSelect(ctx, w, "email.tls", kTLS, form);
      });
      ntfField(ctx, w, "email.from", "text", false, form);
      ntfField(ctx, w, "email.to", "text", false, form);
      w.Element("div", {{"class", "flex flex-col gap-2 sm:col-span-2"}}, [&] {
        ntfCheck(ctx, w, "email.auth", form);
        ntfCheck(ctx, w, "email.insecure", form);
      });
      w.Element("div", {{"class", "contents"}, {"data-ntf-auth", ""}, {"hidden", formValue(form, "email.auth") != "true"}}, [&] {
        ntfField(ctx, w, "email.username", "text", false, form);
        ntfField(ctx, w, "email.password", "secret", false, form);
      });
    });
  });
}

void teamsFields(const base::Context& ctx, html::Writer& w, const TargetForm& form) {
  WriteGroup(ctx, w, form, "teams", [&] {
    static constexpr std::string_view kSteps[] = {"notif.teams.step1", "notif.teams.step2", "notif.teams.step3"};
    ntfSteps(ctx, w, kSteps);
    w.Element("div", {{"class", "grid grid-cols-1 gap-4"}}, [&] {
      ntfField(ctx, w, "teams.webhook_url", "address", true, form);
      w.Element("p", {{"class", "text-xs"}, {"data-ntf-teams-kind", ""}, {"hidden", true}});
      w.Element("div", [&] {
        ntfCheck(ctx, w, "teams.logo", form);
        w.Element("p", {{"class", "mt-1 text-xs text-slate-400"}}, T(ctx, "notif.h.teams.logo"));
      });
    });
    w.Element("p", {{"class", "text-xs text-slate-400"}}, T(ctx, "notif.teams.after_test"));
  });
}

void telegramFields(const base::Context& ctx, html::Writer& w, const TargetForm& form) {
  WriteGroup(ctx, w, form, "telegram", [&] {
    static constexpr std::string_view kSteps[] = {"notif.telegram.step1", "notif.telegram.step2", "notif.telegram.step3"};
    ntfSteps(ctx, w, kSteps);
    w.Element("div", {{"class", "grid grid-cols-1 gap-4 sm:grid-cols-2"}}, [&] {
      ntfField(ctx, w, "telegram.bot_token", "secret", true, form);
      w.Element("div", {{"class", "flex flex-col items-start gap-2 sm:col-span-2"}}, [&] {
        w.Element("button",
                  {{"type", "button"},
                   {"class", "btn btn-ghost"},
                   {"hx-post", "/notifications/telegram/chats"},
                   {"hx-include", "#ntf-form"},
                   {"hx-target", "#ntf-chats"},
                   {"hx-indicator", "#ntf-chats-busy"}},
                  [&] {
                    WriteIcon(w, "search", "h-4 w-4");
                    w.Text(T(ctx, "notif.telegram.find"));
                    w.Element("span", {{"id", "ntf-chats-busy"}, {"class", "htmx-indicator"}},
                              [&] { WriteIcon(w, "loader", "h-4 w-4 animate-spin"); });
                  });
        w.Element("div", {{"id", "ntf-chats"}, {"class", "flex w-full flex-col gap-2 text-sm"}});
      });
      ntfField(ctx, w, "telegram.chat_id", "text", false, form);
      ntfField(ctx, w, "telegram.chat_name", "text", false, form);
    });
  });
}

void webhookFields(const base::Context& ctx, html::Writer& w, const TargetForm& form, std::span<const std::string> formats,
                   std::string_view example) {
  std::vector<std::string_view> options(formats.begin(), formats.end());
  WriteGroup(ctx, w, form, "webhook", [&] {
    w.Element("div", {{"class", "grid grid-cols-1 gap-4 sm:grid-cols-2"}}, [&] {
      ntfField(ctx, w, "webhook.url", "address", true, form);
      w.Element("div", [&] {
        ntfSelect(ctx, w, "webhook.format", options, form);
        w.Element("p", {{"class", "mt-1 text-xs text-ok"}, {"data-ntf-format-note", ""}, {"hidden", true}});
      });
      w.Element("div", [&] {
        ntfField(ctx, w, "webhook.secret", "secret", false, form);
        if (isStored(form, "webhook.secret")) {
          w.Element("div", {{"class", "mt-2"}}, [&] { ntfCheck(ctx, w, "webhook.secret_clear", form); });
        }
      });
      ntfField(ctx, w, "webhook.header_name", "text", false, form);
      ntfField(ctx, w, "webhook.header_value", "secret", false, form);
    });
    w.Element("details", {{"class", "ntf-advanced"}}, [&] {
      w.Element("summary", {{"class", "text-sm"}}, T(ctx, "notif.webhook.example"));
      w.Element("pre", {{"class", "ntf-code mt-2"}}, example);
    });
  });
}

void prtgFields(const base::Context& ctx, html::Writer& w, const TargetForm& form, std::string_view pull_url) {
  WriteGroup(ctx, w, form, "prtg", [&] {
    if (formValue(form, "prtg.mode") == "push") {
      w.Element("div", {{"class", "rounded-lg border border-warn/40 bg-warn-bg px-3 py-2 text-sm text-warn"}},
                T(ctx, "notif.prtg.legacy_push"));
    }
    static constexpr std::string_view kSteps[] = {"notif.prtg.pull.step1", "notif.prtg.pull.step2", "notif.prtg.pull.step3"};
    ntfSteps(ctx, w, kSteps);
    w.Element("div", [&] {
      w.Element("label", {{"class", "label"}, {"for", "ntf-prtg-pull-url"}}, T(ctx, "notif.prtg.pull_url"));
      w.Element("div", {{"class", "flex items-center gap-2"}}, [&] {
        w.Void("input", {{"type", "text"},
                         {"id", "ntf-prtg-pull-url"},
                         {"class", "input font-mono text-xs"},
                         {"readonly", true},
                         {"value", pull_url},
                         {"spellcheck", "false"}});
        w.Element("button",
                  {{"type", "button"},
                   {"class", "btn btn-ghost shrink-0"},
                   {"data-ntf-copy", "ntf-prtg-pull-url"},
                   {"data-copied", T(ctx, "notif.prtg.copied")}},
                  [&] {
                    WriteIcon(w, "copy", "h-4 w-4");
                    w.Element("span", {}, T(ctx, "notif.prtg.copy"));
                  });
      });
      w.Void("input", {{"type", "hidden"}, {"id", ntfInputID("prtg.pull_key")}, {"name", "prtg.pull_key"},
                       {"value", formValue(form, "prtg.pull_key")}});
      w.Element("p", {{"class", "mt-1 text-xs text-slate-400"}}, T(ctx, "notif.prtg.pull_hint"));
    });
    w.Element("div", {{"class", "grid grid-cols-1 gap-4 sm:grid-cols-2"}}, [&] {
      w.Element("div", {{"class", "flex flex-col gap-2 sm:col-span-2"}}, [&] {
        w.Element("p", {{"class", "text-sm text-slate-400"}}, T(ctx, "notif.prtg.channels"));
        ntfCheck(ctx, w, "prtg.domains", form);
        ntfCheck(ctx, w, "prtg.agents", form);
      });
      ntfField(ctx, w, "prtg.warn_days", "number", false, form);
      ntfField(ctx, w, "prtg.error_days", "number", false, form);
    });
    w.Element("p", {{"class", "text-xs text-slate-400"}}, T(ctx, "notif.prtg.pull_state_hint"));
  });
}

}  // namespace quorvane::web::views
