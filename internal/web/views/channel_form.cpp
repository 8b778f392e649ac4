// The channel form of the notifications page: type choice, connection
// groups, events, general settings, test and save; and the delete form.

#include <string>
#include <string_view>

#include "web/views/icons.h"
#include "web/views/notify_internal.h"
#include "web/views/text.h"

namespace quorvane::web::views {

namespace {

constexpr std::string_view kChannelTypes[] = {"email", "teams", "telegram", "webhook", "prtg"};
constexpr std::string_view kPresets[] = {"problems", "all", "custom"};
constexpr std::string_view kLanguages[] = {"de", "en"};

std::string targetAction(const TargetForm& form) {
  return form.ID.empty() ? "/notifications/channels" : "/notifications/channels/" + form.ID;
}

void WriteTypeChoice(const base::Context& ctx, html::Writer& w, const TargetForm& form) {
  w.Element("section", {{"class", "set-section"}}, [&] {
    w.Element("h3", {{"class", "set-subtitle"}}, T(ctx, "notif.where"));
    w.Element("div", {{"class", "ntf-type grid grid-cols-2 gap-2 sm:grid-cols-5"}}, [&] {
      for (std::string_view type : kChannelTypes) {
        std::string label = T(ctx, "notif.type." + std::string(type));
        w.Element("label", {{"class", "ntf-type-tile"}}, [&] {
          w.Void("input", {{"type", "radio"},
                           {"class", "sr-only"},
                           {"name", "type"},
                           {"value", type},
                           {"data-label", label},
                           {"checked", type == form.Type}});
          WriteIcon(w, typeIcon(type), "h-5 w-5");
          w.Element("span", {{"class", "text-sm"}}, label);
        });
      }
    });
    w.Element("div", [&] {
      w.Element("label", {{"class", "label"}, {"for", "ntf-paste"}}, T(ctx, "notif.paste"));
      w.Void("input", {{"type", "text"},
                       {"id", "ntf-paste"},
                       {"class", "input"},
                       {"spellcheck", "false"},
                       {"autocomplete", "off"},
                       {"placeholder", T(ctx, "notif.paste_placeholder")}});
      w.Element("p", {{"class", "mt-1 text-xs text-slate-400"}}, T(ctx, "notif.paste_hint"));
    });
  });
}

void WriteEventBox(html::Writer& w, const TargetForm& form, std::string_view trigger,
                   bool problem, const std::string& label) {
  w.Element("label", {{"class", "ntf-check"}}, [&] {
    w.Void("input", {{"type", "checkbox"},
                     {"class", "h-4 w-4 accent-[rgb(var(--accent-rgb))]"},
                     {"name", "event"},
                     {"value", trigger},
                     {"checked", flagOf(form.Events, trigger)},
                     html::Attr::If(problem, {"data-problem", ""})});
    w.Element("span", {{"class", "text-sm"}}, label);
  });
}

void WriteEvents(const base::Context& ctx, html::Writer& w, const NotificationsData& data) {
  const TargetForm& form = data.Form;
  w.Element("section", {{"class", "set-section set-divider"}, {"data-ntf-events", ""}}, [&] {
    std::string when = T(ctx, "notif.when");
    w.Element("h3", {{"class", "set-subtitle"}}, when);
    w.Element("div", {{"class", "ntf-seg self-start"}, {"role", "radiogroup"}, {"aria-label", when}}, [&] {
      for (std::string_view preset : kPresets) {
        w.Element("label", [&] {
          w.Void("input", {{"type", "radio"},
                           {"class", "sr-only"},
                           {"name", "preset"},
                           {"value", preset},
                           {"checked", preset == form.Preset()}});
          w.Text(T(ctx, "notif.preset." + std::string(preset)));
        });
      }
    });
    w.Element("div", {{"class", "grid grid-cols-1 gap-2 sm:grid-cols-2"}}, [&] {
      for (std::string_view trigger : kProblemEvents) {
        std::string label = trigger == "expiring" ? T(ctx, "notif.event.expiring", stagesText(data.ExpiryStages))
                                                  : T(ctx, "notif.trigger." + std::string(trigger));
        WriteEventBox(w, form, trigger, true, label);
      }
      WriteEventBox(w, form, "issued", false, T(ctx, "notif.event.success"));
    });
    w.Element("p", {{"class", "text-xs text-slate-400"}}, T(ctx, "notif.when_hint"));
  });
}

void WriteGeneral(const base::Context& ctx, html::Writer& w, const NotificationsData& data) {
  const TargetForm& form = data.Form;
  std::string_view subject = formValue(form, "subject_template");
  std::string_view body = formValue(form, "body_template");
  w.Element("section", {{"class", "set-section set-divider"}}, [&] {
    w.Element("h3", {{"class", "set-subtitle"}}, T(ctx, "notif.general"));
    w.Element("div", {{"class", "grid grid-cols-1 gap-4 sm:grid-cols-2"}}, [&] {
      w.Element("div", [&] {
        w.Element("label", {{"class", "label"}, {"for", "ntf-name"}}, T(ctx, "notif.name"));
        w.Void("input", {{"type", "text"},
                         {"id", "ntf-name"},
                         {"class", "input"},
                         {"name", "name"},
                         {"value", form.Name},
                         {"maxlength", 80},
                         {"placeholder", T(ctx, "notif.name_placeholder")}});
      });
      w.Element("div", [&] {
        w.Element("label", {{"class", "label"}, {"for", "ntf-language"}}, T(ctx, "notif.language"));
        w.Element("select", {{"id", "ntf-language"}, {"class", "input"}, {"name", "language"}}, [&] {
          for (std::string_view lang : kLanguages) {
            w.Element("option", {{"value", lang}, {"selected", lang == form.Language}},
                      T(ctx, "notif.language." + std::string(lang)));
          }
        });
      });
      w.Element("div", {{"class", "sm:col-span-2"}, {"data-ntf-not", "prtg"}}, [&] {
        w.Element("label", {{"class", "label"}, {"for", "ntf-base-url"}}, T(ctx, "notif.base_url"));
        w.Void("input", {{"type", "text"},
                         {"id", "ntf-base-url"},
                         {"class", "input"},
                         {"name", "base_url"},
                         {"value", form.BaseURL},
                         {"spellcheck", "false"},
                         {"placeholder", data.BaseURLExample}});
        w.Element("p", {{"class", "mt-1 text-xs text-slate-400"}}, T(ctx, "notif.base_url_hint"));
      });
    });
    w.Element("details",
              {{"class", "ntf-advanced"}, {"data-ntf-not", "prtg"}, {"open", !subject.empty() || !body.empty()}}, [&] {
                w.Element("summary", {{"class", "text-sm"}}, T(ctx, "notif.advanced"));
                w.Element("div", {{"class", "mt-3 flex flex-col gap-3"}}, [&] {
                  w.Element("p", {{"class", "text-xs text-slate-400"}}, T(ctx, "notif.templates_hint"));
                  w.Element("div", [&] {
                    w.Element("label", {{"class", "label"}, {"for", "ntf-subject-template"}}, T(ctx, "notif.subject_template"));
                    w.Void("input", {{"type", "text"},
                                     {"id", "ntf-subject-template"},
                                     {"class", "input font-mono text-xs"},
                                     {"name", "subject_template"},
                                     {"value", subject},
                                     {"spellcheck", "false"},
                                     {"placeholder", data.SubjectExample}});
                  });
                  w.Element("div", [&] {
                    w.Element("label", {{"class", "label"}, {"for", "ntf-body-template"}}, T(ctx, "notif.body_template"));
                    // A browser drops one line break right after the start tag.
                    std::string content = body.starts_with('\n') ? "\n" + std::string(body) : std::string(body);
                    w.Element("textarea",
                              {{"id", "ntf-body-template"},
                               {"class", "input font-mono text-xs"},
                               {"name", "body_template"},
                               {"rows", 4},
                               {"spellcheck", "false"},
                               {"placeholder", data.BodyExample}},
                              content);
                  });
                  w.Element("div", {{"class", "flex flex-wrap gap-1.5"}}, [&] {
                    for (const std::string& ph : data.Placeholders) w.Element("code", {{"class", "ntf-ph"}}, "{{." + ph + "}}");
                  });
                });
              });
  });
}

void WriteFooter(const base::Context& ctx, html::Writer& w, const TargetForm& form) {
  w.Element("div", {{"class", "flex flex-wrap items-center justify-between gap-3 border-t border-white/10 pt-4"}}, [&] {
    w.Element("label", {{"class", "ntf-check"}}, [&] {
      w.Void("input", {{"type", "checkbox"},
                       {"class", "h-4 w-4 accent-[rgb(var(--accent-rgb))]"},
                       {"name", "enabled"},
                       {"value", "1"},
                       {"checked", form.Enabled}});
      w.Element("span", {{"class", "text-sm"}}, T(ctx, "notif.enabled"));
    });
    w.Element("div", {{"class", "flex items-center gap-2"}}, [&] {
      w.Element("button",
                {{"type", "button"},
                 {"id", "ntf-test-btn"},
                 {"class", "btn btn-ghost"},
                 {"hx-post", "/notifications/test"},
                 {"hx-include", "#ntf-form"},
                 {"hx-target", "#ntf-test"},
                 {"hx-indicator", "#ntf-test-busy"}},
                [&] {
                  WriteIcon(w, "send", "h-4 w-4");
                  w.Text(T(ctx, "notif.send_test"));
                  w.Element("span", {{"id", "ntf-test-busy"}, {"class", "htmx-indicator"}},
                            [&] { WriteIcon(w, "loader", "h-4 w-4 animate-spin"); });
                });
      w.Element("button", {{"type", "submit"}, {"class", "btn btn-primary"}}, T(ctx, "notif.save"));
    });
  });
}

}  // namespace

std::string stagesText(std::span<const std::int64_t> stages) {
  std::string out;
  for (std::int64_t s : stages) {
    if (!out.empty()) out += ", ";
    out += std::to_string(s);
  }
  return out;
}

std::string formTitle(const base::Context& ctx, const TargetForm& form) {
  return form.New ? T(ctx, "notif.new_target") : T(ctx, "notif.edit_target", form.Name);
}

void targetForm(const base::Context& ctx, html::Writer& w, const User& user, const NotificationsData& data) {
  const TargetForm& form = data.Form;
  w.Element("form",
            {{"id", "ntf-form"},
             {"method", "post"},
             {"action", targetAction(form)},
             {"autocomplete", "off"},
             {"class", "flex flex-col gap-6"},
             {"data-type", form.Type},
             {"data-msg-workflow", T(ctx, "notif.teams.workflow")},
             {"data-msg-connector", T(ctx, "notif.teams.connector")},
             {"data-msg-unknown", T(ctx, "notif.teams.unknown")},
             {"data-msg-format", T(ctx, "notif.webhook.detected")}},
            [&] {
              w.Void("input", {{"type", "hidden"}, {"name", "csrf_token"}, {"value", user.CSRF}});
              w.Void("input", {{"type", "hidden"}, {"name", "id"}, {"value", form.ID}});
              w.Element("div", {{"class", "flex items-center gap-3"}}, [&] {
                w.Element("h2", {{"class", "text-lg font-semibold text-white"}}, formTitle(ctx, form));
                if (!form.New) {
                  w.Element("span", {{"class", "badge text-slate-400"}}, T(ctx, "notif.type." + form.Type));
                }
              });
              if (!form.Error.empty()) {
                w.Element("div", {{"class", "rounded-lg border border-crit/30 bg-crit-bg px-3 py-2 text-sm text-crit"}},
                          form.Error);
              }
              if (!form.Flash.empty()) {
                w.Element("div", {{"class", "rounded-lg border border-accent/30 bg-accent/10 px-3 py-2 text-sm text-accent"}},
                          form.Flash);
              }
              if (form.New) {
                WriteTypeChoice(ctx, w, form);
              } else {
                w.Void("input", {{"type", "hidden"}, {"name", "type"}, {"value", form.Type}});
              }
              emailFields(ctx, w, form);
              teamsFields(ctx, w, form);
              telegramFields(ctx, w, form);
              webhookFields(ctx, w, form, data.WebhookFormats, data.WebhookExample);
              prtgFields(ctx, w, form, data.PullURL);
              WriteEvents(ctx, w, data);
              WriteGeneral(ctx, w, data);
              w.Element("div", {{"id", "ntf-test"}});
              WriteFooter(ctx, w, form);
            });
  if (form.New) return;
  w.Element("form",
            {{"method", "post"},
             {"action", "/notifications/channels/" + form.ID + "/delete"},
             {"class", "mt-4"},
             {"data-confirm", T(ctx, "notif.delete_confirm")}},
            [&] {
              w.Void("input", {{"type", "hidden"}, {"name", "csrf_token"}, {"value", user.CSRF}});
              w.Element("button", {{"type", "submit"}, {"class", "inline-flex items-center gap-1.5 text-sm text-crit hover:underline"}},
                        [&] {
                          WriteIcon(w, "trash", "h-4 w-4");
                          w.Text(T(ctx, "notif.delete"));
                        });
            });
}

}  // namespace quorvane::web::views
