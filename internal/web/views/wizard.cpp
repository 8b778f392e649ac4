// The CA cards and step badges of the first-certificate wizard and its
// script. The layout's page script reacts to the radios "ca" as to the
// form's CA select; the wizard script finds everything by data- attributes.

#include "web/views/wizard_internal.h"
#include "web/views/cert_pages.h"
#include "web/views/layout.h"

#include <string>
#include <utility>

#include "web/views/views_internal.h"

namespace quorvane::web::views {
namespace {

#include "page_scripts.inc"

constexpr html::Script kWizard = kWizardScript;

}  // namespace

html::Component caCard(std::string value, std::string logo_code, std::string name, std::string hint, bool preselected) {
  return [value = std::move(value), logo_code = std::move(logo_code), name = std::move(name), hint = std::move(hint),
          preselected](html::Writer& w) {
    w.Element("label", {{"class", "block cursor-pointer"}}, [&] {
      // Hidden from sight only: the keyboard and screen readers still reach it.
      w.Void("input", {{"type", "radio"}, {"name", "ca"}, {"value", value}, {"class", "peer sr-only"}, {"checked", preselected}});
      w.Element("span",
                {{"class",
                  "flex items-center gap-3 rounded-lg border border-white/10 p-3 transition hover:border-white/25 "
                  "peer-checked:border-accent peer-checked:bg-accent/10 peer-checked:ring-2 peer-checked:ring-accent/40 "
                  "peer-focus-visible:ring-2 peer-focus-visible:ring-accent"}},
                [&] {
                  w.Element("span", {{"class", "logo-chip"}},
                            [&] { w.Void("img", {{"src", logoPath(logo_code)}, {"alt", ""}, {"class", "h-6 w-6"}}); });
                  w.Element("span", {{"class", "min-w-0"}}, [&] {
                    w.Element("span", {{"class", "block font-medium"}, {"data-ca-name", ""}}, name);
                    w.Element("span", {{"class", "block text-xs text-slate-400"}, {"data-ca-hint", ""}}, hint);
                  });
                });
    });
  };
}

html::Component wizardStepBadge(std::int64_t step, std::string label) {
  return [step, label = std::move(label)](html::Writer& w) {
    w.Element("li",
              {{"class", "flex items-center gap-2 rounded-full px-3 py-1 text-sm text-slate-400"},
               {"data-step-badge", std::to_string(step)}},
              [&] {
                w.Element("span",
                          {{"class", "flex h-6 w-6 shrink-0 items-center justify-center rounded-full border border-current text-xs"}},
                          [&] { w.Text(step); });
                w.Element("span", {}, label);
              });
  };
}

html::Component wizardScript() {
  return [](html::Writer& w) { w.InlineScript(kWizard); };
}

html::Component WizardPage(const base::Context& ctx, User user, WizardData data) {
  return [ctx, user = std::move(user), data = std::move(data)](html::Writer& w) {
    Layout(ctx, "New certificate", user, [](html::Writer&) {})(w);
    w.NameFailure("wizard");
  };
}

}  // namespace quorvane::web::views
