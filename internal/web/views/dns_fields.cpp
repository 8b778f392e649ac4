#include "web/views/dns_fields.h"

#include <string>
#include <utility>

#include "web/views/credentials_internal.h"
#include "web/views/text.h"

namespace quorvane::web::views {
namespace {

#include "page_scripts.inc"

constexpr html::Script kDNSFields = kDNSFieldsScript;

void WriteProviderField(const base::Context& ctx, html::Writer& w) {
  w.Element("div", [&] {
    w.Element("label", {{"for", "dns_provider"}, {"class", "label"}}, T(ctx, "form.dns_provider"));
    w.Element("div", {{"class", "relative flex items-center gap-2"}}, [&] {
      w.Element("span",
                {{"class", "flex h-9 w-9 shrink-0 items-center justify-center rounded-md border border-white/10 bg-white/5"}},
                [&] {
                  w.Void("img", {{"src", "/logo/manual"}, {"alt", ""}, {"width", 20}, {"height", 20}, {"class", "h-5 w-5"},
                                 {"data-dns-logo", ""}});
                });
      w.Void("input", {{"type", "text"},
                       {"id", "dns_provider"},
                       {"name", "dns_provider"},
                       {"class", "input"},
                       {"placeholder", "hetzner, cloudflare, \u2026"},
                       {"autocomplete", "off"},
                       {"spellcheck", "false"},
                       {"role", "combobox"},
                       {"aria-autocomplete", "list"},
                       {"aria-expanded", "false"},
                       {"data-dns-provider", ""}});
      w.Element("div", {{"role", "listbox"}, {"class", "combo-list hidden"}, {"data-dns-list", ""}});
    });
  });
}

void WriteNewCredentialBox(const base::Context& ctx, html::Writer& w) {
  w.Element("div", {{"class", "hidden space-y-2 sm:col-span-2"}, {"data-new-cred", ""}}, [&] {
    w.Element("label", {{"for", "new_cred_secrets"}, {"class", "label"}}, T(ctx, "creds.secrets"));
    w.Element("textarea",
              {{"id", "new_cred_secrets"},
               {"name", "new_cred_secrets"},
               {"rows", 4},
               {"class", "input font-mono"},
               {"placeholder", T(ctx, "creds.secrets_placeholder")},
               {"data-new-cred-secrets", ""}},
              "");
    w.Element("p", {{"class", "text-xs text-slate-400"}}, T(ctx, "creds.secrets_help"));
    w.Element("label", {{"for", "new_cred_name"}, {"class", "label"}}, T(ctx, "wizard.new_cred_name"));
    w.Void("input", {{"type", "text"},
                     {"id", "new_cred_name"},
                     {"name", "new_cred_name"},
                     {"class", "input"},
                     {"placeholder", "hetzner"},
                     {"data-new-cred-name", ""}});
    w.Element("p", {{"class", "text-xs text-slate-400"}}, T(ctx, "wizard.new_cred_name_help"));
  });
}

void WriteCredentialField(const base::Context& ctx, html::Writer& w, const std::vector<CredOption>& creds, bool admin) {
  w.Element("div", [&] {
    w.Element("label", {{"for", "dns_credential_id"}, {"class", "label"}}, T(ctx, "wizard.dns_credential"));
    w.Element("select", {{"id", "dns_credential_id"}, {"name", "dns_credential_id"}, {"class", "input"}, {"data-dns-cred", ""}},
              [&] {
                for (const auto& c : creds) {
                  w.Element("option", {{"value", c.ID}, {"data-provider", c.Provider}}, c.Name + " (" + c.Provider + ")");
                }
                w.Element("option", {{"value", "project"}, {"data-project-option", ""}, {"hidden", true}, {"disabled", true}}, "");
                if (admin) w.Element("option", {{"value", "new"}}, T(ctx, "wizard.dns_credential_new"));
                w.Element("option", {{"value", ""}}, T(ctx, "wizard.dns_credential_none"));
              });
    w.Element("p", {{"class", "mt-1 text-xs text-slate-400"}}, T(ctx, "wizard.dns_credential_help"));
  });
  if (admin) WriteNewCredentialBox(ctx, w);
}

void WriteNoCredentialsWarning(const base::Context& ctx, html::Writer& w) {
  w.Element("p", {{"class", "rounded-md border border-warn/30 bg-warn-bg px-3 py-2 text-sm text-warn sm:col-span-2"}}, [&] {
    w.Text(T(ctx, "wizard.no_creds_before"));
    w.Text(" ");
    w.Element("a", {{"href", "/credentials"}, {"class", "underline"}}, T(ctx, "creds.title"));
    w.Text(T(ctx, "wizard.no_creds_after"));
  });
}

}  // namespace

std::vector<dnsProviderItem> dnsProviderList(std::span<const DNSProviderOption> providers) {
  std::vector<dnsProviderItem> items;
  items.reserve(providers.size());
  for (const auto& p : providers) items.push_back(dnsProviderItem{.Code = p.Code, .Name = p.Name, .Popular = p.Popular});
  return items;
}

html::Component dnsFields(const base::Context& ctx, std::vector<DNSProviderOption> providers,
                          std::vector<CredOption> creds, User user) {
  return [ctx, providers = std::move(providers), creds = std::move(creds), admin = user.IsAdmin()](html::Writer& w) {
    w.Element("div", {{"class", "grid gap-4 sm:grid-cols-2"}, {"data-dns-fields", ""}}, [&] {
      WriteProviderField(ctx, w);
      if (!creds.empty() || admin) {
        WriteCredentialField(ctx, w, creds, admin);
      } else {
        WriteNoCredentialsWarning(ctx, w);
      }
      w.JSONIsland("quorvane-dns-fields-keys", dnsKeysValue(providers));
      w.JSONIsland("quorvane-dns-providers", dnsProviderItemsValue(dnsProviderList(providers)));
      dnsFieldsScript()(w);
    });
  };
}

html::Component dnsFieldsScript() {
  return [](html::Writer& w) { w.InlineScript(kDNSFields); };
}

html::Component formError() {
  return [](html::Writer& w) {
    w.Element("div",
              {{"class", "hidden whitespace-pre-line rounded-md border border-crit/30 bg-crit-bg px-3 py-2 text-sm text-crit"},
               {"role", "alert"},
               {"data-form-error", ""}});
  };
}

}  // namespace quorvane::web::views
