// The certificate form of the certificates page and the edit page, and the
// field groups the wizard shares. The layout's page script shows the
// fields of the chosen method, keeps the wildcard, names and method
// consistent and sends the form in the background; every element it acts
// on carries a data- attribute. Class texts stay literal so the stylesheet
// build finds them.

#include "web/views/certform_internal.h"

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "web/views/certificates_internal.h"
#include "web/views/dns_fields.h"
#include "web/views/islands_internal.h"
#include "web/views/projects_internal.h"
#include "web/views/text.h"

namespace quorvane::web::views {
namespace {

#include "page_scripts.inc"

constexpr html::Script kCertPrefill = kCertPrefillScript;

constexpr std::string_view kChallenges[] = {"http-01", "http-01-webroot", "http-01-agent", "dns-01", "tls-alpn-01"};

void writeChallengeChoice(const base::Context& ctx, html::Writer& w) {
  if (w.Stopped()) return;
  w.Element("div", [&] {
    w.Element("label", {{"for", "challenge"}, {"class", "label"}}, T(ctx, "form.challenge"));
    w.Element("select",
              {{"id", "challenge"},
               {"name", "challenge"},
               {"class", "input"},
               {"data-challenge-select", ""},
               {"aria-describedby", "challenge_desc"}},
              [&] {
                for (std::string_view code : kChallenges) {
                  w.Element("option", {{"value", code}}, T(ctx, "challenge." + std::string(code)));
                }
              });
    w.Element("div", {{"id", "challenge_desc"}, {"aria-live", "polite"}, {"class", "mt-1 min-h-[3rem] text-xs text-slate-400"}},
              [&] {
                bool first = true;
                for (std::string_view code : kChallenges) {
                  w.Element("p", {{"data-challenge-for", code}, html::Attr::If(!first, {"class", "hidden"})},
                            T(ctx, "challenge.desc." + std::string(code)));
                  first = false;
                }
              });
  });
}

void writeWildcardChoice(const base::Context& ctx, html::Writer& w) {
  if (w.Stopped()) return;
  w.Element("label", {{"class", "flex cursor-pointer items-center gap-2 text-sm"}, {"data-wildcard-row", ""}}, [&] {
    w.Void("input", {{"type", "checkbox"}, {"name", "wildcard"}, {"value", "1"}, {"data-wildcard", ""}});
    w.Element("span", {}, T(ctx, "form.wildcard_label"));
    w.Element("span", {{"class", "text-xs text-slate-400"}}, "(" + T(ctx, "form.wildcard_hint") + ")");
  });
  w.Element("div",
            {{"class", "invisible mt-1 min-h-[1rem] text-xs text-slate-400"},
             {"data-wildcard-names", ""},
             {"data-keep-space", ""},
             {"data-l-names", T(ctx, "form.wildcard_names")},
             {"data-l-dropped", T(ctx, "form.wildcard_dropped")}},
            [&] {
              w.Element("p", {{"data-names", ""}});
              w.Element("p", {{"class", "text-warn"}, {"data-dropped", ""}});
            });
}

void writeFieldError(html::Writer& w, std::string_view name) {
  w.Element("p", {{"id", std::string(name) + "-error"},
                  {"class", "mt-1 hidden break-words text-xs text-crit"},
                  {"role", "alert"},
                  {"data-field-error", name}});
}

void writeSansField(html::Writer& w, std::string_view label, std::string_view value) {
  if (w.Stopped()) return;
  w.Element("div", {{"data-sans-field", ""}}, [&] {
    w.Element("label", {{"for", "sans"}, {"class", "label"}}, label);
    w.Void("input", {{"type", "text"},
                     {"id", "sans"},
                     {"name", "sans"},
                     {"class", "input"},
                     {"placeholder", "www.example.com, api.example.com"},
                     {"aria-describedby", "sans-error"},
                     html::Attr::If(!value.empty(), {"value", value})});
    writeFieldError(w, "sans");
  });
}

void writeKeyTypeSelect(const base::Context& ctx, html::Writer& w, std::string_view selected) {
  if (w.Stopped()) return;
  w.Element("div", [&] {
    w.Element("label", {{"for", "key_type"}, {"class", "label"}}, T(ctx, "detail.key_type"));
    w.Element("select", {{"id", "key_type"}, {"name", "key_type"}, {"class", "input"}}, [&] {
      bool first = true;
      for (const std::string& code : certKeyTypes()) {
        bool mark = selected.empty() ? first : code == selected;
        w.Element("option", {{"value", code}, {"selected", mark}},
                  KeyTypeName(code) + " " + T(ctx, "form.key_note." + code));
        first = false;
      }
    });
    w.Element("p", {{"class", "mt-1 text-xs text-slate-400"}}, T(ctx, "form.key_type_hint"));
  });
}

void writeHTTPWebrootFields(const base::Context& ctx, html::Writer& w, std::span<const HTTPAgentOption> agents) {
  if (w.Stopped()) return;
  w.Element("div", {{"class", "hidden"}, {"data-challenge-for", "http-01-agent"}}, [&] {
    w.Element("label", {{"for", "http_agent_id"}, {"class", "label"}}, T(ctx, "form.agent"));
    if (agents.empty()) {
      w.Element("p", {{"class", "rounded-md border border-warn/30 bg-warn-bg px-3 py-2 text-sm text-warn"}},
                T(ctx, "form.no_agents"));
      return;
    }
    std::string outdated = T(ctx, "form.agent_outdated");
    w.Element("select", {{"id", "http_agent_id"}, {"name", "http_agent_id"}, {"class", "input"}}, [&] {
      for (const HTTPAgentOption& a : agents) {
        if (w.Stopped()) return;
        w.Element("option", {{"value", a.ID}, {"disabled", !a.Supported}}, a.Name + " " + (a.Supported ? "" : outdated));
      }
    });
  });
  w.Element("div", {{"class", "hidden"}, {"data-challenge-for", "http-01-webroot http-01-agent"}}, [&] {
    w.Element("label", {{"for", "http_webroot"}, {"class", "label"}}, T(ctx, "form.webroot"));
    w.Void("input", {{"type", "text"},
                     {"id", "http_webroot"},
                     {"name", "http_webroot"},
                     {"class", "input font-mono"},
                     {"placeholder", T(ctx, "form.webroot_placeholder")}});
    w.Element("p", {{"class", "mt-1 text-xs text-slate-400"}}, T(ctx, "form.webroot_help"));
  });
}

// Both EAB inputs are written empty: a stored HMAC key never goes back to
// the browser.
void writeEABInput(const base::Context& ctx, html::Writer& w, std::string_view name, std::string_view label_key,
                   std::string_view placeholder_key) {
  w.Element("div", [&] {
    w.Element("label", {{"for", name}, {"class", "label"}}, T(ctx, label_key));
    w.Void("input", {{"type", "text"},
                     {"id", name},
                     {"name", name},
                     {"class", "input font-mono"},
                     {"autocomplete", "off"},
                     {"placeholder", T(ctx, placeholder_key)}});
  });
}

void writeEABFields(const base::Context& ctx, html::Writer& w) {
  if (w.Stopped()) return;
  w.Element("details", {{"class", "rounded-lg border border-white/10 px-4 py-3"}}, [&] {
    w.Element("summary", {{"class", "cursor-pointer text-sm font-medium"}}, [&] {
      w.Text("External Account Binding (EAB)");
      w.Text(" ");
      w.Element("span", {{"class", "text-xs font-normal text-slate-400"}}, "\u2013 " + T(ctx, "eab.required"));
    });
    w.Element("div", {{"class", "mt-3 space-y-3"}}, [&] {
      w.Element("p", {{"class", "text-xs text-slate-400"}}, T(ctx, "eab.desc"));
      w.Element("ul", {{"class", "list-disc space-y-1 pl-5 text-xs text-slate-400"}}, [&] {
        w.Element("li", [&] {
          w.Element("strong", {}, "ZeroSSL:");
          w.Text(" Dashboard \u2192 Developer \u2192 EAB Credentials");
        });
        w.Element("li", [&] {
          w.Element("strong", {}, "Google:");
          w.Text(" ");
          w.Element("code", {}, "gcloud publicca external-account-keys create");
        });
      });
      w.Element("div", {{"class", "grid gap-4 sm:grid-cols-2"}}, [&] {
        writeEABInput(ctx, w, "eab_kid", "eab.kid", "eab.kid_placeholder");
        writeEABInput(ctx, w, "eab_hmac", "eab.hmac", "eab.hmac_placeholder");
      });
    });
  });
}

void writeNamesAndIssuance(const base::Context& ctx, html::Writer& w, const CertFormValues& values) {
  // Two columns on wide screens, filled row by row so each field on the
  // left stands level with its counterpart on the right.
  w.Element("div", {{"class", "grid gap-x-6 gap-y-4 lg:grid-cols-2"}}, [&] {
    w.Element("h3", {{"class", "form-section-title"}}, T(ctx, "form.section_names"));
    w.Element("h3", {{"class", "form-section-title hidden lg:block"}}, T(ctx, "form.section_validation"));
    w.Element("div", [&] {
      w.Element("label", {{"for", "common_name"}, {"class", "label"}}, T(ctx, "form.common_name"));
      w.Void("input", {{"type", "text"},
                       {"id", "common_name"},
                       {"name", "common_name"},
                       {"class", "input"},
                       {"placeholder", "shop.example.com"},
                       {"aria-describedby", "common_name-error"},
                       {"required", true}});
      writeFieldError(w, "common_name");
    });
    w.Element("div", [&] {
      w.Element("label", {{"for", "ca"}, {"class", "label"}}, T(ctx, "form.ca"));
      w.Element("select", {{"id", "ca"}, {"name", "ca"}, {"class", "input"}, {"data-ca-select", ""}}, [&] {
        bool listed = values.CA.empty();
        for (const CAChoice& c : kCAChoices) {
          listed = listed || c.Key == values.CA;
          w.Element("option", {{"value", c.Key}}, c.Label);
        }
        // A certificate from a directory of its own keeps it as its choice,
        // shown as the detail page shows it.
        if (!listed) w.Element("option", {{"value", values.CA}}, values.CA);
      });
    });
    w.Element("div", [&] { writeWildcardChoice(ctx, w); });
    w.Element("p",
              {{"class", "min-h-[2rem] text-xs text-warn"}, {"data-ca-for", "staging"}, {"data-keep-space", ""}},
              T(ctx, "ca.staging_short"));
    writeSansField(w, T(ctx, "form.sans"), "");
    writeChallengeChoice(ctx, w);
    writeKeyTypeSelect(ctx, w, values.KeyType);
  });
}

void writeLastRow(const base::Context& ctx, html::Writer& w, const CertFormValues& values,
                  std::span<const ProjectOption> projects) {
  bool with_projects = !projects.empty();
  std::string_view row_class =
      with_projects ? "grid gap-4 sm:grid-cols-2 lg:grid-cols-[minmax(0,1fr)_minmax(0,1fr)_auto] lg:items-end"
                    : "grid gap-4 sm:grid-cols-2 lg:grid-cols-[minmax(0,1fr)_auto] lg:items-end";
  w.Element("section", {{"class", "space-y-3"}}, [&] {
    w.Element("div", {{"class", row_class}}, [&] {
      writeProjectSelect(ctx, w, projects, values.ProjectID);
      w.Element("div", [&] {
        w.Element("label", {{"for", "account_email"}, {"class", "label"}}, T(ctx, "form.account_email"));
        w.Void("input", {{"type", "email"},
                         {"id", "account_email"},
                         {"name", "account_email"},
                         {"class", "input"},
                         {"placeholder", "admin@example.com"},
                         {"required", true}});
      });
      w.Element("div", {html::Attr::If(with_projects, {"class", "sm:col-span-2 lg:col-span-1"})}, [&] {
        w.Element("button", {{"type", "submit"}, {"class", "btn btn-primary w-full lg:w-auto"}},
                  values.ID.empty() ? T(ctx, "form.create") : T(ctx, "edit.save"));
      });
    });
    formError()(w);
  });
}

}  // namespace

html::Component createForm(const base::Context& ctx, CertFormValues values, User user,
                           std::vector<ProjectOption> projects, std::vector<DNSProviderOption> providers,
                           std::vector<CredOption> creds, std::vector<HTTPAgentOption> agents) {
  return [ctx, values = std::move(values), user = std::move(user), projects = std::move(projects),
          providers = std::move(providers), creds = std::move(creds), agents = std::move(agents)](html::Writer& w) {
    if (w.Stopped()) return;
    w.Element("form",
              {{"method", "post"},
               {"action", values.action()},
               {"class", "space-y-6"},
               {"hx-boost", "false"},
               {"data-fetch-submit", ""}},
              [&] {
                writeCSRF(w, user);
                writeNamesAndIssuance(ctx, w, values);
                w.Element("div", {{"class", "hidden"}, {"data-ca-for", "zerossl google"}}, [&] { writeEABFields(ctx, w); });
                w.Element("div", {{"class", "grid gap-4 lg:grid-cols-2"}, {"data-method-fields", ""}}, [&] {
                  writeHTTPWebrootFields(ctx, w, agents);
                  w.Element("div", {{"class", "hidden lg:col-span-2"}, {"data-challenge-for", "dns-01"}},
                            dnsFields(ctx, providers, creds, user));
                });
                writeLastRow(ctx, w, values, projects);
                if (values.ID.empty()) return;
                w.JSONIsland("quorvane-cert-prefill", certFormValue(values));
                certPrefillScript()(w);
              });
  };
}

html::Component challengeChoice(const base::Context& ctx) {
  return [ctx](html::Writer& w) { writeChallengeChoice(ctx, w); };
}

html::Component wildcardChoice(const base::Context& ctx) {
  return [ctx](html::Writer& w) { writeWildcardChoice(ctx, w); };
}

html::Component sansField(std::string label, std::string value) {
  return [label = std::move(label), value = std::move(value)](html::Writer& w) { writeSansField(w, label, value); };
}

html::Component fieldError(std::string name) {
  return [name = std::move(name)](html::Writer& w) { writeFieldError(w, name); };
}

html::Component keyTypeSelect(const base::Context& ctx, std::string selected) {
  return [ctx, selected = std::move(selected)](html::Writer& w) { writeKeyTypeSelect(ctx, w, selected); };
}

html::Component httpWebrootFields(const base::Context& ctx, std::vector<HTTPAgentOption> agents) {
  return [ctx, agents = std::move(agents)](html::Writer& w) { writeHTTPWebrootFields(ctx, w, agents); };
}

html::Component eabFields(const base::Context& ctx) {
  return [ctx](html::Writer& w) { writeEABFields(ctx, w); };
}

html::Component certPrefillScript() {
  return [](html::Writer& w) { w.InlineScript(kCertPrefill); };
}

}  // namespace quorvane::web::views
