// The CA cards and step badges of the first-certificate wizard and its
// script. The layout's page script reacts to the radios "ca" as to the
// form's CA select; the wizard script finds everything by data- attributes.

#include "web/views/wizard_internal.h"

#include <string>
#include <utility>

#include "web/views/cert_pages.h"
#include "web/views/certificates_internal.h"
#include "web/views/certform_internal.h"
#include "web/views/dns_fields.h"
#include "web/views/layout.h"
#include "web/views/projects_internal.h"
#include "web/views/text.h"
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

namespace {

void writeWizardStep1(const base::Context& ctx, html::Writer& w, const WizardData& data) {
  w.Element("section", {{"class", "space-y-4"}, {"data-step", "1"}}, [&] {
    writeProjectSelect(ctx, w, data.Projects, data.ProjectID);
    w.Element("h2", {{"class", "text-lg font-semibold"}}, T(ctx, "wizard.step_ca"));
    w.Element("div", {{"class", "grid grid-cols-1 gap-3 sm:grid-cols-2"}}, [&] {
      caCard("staging", "letsencrypt", "Let's Encrypt", T(ctx, "ca.hint.staging"), true)(w);
      caCard("production", "letsencrypt", "Let's Encrypt", T(ctx, "ca.hint.production"), false)(w);
      caCard("zerossl", "zerossl", "ZeroSSL", T(ctx, "ca.hint.eab"), false)(w);
      caCard("google", "google", "Google Trust", T(ctx, "ca.hint.eab"), false)(w);
    });
    w.Element("p", {{"class", "rounded-md border border-warn/30 bg-warn-bg px-3 py-2 text-sm text-warn"}, {"data-ca-for", "staging"}},
              T(ctx, "ca.staging_hint"));
    w.Element("div", {{"class", "hidden"}, {"data-ca-for", "zerossl google"}}, eabFields(ctx));
    w.Element("div", [&] {
      w.Element("label", {{"for", "account_email"}, {"class", "label"}}, T(ctx, "form.account_email"));
      w.Void("input", {{"type", "email"},
                       {"id", "account_email"},
                       {"name", "account_email"},
                       {"required", true},
                       {"placeholder", "admin@example.com"},
                       {"class", "input"}});
    });
  });
}

void writeWizardStep2(const base::Context& ctx, html::Writer& w, const WizardData& data) {
  w.Element("section", {{"class", "hidden space-y-4"}, {"data-step", "2"}}, [&] {
    w.Element("h2", {{"class", "text-lg font-semibold"}}, T(ctx, "wizard.step_domains"));
    w.Element("div", [&] {
      w.Element("label", {{"for", "common_name"}, {"class", "label"}}, T(ctx, "form.common_name"));
      w.Void("input", {{"type", "text"},
                       {"id", "common_name"},
                       {"name", "common_name"},
                       {"required", true},
                       {"placeholder", "www.example.com"},
                       {"value", data.CommonName},
                       {"aria-describedby", "common_name-error"},
                       {"class", "input"}});
      fieldError("common_name")(w);
    });
    wildcardChoice(ctx)(w);
    sansField(T(ctx, "wizard.sans"), data.SANs)(w);
    keyTypeSelect(ctx, "")(w);
  });
}

void writeWizardStep3(const base::Context& ctx, html::Writer& w, const WizardData& data, const User& user) {
  w.Element("section", {{"class", "hidden space-y-4"}, {"data-step", "3"}}, [&] {
    w.Element("h2", {{"class", "text-lg font-semibold"}}, T(ctx, "wizard.step_method"));
    challengeChoice(ctx)(w);
    httpWebrootFields(ctx, data.Agents)(w);
    w.Element("div", {{"class", "hidden"}, {"data-challenge-for", "dns-01"}},
              dnsFields(ctx, data.Providers, data.Creds, user));
  });
}

void writeWizardStep4(const base::Context& ctx, html::Writer& w) {
  w.Element("section", {{"class", "hidden space-y-4"}, {"data-step", "4"}}, [&] {
    w.Element("h2", {{"class", "text-lg font-semibold"}}, T(ctx, "wizard.step_review"));
    w.Element("p", {{"class", "text-sm text-slate-400"}}, T(ctx, "wizard.review_hint"));
    wizardSummary(ctx)(w);
    formError()(w);
  });
}

}  // namespace

html::Component wizardSummary(const base::Context& ctx) {
  return [ctx](html::Writer& w) {
    w.Element("dl",
              {{"class", "grid grid-cols-[auto_minmax(0,1fr)] gap-x-4 gap-y-1 text-sm"},
               {"data-wizard-summary", ""},
               {"data-l-domain", T(ctx, "certs.col.domain")},
               {"data-l-sans", "SANs"},
               {"data-l-ca", T(ctx, "form.ca")},
               {"data-l-challenge", T(ctx, "form.challenge")},
               {"data-l-wildcard", T(ctx, "form.wildcard_label")},
               {"data-l-key", T(ctx, "detail.key_type")},
               {"data-l-dns", T(ctx, "detail.dns_provider")},
               {"data-l-cred", T(ctx, "wizard.dns_credential")},
               {"data-l-webroot", T(ctx, "form.webroot")},
               {"data-l-yes", T(ctx, "common.yes")},
               {"data-l-no", T(ctx, "common.no")}});
  };
}

html::Component WizardPage(const base::Context& ctx, User user, WizardData data) {
  return [ctx, user = std::move(user), data = std::move(data)](html::Writer& w) {
    Layout(ctx, NavSection::Domains, "New certificate", user, [&](html::Writer& out) {
      out.Element("div", {{"class", "mb-6"}}, [&] {
        writeBackLink(out, "/certificates", T(ctx, "wizard.back"));
        out.Element("h1", {{"class", "mt-2 text-2xl font-semibold text-white"}}, T(ctx, "wizard.title"));
        out.Element("p", {{"class", "mt-1 text-sm text-slate-400"}}, T(ctx, "wizard.subtitle"));
      });
      out.Element("div", {{"class", "card space-y-6 p-6"}, {"data-wizard", ""}}, [&] {
        out.Element("ol", {{"class", "flex flex-wrap gap-2"}, {"data-wizard-steps", ""}}, [&] {
          const char* labels[] = {"wizard.step_ca", "wizard.step_domains", "wizard.step_method", "wizard.step_review"};
          for (int i = 0; i < 4; i++) wizardStepBadge(i + 1, T(ctx, labels[i]))(out);
        });
        out.Element("form", {{"method", "post"}, {"action", "/certificates"}, {"hx-boost", "false"}, {"novalidate", true}},
                    [&] {
                      writeCSRF(out, user);
                      if (!data.AgentID.empty()) {
                        out.Void("input", {{"type", "hidden"}, {"name", "deploy_agent"}, {"value", data.AgentID}});
                        if (!data.Preset.empty()) {
                          out.Void("input", {{"type", "hidden"}, {"name", "deploy_preset"}, {"value", data.Preset}});
                        }
                      }
                      if (data.Self) {
                        out.Void("input", {{"type", "hidden"}, {"name", "self"}, {"value", "1"}});
                        out.Element("p", {{"class", "rounded-md border border-accent/40 bg-accent/10 px-3 py-2 text-sm"}},
                                    T(ctx, "wizard.self_hint"));
                      }
                      writeWizardStep1(ctx, out, data);
                      writeWizardStep2(ctx, out, data);
                      writeWizardStep3(ctx, out, data, user);
                      writeWizardStep4(ctx, out);
                      out.Element("div", {{"class", "mt-6 flex gap-2"}}, [&] {
                        out.Element("button", {{"type", "button"}, {"class", "btn btn-ghost"}, {"data-wizard-back", ""}},
                                    "\u2190 " + T(ctx, "common.back"));
                        out.Element("button", {{"type", "button"}, {"class", "btn btn-primary"}, {"data-wizard-next", ""}},
                                    T(ctx, "common.next") + " \u2192");
                        out.Element("button",
                                    {{"type", "submit"}, {"class", "btn btn-primary hidden"}, {"data-wizard-submit", ""}},
                                    T(ctx, "wizard.submit"));
                      });
                    });
      });
      wizardScript()(out);
    })(w);
    w.NameFailure("wizard");
  };
}

}  // namespace quorvane::web::views
