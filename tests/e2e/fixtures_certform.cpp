// Fixture pages of the certificate form with its project select and
// prefill, the deploy picker and the first-certificate wizard, built from
// the real fragments inside the real layout, so the layout's page script,
// the DNS fields' script and the fragments' own scripts all run together.
//
// /test/certform/form: the certificate form. "edit" names a stored
// certificate of EditValues (empty: a new form); "projects=0" and
// "agents=0" leave those lists empty.
// /test/certform/picker: the deploy picker. "agents=0" offers no agent;
// "edit=1" edits task t9; "suggest=1" folds the grid into a details
// element; "ptype", "pagent", "pserver=1" and "cfg.KEY=value" make a preset.
// /test/certform/wizard: the wizard, posting to the echo route ("post=reject":
// to a refusal), with the project "project" preselected.

#include "fixtures_certform.h"

#include <string>
#include <string_view>
#include <vector>

#include "html/writer.h"
#include "httpd/request.h"
#include "httpd/response.h"
#include "i18n/catalog.h"
#include "web/views/certform_internal.h"
#include "web/views/deploypicker_internal.h"
#include "web/views/dns_fields.h"
#include "web/views/islands_internal.h"
#include "web/views/layout.h"
#include "web/views/projects_internal.h"
#include "web/views/text.h"
#include "web/views/wizard_internal.h"
#include "page_writing.h"

namespace quorvane::e2e {
namespace {

namespace views = web::views;
using html::Writer;

constexpr const char* kShopID = "0123456789abcdef0123456789abcdef";

std::vector<views::ProjectOption> FixtureProjects() {
  return {
      {.ID = kShopID, .Name = "Shop", .DNSProvider = "hetzner", .DNSCredentialID = "c1", .DNSCredential = "Hetzner main",
       .CA = "production", .AccountEmail = "ops@shop.example"},
      {.ID = "11111111111111111111111111111111", .Name = "Plain", .CA = "zerossl"},
      {.ID = "22222222222222222222222222222222", .Name = "Provider only", .DNSProvider = "cloudflare"},
      {.ID = "33333333333333333333333333333333", .Name = "Unnamed credential", .DNSProvider = "cloudflare",
       .DNSCredentialID = "c2", .AccountEmail = "dns@shop.example"},
  };
}

std::vector<views::DNSProviderOption> CertFormProviders() {
  return {
      {.Code = "hetzner", .Name = "Hetzner", .Keys = {"HETZNER_API_TOKEN"}, .Popular = true},
      {.Code = "cloudflare", .Name = "Cloudflare", .Keys = {"CF_DNS_API_TOKEN"}, .Popular = true},
      {.Code = "route53", .Name = "Amazon Route 53", .Keys = {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY"}},
  };
}

std::vector<views::CredOption> CertFormCreds() {
  return {
      {.ID = "c1", .Name = "Hetzner main", .Provider = "hetzner"},
      {.ID = "c2", .Name = "Cloudflare main", .Provider = "cloudflare"},
      {.ID = "c3", .Name = "Hetzner spare", .Provider = "hetzner"},
  };
}

std::vector<views::HTTPAgentOption> FixtureHTTPAgents() {
  return {{.ID = "a1", .Name = "web-01", .Supported = true}, {.ID = "a2", .Name = "old-02", .Supported = false},
          {.ID = "a3", .Name = "web-03", .Supported = true}};
}

// The stored certificates the edit form opens with.
views::CertFormValues EditValues(std::string_view name) {
  views::CertFormValues v{.ID = "c42", .KeyType = "ec384", .CA = "production", .AccountEmail = "stored@shop.example"};
  if (name == "dns-project") {
    v.CommonName = "shop.example.org";
    v.SANs = "www.shop.example.org";
    v.Challenge = "dns-01";
    v.DNSProvider = "hetzner";
    v.DNSCredentialID = "project";
    v.ProjectID = kShopID;
  } else if (name == "http-stored") {
    // Validated by HTTP-01 on an agent, with a DNS credential still stored.
    v.CommonName = "intranet.example.org";
    v.Challenge = "http-01-agent";
    v.HTTPWebroot = "/srv/www";
    v.HTTPAgentID = "a3";
    v.DNSProvider = "cloudflare";
    v.DNSCredentialID = "c2";
    v.EABKID = "kid-7";
    v.CA = "google";
  } else if (name == "wildcard") {
    v.Title = "*.shop.example.org";
    v.CommonName = "shop.example.org";
    v.SANs = "a.shop.example.org";
    v.Wildcard = true;
    v.Challenge = "dns-01";
    v.DNSProvider = "hetzner";
    v.DNSCredentialID = "c3";
    v.ProjectID = "11111111111111111111111111111111";
  } else if (name == "hostile") {
    v.CommonName = "shop.example.org";
    v.Challenge = "http-01-webroot";
    v.HTTPWebroot = "/var/www/</script><script>window.__pwned=1</script>&\u2028\u2029";
    v.EABKID = "kid <b>&amp;</b>";
  }
  return v;
}

views::User FixtureUser(web::testing::TestServer& t, httpd::Request& r) {
  std::string_view role = r.Query().Get("role");
  return t.server().ViewUserForTest("ann", role.empty() ? "admin" : role, "csrf-certform");
}

void CertFormPage(web::testing::TestServer& t, httpd::Request& r, httpd::Response& w) {
  base::Context ctx = RequestLang(r);
  const httpd::Values& q = r.Query();
  views::User user = FixtureUser(t, r);
  views::CertFormValues values = q.Has("edit") ? EditValues(q.Get("edit")) : views::CertFormValues{};
  auto projects = q.Get("projects") == "0" ? std::vector<views::ProjectOption>{} : FixtureProjects();
  auto agents = q.Get("agents") == "0" ? std::vector<views::HTTPAgentOption>{} : FixtureHTTPAgents();
  auto body = [&](Writer& out) {
    out.Element("section", {{"id", "cert-card"}, {"class", "card p-5"}},
                views::createForm(ctx, values, user, projects, CertFormProviders(), CertFormCreds(), agents));
  };
  WriteHTML(w, ctx, views::Layout(ctx, views::NavSection::Domains, values.ID.empty() ? "Domains" : "Edit certificate", user, body));
}

std::vector<views::DeployCard> FixtureCards() {
  return {
      {.Type = "nginx", .Label = "NGINX", .Description = "Writes the files and reloads nginx", .LogoCode = "nginx",
       .Compatible = true, .Server = true, .AgentOK = true,
       .Fields = {{.Key = "cert_path", .Label = "Certificate path", .Placeholder = "/etc/nginx/cert.pem", .Required = true},
                  {.Key = "reload", .Label = "Reload", .Placeholder = "no", .Switch = true},
                  {.Key = "password", .Label = "Key password", .Secret = true}}},
      {.Type = "iis", .Label = "IIS", .Description = "Binds the certificate in IIS", .LogoCode = "iis", .Compatible = true,
       .AgentOK = true, .Fields = {{.Key = "site", .Label = "Site", .Placeholder = "Default Web Site"}}},
      {.Type = "webhook", .Label = "Webhook", .Description = "Posts the certificate", .LogoCode = "webhook",
       .Compatible = true, .Server = true,
       .Fields = {{.Key = "url", .Label = "URL", .Placeholder = "https://hooks.example/x"},
                  {.Key = "body", .Label = "Body", .Textarea = true},
                  {.Key = "verify", .Label = "Verify TLS", .Switch = true}}},
      {.Type = "fortigate", .Label = "FortiGate", .Description = "Uploads to a FortiGate", .LogoCode = "fortigate",
       .Compatible = false, .Reason = "picker.withdrawn"},
  };
}

std::optional<views::DeployPreset> PresetOf(const httpd::Values& q) {
  if (!q.Has("ptype") && !q.Has("pagent") && !q.Has("pserver")) return std::nullopt;
  views::DeployPreset p{.Type = std::string(q.Get("ptype")), .AgentID = std::string(q.Get("pagent")),
                        .Server = q.Get("pserver") == "1"};
  for (const auto& [key, values] : q) {
    if (key.starts_with("cfg.") && !values.empty()) p.Config[key.substr(4)] = values.front();
  }
  return p;
}

void WritePicker(const base::Context& ctx, Writer& w, const views::User& user, const views::DeployPickerData& d,
                 bool suggest) {
  bool editing = !d.EditTaskID.empty();
  w.Element("div",
            {{"id", "picker"},
             {"class", "space-y-5"},
             {"data-picker", ""},
             {"data-default-mode", views::defaultRunMode(d)},
             {"data-msg-agent-only", views::T(ctx, "picker.only_agent")},
             {"data-msg-no-agent", views::T(ctx, "picker.no_agent_support")},
             html::Attr::If(editing, {"data-edit", ""})},
            [&] {
              w.Element("div", {{"class", "flex gap-4"}}, [&] {
                for (std::string_view mode : {"agent", "server"}) {
                  w.Element("label", {{"class", "flex items-center gap-2"}}, [&] {
                    w.Void("input", {{"type", "radio"}, {"name", "run_mode"}, {"value", mode}, {"data-mode", mode}});
                    w.Text(mode);
                  });
                }
              });
              w.Element("p", {{"class", "hidden"}, {"data-mode-hint", "agent"}}, "An agent runs the task.");
              w.Element("p", {{"class", "hidden"}, {"data-mode-hint", "server"}}, "The server runs the task.");
              w.Element("p", {{"class", "hidden text-warn"}, {"data-preset-unusable", ""}}, views::T(ctx, "picker.agent_cannot"));
              auto grid = [&] {
                w.Element("div", {{"class", "grid gap-3 sm:grid-cols-2"}, {"data-picker-cards", ""}}, [&] {
                  for (const auto& card : d.Cards) views::deployCard(ctx, card)(w);
                });
              };
              if (suggest) {
                w.Element("details", [&] {
                  w.Element("summary", {}, "Other targets");
                  grid();
                });
              } else {
                grid();
              }
              w.Element("div", {{"class", "hidden card p-5"}, {"data-picker-form", ""}}, [&] {
                w.Element("div", {{"class", "flex items-center gap-2"}}, [&] {
                  w.Void("img", {{"src", "/logo/manual"}, {"alt", ""}, {"class", "h-6 w-6"}, {"data-form-logo", ""}});
                  w.Element("h2", {{"data-form-title", ""}});
                });
                w.Element("form", {{"method", "post"}, {"action", views::formAction(d)}, {"data-form-el", ""}}, [&] {
                  w.Void("input", {{"type", "hidden"}, {"name", "csrf_token"}, {"value", user.CSRF}});
                  w.Void("input", {{"type", "hidden"}, {"name", "type"}, {"data-form-type", ""}});
                  for (const auto& card : d.Cards) views::deployFields(ctx, card, editing)(w);
                  w.Element("div", {{"class", "hidden"}, {"data-exec", "server"}}, [&] {
                    w.Void("input", {{"type", "hidden"}, {"name", "agent_id"}, {"value", "server"}, {"disabled", true}});
                  });
                  w.Element("div", {{"class", "hidden"}, {"data-exec", "agent"}}, [&] {
                    for (const auto& a : d.Agents) {
                      w.Element("label", {{"class", "flex items-center gap-2"}}, [&] {
                        w.Void("input", {{"type", "checkbox"}, {"name", "agent_id"}, {"value", a.ID}});
                        w.Text(a.Name);
                      });
                    }
                  });
                  w.Element("button", {{"type", "submit"}, {"class", "btn btn-primary"}}, "Save");
                });
              });
              if (d.Preset) w.JSONIsland("deploy-preset", views::deployPresetValue(*d.Preset));
              views::deployPickerScript()(w);
            });
}

void PickerPage(web::testing::TestServer& t, httpd::Request& r, httpd::Response& w) {
  base::Context ctx = RequestLang(r);
  const httpd::Values& q = r.Query();
  views::User user = FixtureUser(t, r);
  views::DeployPickerData d{.CertID = "c1", .CommonName = "shop.example.org", .Cards = FixtureCards(),
                            .Preset = PresetOf(q), .EditTaskID = q.Get("edit") == "1" ? "t9" : ""};
  if (q.Get("agents") != "0") d.Agents = {{.ID = "a1", .Name = "web-01"}, {.ID = "a2", .Name = "web-02"}};
  auto body = [&](Writer& out) {
    WritePicker(ctx, out, user, d, q.Get("suggest") == "1");
    // Room to scroll, so a choice scrolls the form into view.
    out.Element("div", {{"class", "h-screen"}});
  };
  WriteHTML(w, ctx, views::Layout(ctx, views::NavSection::Domains, "Deploy", user, body));
}

void WriteWizard(const base::Context& ctx, Writer& w, const views::User& user, std::string_view action,
                 std::string_view project) {
  using views::T;
  w.Element("div", {{"id", "wizard"}, {"class", "space-y-5"}, {"data-wizard", ""}}, [&] {
    w.Element("ol", {{"class", "flex flex-wrap gap-2"}, {"data-wizard-steps", ""}}, [&] {
      const char* labels[] = {"wizard.step_ca", "wizard.step_domains", "wizard.step_method", "wizard.step_review"};
      for (int i = 0; i < 4; i++) views::wizardStepBadge(i + 1, T(ctx, labels[i]))(w);
    });
    w.Element("form", {{"method", "post"}, {"action", action}, {"hx-boost", "false"}, {"novalidate", true}}, [&] {
      w.Void("input", {{"type", "hidden"}, {"name", "csrf_token"}, {"value", user.CSRF}});
      w.Element("section", {{"data-step", "1"}, {"class", "space-y-4"}}, [&] {
        views::projectSelect(ctx, FixtureProjects(), std::string(project))(w);
        w.Element("div", {{"class", "grid gap-3 sm:grid-cols-2"}}, [&] {
          views::caCard("staging", "letsencrypt", "Let's Encrypt", T(ctx, "ca.hint.staging"), true)(w);
          views::caCard("production", "letsencrypt", "Let's Encrypt", T(ctx, "ca.hint.production"), false)(w);
          views::caCard("zerossl", "zerossl", "ZeroSSL", T(ctx, "ca.hint.eab"), false)(w);
          views::caCard("google", "google", "Google Trust", T(ctx, "ca.hint.eab"), false)(w);
        });
        w.Element("p", {{"class", "text-warn"}, {"data-ca-for", "staging"}}, T(ctx, "ca.staging_hint"));
        w.Element("div", {{"class", "hidden"}, {"data-ca-for", "zerossl google"}}, views::eabFields(ctx));
        w.Element("label", {{"for", "account_email"}, {"class", "label"}}, T(ctx, "form.account_email"));
        w.Void("input", {{"type", "email"}, {"id", "account_email"}, {"name", "account_email"}, {"class", "input"},
                         {"required", true}});
      });
      w.Element("section", {{"data-step", "2"}, {"class", "hidden space-y-4"}}, [&] {
        w.Element("label", {{"for", "common_name"}, {"class", "label"}}, T(ctx, "form.common_name"));
        w.Void("input", {{"type", "text"}, {"id", "common_name"}, {"name", "common_name"}, {"class", "input"},
                         {"required", true}});
        views::wildcardChoice(ctx)(w);
        views::sansField(T(ctx, "wizard.sans"), "")(w);
        views::keyTypeSelect(ctx, "")(w);
      });
      w.Element("section", {{"data-step", "3"}, {"class", "hidden space-y-4"}}, [&] {
        views::challengeChoice(ctx)(w);
        views::httpWebrootFields(ctx, FixtureHTTPAgents())(w);
        w.Element("div", {{"class", "hidden"}, {"data-challenge-for", "dns-01"}},
                  views::dnsFields(ctx, CertFormProviders(), CertFormCreds(), user));
      });
      w.Element("section", {{"data-step", "4"}, {"class", "hidden space-y-4"}}, [&] {
        views::wizardSummary(ctx)(w);
        views::formError()(w);
      });
      w.Element("div", {{"class", "flex gap-2"}}, [&] {
        w.Element("button", {{"type", "button"}, {"class", "btn btn-ghost"}, {"data-wizard-back", ""}}, "Back");
        w.Element("button", {{"type", "button"}, {"class", "btn btn-primary"}, {"data-wizard-next", ""}}, "Next");
        w.Element("button", {{"type", "submit"}, {"class", "hidden btn btn-primary"}, {"data-wizard-submit", ""}}, "Create");
      });
    });
    views::wizardScript()(w);
  });
}

void WizardPage(web::testing::TestServer& t, httpd::Request& r, httpd::Response& w) {
  base::Context ctx = RequestLang(r);
  views::User user = FixtureUser(t, r);
  std::string_view action = r.Query().Get("post") == "reject" ? "/test/certform/reject" : "/test/echo?next=/test/page/empty";
  auto body = [&](Writer& out) { WriteWizard(ctx, out, user, action, r.Query().Get("project")); };
  WriteHTML(w, ctx, views::Layout(ctx, views::NavSection::Domains, "New certificate", user, body));
}

}  // namespace

void RegisterCertFormFixtures(httpd::Router& router, web::testing::TestServer& t) {
  router.Handle("GET /test/certform/form", [&t](httpd::Request& r, httpd::Response& w) { CertFormPage(t, r, w); });
  router.Handle("GET /test/certform/picker", [&t](httpd::Request& r, httpd::Response& w) { PickerPage(t, r, w); });
  router.Handle("GET /test/certform/wizard", [&t](httpd::Request& r, httpd::Response& w) { WizardPage(t, r, w); });
  router.Handle("POST /test/certform/reject", [](httpd::Request&, httpd::Response& w) {
    httpd::TextError(w, "  common name: not a valid domain name \n", 400);
  });
}

}  // namespace quorvane::e2e
