// Fixture pages of the credential page and of the DNS provider fields, with
// a provider list made to show the ranking: popular and other providers
// whose names sort apart from their codes, more than the list shows at once,
// and a provider whose texts try to break out of the markup and the islands.

#include "fixtures_credentials.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/timefmt.h"
#include "html/writer.h"
#include "httpd/request.h"
#include "httpd/response.h"
#include "i18n/catalog.h"
#include "web/views/credentials_page.h"
#include "web/views/dns_fields.h"
#include "web/views/layout.h"
#include "page_writing.h"

namespace quorvane::e2e {
namespace {

using web::views::AccountRow;
using web::views::CredentialEdit;
using web::views::CredentialRow;
using web::views::CredOption;
using web::views::DNSProviderOption;

const std::string kHostile = "Quote \"q\" <b>bold</b> </script> \u2028 \xff";

std::vector<DNSProviderOption> FixtureProviders() {
  std::vector<DNSProviderOption> p = {
      {.Code = "hetzner", .Name = "Hetzner", .Keys = {"HETZNER_API_TOKEN"}, .Popular = true},
      {.Code = "dns", .Name = "Zone file (RFC 2136)",
       .Keys = {"RFC2136_NAMESERVER", "RFC2136_TSIG_KEY", "RFC2136_TSIG_SECRET"}},
      {.Code = "route53", .Name = "Amazon Route 53", .Keys = {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY"}, .Popular = true},
      {.Code = "dnspod", .Name = "Tencent Cloud DNSPod", .Keys = {"TENCENTCLOUD_SECRET_ID"}},
      {.Code = "inwx", .Name = "INWX", .Keys = {"INWX_USERNAME", "INWX_PASSWORD"}, .Popular = true},
      {.Code = "nicmanager", .Name = "DNSManager (nic)"},
      {.Code = "cloudflare", .Name = "Cloudflare", .Keys = {"CF_DNS_API_TOKEN"}, .Popular = true},
      {.Code = "acme-dns", .Name = "ACME-DNS", .Keys = {"ACME_DNS_API_BASE"}},
      {.Code = "dnsimple", .Name = "DNSimple", .Keys = {"DNSIMPLE_OAUTH_TOKEN"}},
      {.Code = "desec", .Name = "deSEC.io", .Keys = {"DESEC_TOKEN"}, .Popular = true},
      {.Code = "bunny", .Name = "Bunny DNS", .Keys = {"BUNNY_API_KEY"}},
      {.Code = "mydnsjp", .Name = "MyDNS.jp"},
      {.Code = "cloudns", .Name = "ClouDNS"},
      {.Code = "q\"'<b>&", .Name = kHostile, .Keys = {"KEY\"</script>"}},
  };
  // In reverse, so the list order is not the order of the names.
  for (int i = 60; i >= 1; i--) {
    std::string n = std::to_string(i);
    n.insert(0, 3 - n.size(), '0');
    p.push_back({.Code = "zone-" + n, .Name = "Zone " + n});
  }
  p.push_back({.Code = "manual", .Name = "Manual (no automation)"});
  return p;
}

std::vector<CredOption> FixtureCreds() {
  return {
      {.ID = "c1", .Name = "Hetzner prod", .Provider = "hetzner"},
      {.ID = "c2", .Name = "Cloudflare main", .Provider = "cloudflare"},
      {.ID = "c3", .Name = "Hetzner staging", .Provider = "hetzner"},
      {.ID = "c4", .Name = "Evil \"q\" <b>x</b> </script>", .Provider = "cloudflare"},
  };
}

base::Time Day(std::string_view rfc3339) { return base::ParseRFC3339(rfc3339).value_or(base::Time{}); }

std::vector<CredentialRow> FixtureRows() {
  return {
      {.ID = "c1", .Name = "Hetzner prod", .Provider = "hetzner", .Keys = {"HETZNER_API_TOKEN"},
       .CreatedAt = Day("2026-03-01T10:00:00Z")},
      {.ID = "c2", .Name = "AWS half", .Provider = "route53", .Keys = {"AWS_ACCESS_KEY_ID"},
       .Missing = {"AWS_SECRET_ACCESS_KEY"}, .CreatedAt = Day("2026-03-02T10:00:00Z")},
      {.ID = "c3", .Name = kHostile, .Provider = "manual", .CreatedAt = Day("2026-03-03T10:00:00Z")},
  };
}

std::vector<AccountRow> FixtureAccounts() {
  return {
      {.Email = "ops@example.com", .CADir = "https://acme-v02.api.letsencrypt.org/directory", .CA = "production",
       .Certificates = 3, .CreatedAt = Day("2026-02-01T10:00:00Z")},
      {.CADir = "https://ca.internal.example/acme/directory", .CreatedAt = Day("2026-02-02T10:00:00Z")},
  };
}

// The credential page; "edit" names the edited credential's provider.
void CredentialsPageFixture(web::testing::TestServer& t, httpd::Request& r, httpd::Response& w) {
  base::Context ctx = i18n::WithLang(r.Context(), "en");
  web::views::User user = t.server().ViewUserForTest("ann", r.Query().Get("role"), "csrf-creds");
  std::optional<CredentialEdit> edit;
  if (std::string_view provider = r.Query().Get("edit"); !provider.empty()) {
    edit = CredentialEdit{.ID = "c1", .Name = "Hetzner prod", .Provider = std::string(provider), .Keys = {"HETZNER_API_TOKEN"}};
  }
  auto body = web::views::CredentialsPage(ctx, user, FixtureRows(), edit, FixtureProviders(), FixtureAccounts());
  WriteHTML(w, ctx, web::views::Layout(ctx, web::views::NavSection::Credentials, "DNS credentials", user, body));
}

// A certificate form with "blocks" DNS field blocks (one by default),
// stored credentials unless "creds" is "0", and a second form whose
// rejection has no text.
void DNSFieldsFixture(web::testing::TestServer& t, httpd::Request& r, httpd::Response& w) {
  base::Context ctx = i18n::WithLang(r.Context(), "en");
  web::views::User user = t.server().ViewUserForTest("ann", r.Query().Get("role"), "csrf-creds");
  int blocks = r.Query().Get("blocks") == "2" ? 2 : 1;
  std::vector<CredOption> creds = r.Query().Get("creds") == "0" ? std::vector<CredOption>{} : FixtureCreds();
  auto body = [&](html::Writer& out) {
    out.Element("form", {{"id", "cert-form"}, {"method", "post"}, {"action", "/test/creds/reject"}, {"data-fetch-submit", ""}},
                [&] {
                  for (int i = 0; i < blocks; i++) web::views::dnsFields(ctx, FixtureProviders(), creds, user)(out);
                  web::views::formError()(out);
                  out.Element("button", {{"type", "submit"}, {"id", "save"}, {"class", "btn btn-primary"}}, "Save");
                });
    out.Element("form", {{"id", "empty-form"}, {"method", "post"}, {"action", "/test/status/400"}, {"data-fetch-submit", ""}},
                [&] {
                  web::views::formError()(out);
                  out.Element("button", {{"type", "submit"}, {"id", "send"}, {"class", "btn btn-ghost"}}, "Send");
                });
  };
  WriteHTML(w, ctx, web::views::Layout(ctx, web::views::NavSection::Domains, "New certificate", user, body));
}

}  // namespace

void RegisterCredentialFixtures(httpd::Router& router, web::testing::TestServer& t) {
  router.Handle("GET /test/creds/page", [&t](httpd::Request& r, httpd::Response& w) { CredentialsPageFixture(t, r, w); });
  router.Handle("GET /test/creds/dns", [&t](httpd::Request& r, httpd::Response& w) { DNSFieldsFixture(t, r, w); });
  router.Handle("POST /test/creds/reject", [](httpd::Request&, httpd::Response& w) {
    httpd::TextError(w, "  name: already taken\nchoose another name  \n", 400);
  });
  // Stands in for the logo route, so every image loads.
  router.Handle("GET /logo/{code}", [](httpd::Request&, httpd::Response& w) {
    w.Header().Set("Content-Type", "image/svg+xml");
    w.Header().Set("Cache-Control", "no-store");
    w.WriteHeader(200);
    w.Write(R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><circle cx="12" cy="12" r="10" fill="#888"/></svg>)");
  });
}

}  // namespace quorvane::e2e
