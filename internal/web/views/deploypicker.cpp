// The cards and settings forms of the deploy picker and its script. The
// settings controls have no names: the script sends the chosen type's
// values as one JSON field, so the other types' settings never travel.

#include "web/views/deploypicker_internal.h"

#include <string>
#include <utility>

#include "web/views/cert_pages.h"
#include "web/views/certificates_internal.h"
#include "web/views/islands_internal.h"
#include "web/views/layout.h"
#include "web/views/text.h"
#include "web/views/views_internal.h"

namespace quorvane::web::views {
namespace {

#include "page_scripts.inc"

constexpr html::Script kDeployPicker = kDeployPickerScript;

void writeCardLogo(html::Writer& w, const DeployCard& card, bool dimmed) {
  w.Element("span", {{"class", dimmed ? "logo-chip opacity-60" : "logo-chip"}}, [&] {
    w.Void("img", {{"src", logoPath(card.LogoCode)}, {"alt", ""}, {"class", dimmed ? "h-6 w-6 grayscale" : "h-6 w-6"}});
  });
}

void writeDeployCard(const base::Context& ctx, html::Writer& w, const DeployCard& card) {
  if (w.Stopped()) return;
  std::string label = deployText(ctx, card.Type, "", "label", card.Label);
  if (!card.Compatible) {
    std::string reason = T(ctx, card.Reason);
    std::string detail = card.ReasonDetail.empty() ? std::string() : T(ctx, card.ReasonDetail);
    w.Element("div",
              {{"class", "card flex items-start gap-3 p-3 opacity-40 cursor-not-allowed"},
               {"title", detail.empty() ? reason : reason + ": " + detail}},
              [&] {
                writeCardLogo(w, card, true);
                w.Element("span", {{"class", "min-w-0"}}, [&] {
                  w.Element("span", {{"class", "block font-medium break-words hyphens-auto"}, {"data-card-label", ""}}, label);
                  w.Element("span", {{"class", "block text-xs text-slate-400"}}, reason);
                  if (!detail.empty()) w.Element("span", {{"class", "block text-xs text-slate-400"}, {"data-card-reason", ""}}, detail);
                });
              });
    return;
  }
  // Long compound names wrap inside the card, and a long description stops
  // after a few lines, so a narrow grid keeps its cards short.
  std::string description = deployText(ctx, card.Type, "", "desc", card.Description);
  w.Element("button",
            {{"type", "button"},
             {"class", "card card-hover flex items-start gap-3 p-3 text-left"},
             {"data-card", card.Type},
             html::Attr::If(card.Server, {"data-server", ""}),
             html::Attr::If(card.AgentOK, {"data-agent-ok", ""})},
            [&] {
              writeCardLogo(w, card, false);
              w.Element("span", {{"class", "min-w-0"}}, [&] {
                w.Element("span", {{"class", "block font-medium break-words hyphens-auto"}, {"data-card-label", ""}}, label);
                w.Element("span", {{"class", "text-xs text-slate-400 break-words hyphens-auto line-clamp-4"}}, description);
              });
            });
}

void writeControl(const base::Context& ctx, html::Writer& w, const std::string& id, const DeployField& f, bool editing) {
  if (f.Switch) {
    bool no = f.Placeholder == "no";
    w.Element("select", {{"id", id}, {"class", "input"}, {"data-cfg", f.Key}, {"disabled", true}}, [&] {
      w.Element("option", {{"value", "yes"}, {"selected", !no}}, T(ctx, "picker.yes"));
      w.Element("option", {{"value", "no"}, {"selected", no}}, T(ctx, "picker.no"));
    });
  } else if (f.Textarea) {
    w.Element("textarea",
              {{"id", id},
               {"rows", 8},
               {"class", "input font-mono text-xs"},
               {"data-cfg", f.Key},
               {"disabled", true},
               html::Attr::If(!f.Placeholder.empty(), {"placeholder", f.Placeholder})},
              "");
  } else if (f.Secret) {
    std::string placeholder = editing ? T(ctx, "cfg.secret_keep") : f.Placeholder;
    w.Void("input", {{"type", "password"},
                     {"id", id},
                     {"class", "input"},
                     {"autocomplete", "new-password"},
                     {"data-cfg", f.Key},
                     {"disabled", true},
                     html::Attr::If(!placeholder.empty(), {"placeholder", placeholder})});
  } else {
    w.Void("input", {{"type", "text"},
                     {"id", id},
                     {"class", "input"},
                     {"data-cfg", f.Key},
                     {"disabled", true},
                     html::Attr::If(!f.Placeholder.empty(), {"placeholder", f.Placeholder})});
  }
}

void writeDeployFields(const base::Context& ctx, html::Writer& w, const DeployCard& card, bool editing) {
  if (w.Stopped()) return;
  w.Element("div", {{"class", "hidden space-y-4"}, {"data-fields", card.Type}}, [&] {
    for (const DeployField& f : card.Fields) {
      if (w.Stopped()) return;
      std::string id = card.Type + "_" + f.Key;
      w.Element("div", [&] {
        w.Element("label", {{"for", id}, {"class", "label"}}, [&] {
          w.Text(deployText(ctx, card.Type, f.Key, "label", f.Label));
          if (f.Required) {
            w.Text(" ");
            w.Element("span", {{"class", "text-crit"}}, "*");
          }
        });
        writeControl(ctx, w, id, f, editing);
        if (!f.Help.empty()) {
          w.Element("p", {{"class", "mt-1 text-xs text-slate-400"}}, deployText(ctx, card.Type, f.Key, "help", f.Help));
        }
      });
    }
  });
}

}  // namespace

std::string formAction(const DeployPickerData& data) {
  std::string path = "/certificates/" + data.CertID + "/tasks";
  if (!data.EditTaskID.empty()) path += "/" + data.EditTaskID;
  return path;
}

std::string_view defaultRunMode(const DeployPickerData& data) { return data.Agents.empty() ? "server" : "agent"; }

html::Component deployCard(const base::Context& ctx, DeployCard card) {
  return [ctx, card = std::move(card)](html::Writer& w) { writeDeployCard(ctx, w, card); };
}

html::Component deployFields(const base::Context& ctx, DeployCard card, bool editing) {
  return [ctx, card = std::move(card), editing](html::Writer& w) { writeDeployFields(ctx, w, card, editing); };
}

html::Component deployPickerScript() {
  return [](html::Writer& w) { w.InlineScript(kDeployPicker); };
}

namespace {

void writeRunMode(const base::Context& ctx, html::Writer& w, const DeployPickerData& data) {
  std::string run_on = T(ctx, "detail.run_on");
  w.Element("div",
            {{"class", data.AgentFixed ? "card hidden p-4" : "card p-4"}, {"role", "radiogroup"}, {"aria-label", run_on}},
            [&] {
              w.Element("div", {{"class", "label"}}, run_on);
              w.Element("div", {{"class", "flex flex-wrap gap-4"}}, [&] {
                for (const auto& [value, key] : {std::pair{"agent", "form.agent"}, std::pair{"server", "settings.server"}}) {
                  w.Element("label", {{"class", "flex items-center gap-2 text-sm"}}, [&] {
                    w.Void("input", {{"type", "radio"}, {"name", "run_mode"}, {"value", value}, {"data-mode", value}});
                    w.Text(T(ctx, key));
                  });
                }
              });
              w.Element("p", {{"class", "mt-2 text-xs text-slate-400"}, {"data-mode-hint", "agent"}},
                        T(ctx, "picker.hint_agent"));
              w.Element("p", {{"class", "mt-2 hidden text-xs text-slate-400"}, {"data-mode-hint", "server"}},
                        T(ctx, "picker.hint_server"));
            });
}

void writeCardGrid(const base::Context& ctx, html::Writer& w, const DeployPickerData& data) {
  w.Element("div", {{"class", "grid grid-cols-2 gap-3 sm:grid-cols-3 lg:grid-cols-4"}, {"data-picker-cards", ""}}, [&] {
    for (const DeployCard& card : data.Cards) writeDeployCard(ctx, w, card);
  });
}

void writeAgentBox(const base::Context& ctx, html::Writer& w, const DeployPickerData& data, bool editing) {
  w.Element("div", {{"class", "space-y-2"}, {"data-exec", "agent"}}, [&] {
    w.Element("div", {{"class", "label"}}, T(ctx, data.AgentFixed ? "form.agent" : "picker.agents"));
    if (data.Agents.empty()) {
      w.Element("p", {{"class", "text-sm text-warn"}}, T(ctx, "picker.no_agents"));
      return;
    }
    if (data.AgentFixed) {
      for (const AgentOption& agent : data.Agents) {
        w.Element("div", {{"class", "text-sm text-slate-200"}}, [&] {
          w.Void("input", {{"type", "hidden"}, {"name", "agent_id"}, {"value", agent.ID}});
          w.Text(agent.Name);
        });
      }
      const char* why = data.Suggested ? "picker.agent_from_scan" : editing ? "picker.agent_fixed" : "picker.agent_from_page";
      w.Element("p", {{"class", "text-xs text-slate-400"}}, T(ctx, why));
      return;
    }
    w.Element("ul", {{"class", "space-y-1"}}, [&] {
      for (const AgentOption& agent : data.Agents) {
        w.Element("li", [&] {
          w.Element("label", {{"class", "flex items-center gap-2 text-sm"}}, [&] {
            w.Void("input", {{"type", editing ? "radio" : "checkbox"}, {"name", "agent_id"}, {"value", agent.ID}});
            w.Text(agent.Name);
          });
        });
      }
    });
    if (!editing) w.Element("p", {{"class", "text-xs text-slate-400"}}, T(ctx, "picker.agents_hint"));
  });
}

void writeFormBox(const base::Context& ctx, html::Writer& w, const DeployPickerData& data, const User& user, bool editing) {
  w.Element("div", {{"class", data.Suggested ? "card order-first hidden p-5" : "card mt-6 hidden p-5"}, {"data-picker-form", ""}},
            [&] {
              if (data.Suggested) {
                w.Element("p", {{"class", "mb-2 text-xs font-semibold uppercase tracking-wide text-accent"}},
                          T(ctx, "picker.suggested"));
                if (data.Preset && !data.Preset->UntrustedReason.empty()) {
                  w.Element("div",
                            {{"class", "mb-4 rounded-lg border border-warn/30 bg-warn-bg px-3 py-2 text-sm text-warn"},
                             {"data-untrusted-find", ""}},
                            [&] {
                              w.Element("p", {{"class", "font-semibold"}},
                                        T(ctx, "picker.untrusted",
                                          Localized(ctx, data.Preset->UntrustedMsg, data.Preset->UntrustedReason)));
                              w.Element("p", {{"class", "mt-1"}}, T(ctx, "picker.untrusted_hint"));
                            });
                }
              }
              w.Element("div", {{"class", "mb-4 flex items-center gap-3"}}, [&] {
                w.Element("span", {{"class", "logo-chip"}},
                          [&] { w.Void("img", {{"src", ""}, {"alt", ""}, {"class", "h-6 w-6"}, {"data-form-logo", ""}}); });
                w.Element("h2", {{"class", "text-lg font-semibold"}, {"data-form-title", ""}}, "");
              });
              w.Element("form",
                        {{"method", "post"}, {"action", formAction(data)}, {"class", "space-y-4"}, {"data-form-el", ""}},
                        [&] {
                          writeCSRF(w, user);
                          w.Void("input", {{"type", "hidden"}, {"name", "type"}, {"value", ""}, {"data-form-type", ""}});
                          for (const DeployCard& card : data.Cards) writeDeployFields(ctx, w, card, editing);
                          w.Element("div", {{"class", "hidden"}, {"data-exec", "server"}}, [&] {
                            w.Void("input",
                                   {{"type", "hidden"}, {"name", "agent_id"}, {"value", "server"}, {"disabled", true}});
                            w.Element("p", {{"class", "text-sm text-slate-300"}}, T(ctx, "picker.runs_on_server"));
                          });
                          writeAgentBox(ctx, w, data, editing);
                          w.Element("div", {{"class", "flex justify-end"}}, [&] {
                            w.Element("button", {{"type", "submit"}, {"class", "btn btn-primary"}},
                                      T(ctx, editing ? "settings.save" : "picker.title"));
                          });
                        });
            });
}

}  // namespace

html::Component DeployPickerPage(const base::Context& ctx, DeployPickerData data, User user) {
  return [ctx, data = std::move(data), user = std::move(user)](html::Writer& w) {
    bool editing = !data.EditTaskID.empty();
    Layout(ctx, NavSection::Domains, editing ? "Edit deployment" : "Add deployment", user, [&](html::Writer& out) {
      out.Element("div", {{"class", "mb-6"}}, [&] {
        writeBackLink(out, "/certificates/" + data.CertID, T(ctx, "picker.back", data.CommonName));
        out.Element("h1", {{"class", "mt-2 text-2xl font-semibold text-white"}},
                    T(ctx, editing ? "picker.edit_title" : "picker.title"));
        out.Element("p", {{"class", "mt-1 text-sm text-slate-400"}},
                    T(ctx, editing ? "picker.edit_subtitle" : "picker.subtitle", data.CommonName));
      });
      out.Element("div",
                  {{"class", "flex flex-col gap-4"},
                   {"data-picker", ""},
                   html::Attr::If(editing, {"data-edit", ""}),
                   {"data-default-mode", defaultRunMode(data)},
                   {"data-msg-agent-only", T(ctx, "picker.only_agent")},
                   {"data-msg-no-agent", T(ctx, "picker.no_agent_support")}},
                  [&] {
                    writeRunMode(ctx, out, data);
                    if (data.Suggested) {
                      out.Element("p",
                                  {{"class", "order-first hidden rounded-lg border border-warn/30 bg-warn-bg px-3 py-2 text-sm text-warn"},
                                   {"data-preset-unusable", ""}},
                                  T(ctx, "picker.agent_cannot"));
                      out.Element("details", {{"class", "order-last"}}, [&] {
                        out.Element("summary", {{"class", "cursor-pointer text-sm text-slate-300"}},
                                    T(ctx, "picker.other_types"));
                        out.Element("div", {{"class", "mt-3"}}, [&] { writeCardGrid(ctx, out, data); });
                      });
                    } else {
                      writeCardGrid(ctx, out, data);
                    }
                    writeFormBox(ctx, out, data, user, editing);
                  });
      if (data.Preset) out.JSONIsland("deploy-preset", deployPresetValue(*data.Preset));
      out.InlineScript(kDeployPicker);
    })(w);
    w.NameFailure("deploypicker");
  };
}

}  // namespace quorvane::web::views
