// The cards and settings forms of the deploy picker and its script. The
// settings controls have no names: the script sends the chosen type's
// values as one JSON field, so the other types' settings never travel.

#include "web/views/deploypicker_internal.h"
#include "web/views/cert_pages.h"
#include "web/views/layout.h"

#include <string>
#include <utility>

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
    w.Element("div",
              {{"class", "card flex items-start gap-3 p-3 opacity-40 cursor-not-allowed"}, {"title", reason}}, [&] {
                writeCardLogo(w, card, true);
                w.Element("span", {{"class", "min-w-0"}}, [&] {
                  w.Element("span", {{"class", "block font-medium"}, {"data-card-label", ""}}, label);
                  w.Element("span", {{"class", "block text-xs text-slate-400"}}, reason);
                });
              });
    return;
  }
  w.Element("button",
            {{"type", "button"},
             {"class", "card card-hover flex items-start gap-3 p-3 text-left"},
             {"data-card", card.Type},
             html::Attr::If(card.Server, {"data-server", ""}),
             html::Attr::If(card.AgentOK, {"data-agent-ok", ""})},
            [&] {
              writeCardLogo(w, card, false);
              w.Element("span", {{"class", "min-w-0"}}, [&] {
                w.Element("span", {{"class", "block font-medium"}, {"data-card-label", ""}}, label);
                w.Element("span", {{"class", "block text-xs text-slate-400"}},
                          deployText(ctx, card.Type, "", "desc", card.Description));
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

html::Component DeployPickerPage(const base::Context& ctx, DeployPickerData data, User user) {
  return [ctx, data = std::move(data), user = std::move(user)](html::Writer& w) {
    Layout(ctx, "Add deployment", user, [](html::Writer&) {})(w);
    w.NameFailure("deploypicker");
  };
}

}  // namespace quorvane::web::views
