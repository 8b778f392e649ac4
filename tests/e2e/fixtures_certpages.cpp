// Fixture pages of the certificate page components, rendered as the
// handlers will render them, with view models of their own:
//
// /test/pages/list: the certificate list with one project group.
// /test/pages/detail: certificate c1 with the tasks t1 (nginx) and t2 (self).
// /test/pages/import: "use" is "import", "replace" or "ca".
// /test/pages/edit: "cert" is "http" (HTTP-01 with a stored DNS credential),
// "dns-project" (DNS-01 with the project's credential) or "wildcard".
// /test/pages/project: "project" is "dns" (with DNS settings), "plain"
// (without) or empty for a new project.
// /test/pages/picker: "preset" is "agent" (nginx on a2 with settings),
// "edit" (the task t9 on a1, edit mode) or empty.
// /test/pages/wizard: the wizard with two projects.
// /test/pages/links: boosted links to the other fixture pages.
// "role" picks the user's role (default "admin").

#include "fixtures_certpages.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "html/writer.h"
#include "httpd/request.h"
#include "httpd/response.h"
#include "web/views/cert_pages.h"
#include "web/views/layout.h"
#include "page_writing.h"

namespace quorvane::e2e {
namespace {

namespace views = web::views;
using html::Writer;

constexpr const char* kProjectID = "0123456789abcdef0123456789abcdef";

views::User PagesUser(web::testing::TestServer& t, httpd::Request& r) {
  std::string_view role = r.Query().Get("role");
  return t.server().ViewUserForTest("ann", role.empty() ? "admin" : role, "csrf-pages");
}

std::vector<views::ProjectOption> Projects() {
  return {{.ID = kProjectID, .Name = "Shop <&> \"Co\"", .DNSProvider = "hetzner", .DNSCredentialID = "c1",
           .DNSCredential = "Hetzner main", .CA = "production", .AccountEmail = "ops@shop.example"},
          {.ID = "11111111111111111111111111111111", .Name = "Intranet", .CA = "zerossl"}};
}

std::vector<views::DNSProviderOption> Providers() {
  return {{.Code = "hetzner", .Name = "Hetzner", .Keys = {"HETZNER_API_TOKEN"}, .Popular = true},
          {.Code = "cloudflare", .Name = "Cloudflare", .Keys = {"CF_DNS_API_TOKEN"}, .Popular = true}};
}

std::vector<views::CredOption> Creds() {
  return {{.ID = "c1", .Name = "Hetzner main", .Provider = "hetzner"},
          {.ID = "c2", .Name = "Cloudflare main", .Provider = "cloudflare"},
          {.ID = "c3", .Name = "Hetzner spare", .Provider = "hetzner"}};
}

std::vector<views::HTTPAgentOption> HTTPAgents() { return {{.ID = "a1", .Name = "web-01", .Supported = true}}; }

views::CertFormValues CertPageEditValues(std::string_view which) {
  views::CertFormValues v{.ID = "c42", .KeyType = "ec256", .CA = "staging", .AccountEmail = "stored@shop.example",
                          .EABKID = "kid-1"};
  if (which == "dns-project") {
    v.Title = v.CommonName = "shop.example.org";
    v.SANs = "www.shop.example.org, added.shop.example.org";
    v.Challenge = "dns-01";
    v.CA = "production";
    v.DNSProvider = "hetzner";
    v.DNSCredentialID = "project";
    v.ProjectID = kProjectID;
  } else if (which == "wildcard") {
    v.Title = "*.shop.example.org";
    v.CommonName = "shop.example.org";
    v.Wildcard = true;
    v.Challenge = "dns-01";
    v.DNSProvider = "cloudflare";
    v.DNSCredentialID = "c2";
  } else {
    v.Title = v.CommonName = "www.example.org";
    v.Challenge = "http-01";
    v.DNSProvider = "hetzner";
    v.DNSCredentialID = "c3";
  }
  return v;
}

views::DeployPickerData PickerData(std::string_view preset) {
  views::DeployPickerData d{
      .CertID = "c1",
      .CommonName = "shop.example.org",
      .Cards = {{.Type = "nginx", .Label = "NGINX", .Description = "Writes the files and reloads nginx",
                 .LogoCode = "nginx", .Compatible = true, .Server = true, .AgentOK = true,
                 .Fields = {{.Key = "cert_path", .Label = "Certificate path", .Required = true},
                            {.Key = "reload", .Label = "Reload", .Placeholder = "no", .Switch = true},
                            {.Key = "password", .Label = "Key password", .Secret = true}}},
                {.Type = "pfx", .Label = "PFX file", .Description = "Writes a PFX file", .LogoCode = "pfx",
                 .Compatible = true, .Server = true, .Fields = {{.Key = "path", .Label = "Path"}}}},
      .Agents = {{.ID = "a1", .Name = "web-01"}, {.ID = "a2", .Name = "web-02"}, {.ID = "a3", .Name = "web-03"}}};
  if (preset == "agent") {
    d.Preset = views::DeployPreset{.Type = "nginx", .AgentID = "a2",
                                   .Config = {{"cert_path", "/etc/nginx/</script><script>x</script>.pem"}, {"reload", "yes"}}};
  } else if (preset == "edit") {
    d.EditTaskID = "t9";
    d.Preset = views::DeployPreset{.Type = "nginx", .AgentID = "a1", .Config = {{"cert_path", "/etc/nginx/c.pem"}}};
  }
  return d;
}

views::CertDetail Detail() {
  base::Time now = base::RealClock::Get().Now();
  views::CertDetail d;
  d.Cert = views::CertRow{.ID = "c1", .CommonName = "shop.example.org", .Status = "active", .Challenge = "http-01",
                          .NotAfter = now + std::chrono::hours(24 * 50)};
  d.Tasks = {views::TaskRow{.ID = "t1", .Type = "nginx", .Agent = "web-01", .LastDeployAt = now, .Label = "NGINX",
                            .Logo = "nginx"},
             views::TaskRow{.ID = "t2", .Type = "self", .Label = "Quorvane itself", .Logo = "quorvane"}};
  return d;
}

views::ImportPageData ImportData(std::string_view use) {
  if (use == "replace") {
    return {.Cert = views::CertRow{.ID = "c7", .CommonName = "old.example.org", .Imported = true}};
  }
  return {.Projects = Projects(), .ForCA = use == "ca", .CanRenew = true};
}

void Links(Writer& w) {
  for (std::string_view cert : {"http", "dns-project", "wildcard"}) {
    w.Element("a", {{"id", "edit-" + std::string(cert)}, {"href", "/test/pages/edit?cert=" + std::string(cert)}, {"class", "block"}},
              cert);
  }
  w.Element("a", {{"id", "project-dns"}, {"href", "/test/pages/project?project=dns"}, {"class", "block"}}, "project");
}

void ServeCertPage(web::testing::TestServer& t, httpd::Request& r, httpd::Response& w) {
  base::Context ctx = RequestLang(r);
  const httpd::Values& q = r.Query();
  views::User user = PagesUser(t, r);
  std::string_view which = r.PathValue("page");
  const base::Clock& clock = base::RealClock::Get();
  html::Component page;
  if (which == "list") {
    views::ProjectGroup group{.Project = Projects()[0], .Rows = {Detail().Cert}};
    page = views::CertificatesPage(ctx, clock, user,
                                   {.Groups = {group},
                                    .Projects = Projects(),
                                    .Creds = Creds(),
                                    .Providers = Providers(),
                                    .Agents = HTTPAgents()});
  } else if (which == "detail") {
    page = views::CertificateDetailPage(ctx, clock, Detail(), user);
  } else if (which == "import") {
    page = views::CertificateImportPage(ctx, ImportData(q.Get("use")), user);
  } else if (which == "edit") {
    page = views::CertificateEditPage(ctx, CertPageEditValues(q.Get("cert")), user, Projects(), Creds(), Providers(), HTTPAgents());
  } else if (which == "project") {
    views::ProjectFormData data{.Providers = Providers(), .Creds = Creds()};
    if (q.Get("project") == "dns") data.Project = Projects()[0];
    if (q.Get("project") == "plain") data.Project = Projects()[1];
    page = views::ProjectFormPage(ctx, data, user);
  } else if (which == "picker") {
    page = views::DeployPickerPage(ctx, PickerData(q.Get("preset")), user);
  } else if (which == "wizard") {
    views::WizardData data{.Providers = Providers(), .Creds = Creds(), .Agents = HTTPAgents(), .Projects = Projects()};
    page = views::WizardPage(ctx, user, data);
  } else if (which == "links") {
    page = views::Layout(ctx, views::NavSection::Domains, "Domains", user, [](Writer& out) { Links(out); });
  } else {
    httpd::TextError(w, "no such page", 404);
    return;
  }
  WriteHTML(w, ctx, page);
}

}  // namespace

void RegisterCertPageFixtures(httpd::Router& router, web::testing::TestServer& t) {
  router.Handle("GET /test/pages/{page}", [&t](httpd::Request& r, httpd::Response& w) { ServeCertPage(t, r, w); });
}

}  // namespace quorvane::e2e
