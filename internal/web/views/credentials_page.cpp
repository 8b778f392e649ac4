#include "web/views/credentials_page.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "web/views/credentials_internal.h"
#include "web/views/icons.h"
#include "web/views/text.h"
#include "web/views/views_internal.h"

namespace quorvane::web::views {
namespace {

#include "page_scripts.inc"

constexpr html::Script kCredentialProvider = kCredentialProviderScript;

void WriteCSRFField(html::Writer& w, const User& user) {
  w.Void("input", {{"type", "hidden"}, {"name", "csrf_token"}, {"value", user.CSRF}});
}

void WriteEntriesCell(const base::Context& ctx, html::Writer& w, const CredentialRow& row) {
  w.Element("td", {{"class", "px-3 py-2"}, {"data-label", T(ctx, "creds.col.entries")}}, [&] {
    if (!row.Incomplete()) {
      w.Element("div", {{"class", "break-all font-mono text-xs text-slate-400"}}, row.KeyListIn(ctx));
      return;
    }
    w.Element("div", {{"class", "break-all font-mono text-xs text-warn"}}, row.KeyListIn(ctx));
    std::string hint = row.Missing.empty() ? T(ctx, "creds.format_hint") : T(ctx, "creds.missing", row.MissingList());
    w.Element("div", {{"class", "mt-1 text-xs text-warn"}}, hint);
  });
}

void WriteActionsCell(const base::Context& ctx, html::Writer& w, const User& user, const CredentialRow& row) {
  w.Element("td", {{"class", "px-3 py-2"}}, [&] {
    w.Element("div", {{"class", "flex justify-end gap-2"}}, [&] {
      std::string edit = T(ctx, "common.edit");
      w.Element("a",
                {{"href", "/credentials?edit=" + row.ID}, {"class", "btn btn-ghost btn-icon"}, {"title", edit}, {"aria-label", edit}},
                [&] { WriteIcon(w, "pencil", "h-4 w-4"); });
      w.Element("form",
                {{"method", "post"},
                 {"action", "/credentials/" + row.ID + "/delete"},
                 {"class", "inline"},
                 {"data-confirm", T(ctx, "creds.delete_confirm")}},
                [&] {
                  WriteCSRFField(w, user);
                  std::string del = T(ctx, "certs.delete");
                  w.Element("button", {{"type", "submit"}, {"class", "btn btn-danger btn-icon"}, {"title", del}, {"aria-label", del}},
                            [&] { WriteIcon(w, "trash", "h-4 w-4"); });
                });
    });
  });
}

void WriteCredentialsCard(const base::Context& ctx, html::Writer& w, const User& user,
                          const std::vector<CredentialRow>& credentials) {
  bool admin = user.IsAdmin();
  w.Element("section", {{"class", "card p-5 lg:col-span-2"}}, [&] {
    w.Element("h2", {{"class", "section-title mb-4"}}, T(ctx, "creds.stored"));
    if (credentials.empty()) {
      w.Element("p", {{"class", "text-sm text-slate-400"}}, T(ctx, "creds.empty"));
      return;
    }
    w.Element("div", {{"class", "overflow-x-auto"}}, [&] {
      w.Element("table", {{"class", "stack-table w-full text-left text-sm"}}, [&] {
        w.Element("thead", {{"class", "text-xs text-slate-400"}}, [&] {
          w.Element("tr", [&] {
            w.Element("th", {{"class", "px-3 py-2"}}, T(ctx, "notif.name"));
            w.Element("th", {{"class", "px-3 py-2"}}, T(ctx, "creds.provider"));
            w.Element("th", {{"class", "px-3 py-2"}}, T(ctx, "creds.col.entries"));
            w.Element("th", {{"class", "px-3 py-2"}}, T(ctx, "creds.col.created"));
            if (admin) w.Element("th", {{"class", "px-3 py-2 text-right"}}, T(ctx, "certs.col.actions"));
          });
        });
        w.Element("tbody", [&] {
          for (const auto& row : credentials) {
            w.Element("tr", {{"class", "border-t border-white/10"}}, [&] {
              w.Element("td", {{"class", "px-3 py-2 font-medium"}}, row.Name);
              w.Element("td", {{"class", "px-3 py-2"}, {"data-label", T(ctx, "creds.provider")}}, [&] {
                w.Element("span", {{"class", "inline-flex items-center gap-2"}}, [&] {
                  w.Void("img", {{"src", logoPath(row.Provider)}, {"alt", ""}, {"width", 18}, {"height", 18},
                                 {"class", "h-[18px] w-[18px]"}});
                  w.Element("span", {}, row.Provider);
                });
              });
              WriteEntriesCell(ctx, w, row);
              w.Element("td", {{"class", "px-3 py-2 whitespace-nowrap"}, {"data-label", T(ctx, "creds.col.created")}},
                        dateIn(ctx, row.CreatedAt));
              if (admin) WriteActionsCell(ctx, w, user, row);
            });
          }
        });
      });
    });
  });
}

void WriteProviderSelect(const base::Context& ctx, html::Writer& w, const std::optional<CredentialEdit>& edit,
                         const std::vector<DNSProviderOption>& providers) {
  std::string chosen = edit ? edit->Provider : std::string();
  bool chosen_popular = std::ranges::any_of(providers, [&](const DNSProviderOption& p) { return p.Popular && p.Code == chosen; });
  w.Element("select",
            {{"id", "cred_provider"},
             {"name", "provider"},
             {"class", "input"},
             {"required", true},
             {"onchange", "quorvaneProviderChanged(this.value)"}},
            [&] {
              w.Element("option", {{"value", ""}}, T(ctx, "creds.select"));
              w.Element("optgroup", {{"label", T(ctx, "creds.popular")}}, [&] {
                for (const auto& p : providers) {
                  if (!p.Popular) continue;
                  w.Element("option", {{"value", p.Code}, {"selected", edit && chosen_popular && p.Code == chosen}}, p.Name);
                }
              });
              std::string count = providerCountLabel(static_cast<std::int64_t>(providers.size()));
              w.Element("optgroup", {{"label", T(ctx, "creds.all_providers", count)}}, [&] {
                for (const auto& p : providers) {
                  w.Element("option", {{"value", p.Code}, {"selected", edit && !chosen_popular && p.Code == chosen}},
                            p.Name + " (" + p.Code + ")");
                }
              });
            });
}

void WriteFormCard(const base::Context& ctx, html::Writer& w, const User& user, const std::optional<CredentialEdit>& edit,
                   const std::vector<DNSProviderOption>& providers) {
  // The secrets belong to a provider: until one is chosen there is nothing to type them for.
  const bool chosen = edit && !edit->Provider.empty();
  w.Element("section", {{"id", "cred-form"}, {"class", "card p-5"}}, [&] {
    w.Element("h2", {{"class", "section-title mb-4"}}, T(ctx, edit ? "creds.edit" : "creds.new"));
    w.Element("form", {{"method", "post"}, {"action", credentialAction(edit)}, {"class", "space-y-4"}}, [&] {
      WriteCSRFField(w, user);
      w.Element("div", [&] {
        w.Element("label", {{"for", "cred_name"}, {"class", "label"}}, T(ctx, "notif.name"));
        w.Void("input", {{"type", "text"},
                         {"id", "cred_name"},
                         {"name", "name"},
                         {"class", "input"},
                         {"required", true},
                         {"placeholder", "hetzner-prod"},
                         {"value", editName(edit)}});
      });
      w.Element("div", [&] {
        w.Element("label", {{"for", "cred_provider"}, {"class", "label"}}, T(ctx, "creds.provider"));
        w.Element("div", {{"class", "flex items-center gap-2"}}, [&] {
          // No logo stands beside the empty choice; the script shows it once a provider is chosen.
          w.Void("img", {{"id", "cred_logo"}, {"src", logoPath(editProvider(edit, "fallback"))}, {"alt", ""}, {"width", 24},
                         {"height", 24}, {"class", chosen ? "h-6 w-6 shrink-0" : "hidden h-6 w-6 shrink-0"}});
          WriteProviderSelect(ctx, w, edit, providers);
        });
        w.Element("p", {{"class", "mt-1 text-xs text-slate-400"}},
                  T(ctx, "creds.provider_count", static_cast<std::int64_t>(providers.size())));
      });
      w.Element("div", [&] {
        w.Element("label", {{"for", "cred_secrets"}, {"class", "label"}}, T(ctx, "creds.secrets"));
        w.Element("textarea",
                  {{"id", "cred_secrets"},
                   {"name", "secrets"},
                   {"rows", 5},
                   {"class", "input font-mono"},
                   {"disabled", !chosen},
                   {"placeholder", T(ctx, "creds.secrets_placeholder")}},
                  edit ? edit->KeyLines() : std::string());
        w.Element("p", {{"class", "mt-1 text-xs text-slate-400"}}, T(ctx, edit ? "creds.edit_help" : "creds.secrets_help"));
      });
      if (edit) {
        w.Element("div", {{"class", "flex justify-end gap-2"}}, [&] {
          w.Element("a", {{"href", "/credentials"}, {"class", "btn btn-ghost"}}, T(ctx, "common.cancel"));
          w.Element("button", {{"type", "submit"}, {"class", "btn btn-primary"}}, T(ctx, "settings.save"));
        });
      } else {
        w.Element("button", {{"type", "submit"}, {"class", "btn btn-primary w-full"}}, T(ctx, "settings.save"));
      }
    });
    credentialProviderScript(providers)(w);
  });
}

void WriteAccountsCard(const base::Context& ctx, html::Writer& w, const std::vector<AccountRow>& accounts) {
  w.Element("section", {{"class", "card mt-6 p-5"}}, [&] {
    w.Element("h2", {{"class", "section-title mb-2"}}, T(ctx, "accounts.title"));
    w.Element("p", {{"class", "mb-4 text-sm text-slate-400"}}, T(ctx, "accounts.hint"));
    if (accounts.empty()) {
      w.Element("p", {{"class", "text-sm text-slate-400"}}, T(ctx, "accounts.empty"));
      return;
    }
    w.Element("div", {{"class", "overflow-x-auto"}}, [&] {
      w.Element("table", {{"class", "stack-table w-full text-left text-sm"}}, [&] {
        w.Element("thead", {{"class", "text-xs text-slate-400"}}, [&] {
          w.Element("tr", [&] {
            w.Element("th", {{"class", "px-3 py-2"}}, T(ctx, "accounts.ca"));
            w.Element("th", {{"class", "px-3 py-2"}}, T(ctx, "accounts.email"));
            w.Element("th", {{"class", "px-3 py-2 text-right"}}, T(ctx, "accounts.certificates"));
            w.Element("th", {{"class", "px-3 py-2"}}, T(ctx, "creds.col.created"));
          });
        });
        w.Element("tbody", [&] {
          for (const auto& a : accounts) {
            w.Element("tr", {{"class", "border-t border-white/10"}}, [&] {
              if (a.CA.empty()) {
                w.Element("td", {{"class", "px-3 py-2 mono text-xs break-all"}}, a.CAName());
              } else {
                w.Element("td", {{"class", "px-3 py-2"}}, a.CAName());
              }
              w.Element("td", {{"class", "px-3 py-2"}, {"data-label", T(ctx, "accounts.email")}}, [&] {
                if (a.Email.empty()) {
                  w.Element("span", {{"class", "text-slate-400"}}, T(ctx, "accounts.no_email"));
                } else {
                  w.Text(a.Email);
                }
              });
              w.Element("td", {{"class", "px-3 py-2 text-right"}, {"data-label", T(ctx, "accounts.certificates")}},
                        [&] { w.Text(a.Certificates); });
              w.Element("td", {{"class", "px-3 py-2 whitespace-nowrap"}, {"data-label", T(ctx, "creds.col.created")}},
                        dateIn(ctx, a.CreatedAt));
            });
          }
        });
      });
    });
  });
}

}  // namespace

html::Component credentialProviderScript(std::vector<DNSProviderOption> providers) {
  return [providers = std::move(providers)](html::Writer& w) {
    w.JSONIsland("quorvane-dns-keys", dnsKeysValue(providers));
    w.InlineScript(kCredentialProvider);
  };
}

html::Component CredentialsPage(const base::Context& ctx, User user, std::vector<CredentialRow> credentials,
                                std::optional<CredentialEdit> edit, std::vector<DNSProviderOption> providers,
                                std::vector<AccountRow> accounts) {
  return [ctx, user = std::move(user), credentials = std::move(credentials), edit = std::move(edit),
          providers = std::move(providers), accounts = std::move(accounts)](html::Writer& w) {
    w.Element("div", {{"class", "page-head"}}, [&] {
      w.Element("div", [&] {
        w.Element("h1", {{"class", "text-2xl font-semibold"}}, T(ctx, "creds.title"));
        w.Element("p", {{"class", "mt-1 text-sm text-slate-400"}}, T(ctx, "creds.subtitle"));
      });
    });
    // One column of at most the screen's width on a phone: a long stored
    // value must not widen the grid.
    w.Element("div", {{"class", "grid grid-cols-1 gap-6 lg:grid-cols-3"}}, [&] {
      WriteCredentialsCard(ctx, w, user, credentials);
      if (user.IsAdmin()) WriteFormCard(ctx, w, user, edit, providers);
    });
    WriteAccountsCard(ctx, w, accounts);
  };
}

}  // namespace quorvane::web::views
