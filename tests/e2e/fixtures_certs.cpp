// Fixtures of the certificate fragments for the page test host: the
// certificate table with its task lists, the project and local CA cards,
// and the problem-report button and dialogs of the detail page, all from
// fixed view models on a fake clock.

#include "fixtures_certs.h"

#include <chrono>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/timefmt.h"
#include "web/views/certificates_internal.h"
#include "web/views/detail_internal.h"
#include "web/views/projects_internal.h"

namespace quorvane::e2e {
namespace {

namespace views = web::views;
using std::chrono::hours;

const base::Time kNow = *base::ParseRFC3339("2026-03-01T12:00:00Z");

const base::Clock& FixtureClock() {
  static const auto* clock = new base::FakeClock(kNow);
  return *clock;
}

// Forms post with this token; the test host's real handlers refuse it.
views::User FixtureUser() { return views::User{.Username = "ann", .Role = "admin", .CSRF = "fixture-csrf"}; }

views::TaskRow Task(std::string id, std::string type, std::string error) {
  return views::TaskRow{.ID = std::move(id),
                        .Type = type,
                        .Agent = "web-01",
                        .LastDeployAt = kNow - hours(3),
                        .LastDeployError = std::move(error),
                        .Label = type,
                        .Logo = type};
}

std::vector<views::CertRow> Rows() {
  views::CertRow shop{.ID = "c1",
                      .CommonName = "shop.example.org",
                      .SANs = {"www.shop.example.org", "api.shop.example.org"},
                      .Status = "error",
                      .Challenge = "dns-01",
                      .DNSProvider = "cloudflare",
                      .NotAfter = kNow + hours(24 * 10),
                      .LastError = "order failed: <urn:acme:error:rateLimited>\ntoo many certificates & retries",
                      .AgentCount = 1,
                      .Tasks = {Task("t1", "nginx", ""), Task("t2", "file", "permission denied")}};
  views::CertRow imported{.ID = "c2",
                          .CommonName = "legacy.example.org",
                          .Status = "active",
                          .NotAfter = kNow + hours(24 * 200),
                          .Imported = true};
  views::CertRow issuing{.ID = "c3", .CommonName = "new.example.org", .Status = "pending", .Challenge = "http-01"};
  return {shop, imported, issuing};
}

views::CertDetail Detail(std::string reopen) {
  views::CertDetail d;
  d.Cert = Rows()[0];
  d.Tasks = d.Cert.Tasks;
  d.Tasks[1].Problem = views::ProblemDialog{.Redacted = "{\n  \"domain\": \"domain-1.tld\"\n}",
                                            .Plain = "{\n  \"domain\": \"shop.example.org\"\n}"};
  d.ProblemReopen = std::move(reopen);
  return d;
}

void WriteDetail(const base::Context& ctx, html::Writer& w, const views::CertDetail& d) {
  w.Element("section", {{"id", "detail"}, {"class", "card p-5"}}, [&] {
    views::writeStepper(ctx, w, d.Steps());
    w.Element("ul", {{"id", "detail-tasks"}}, [&] {
      for (const views::TaskRow& t : d.Tasks) {
        w.Element("li", {{"class", "flex items-center gap-2"}}, [&] {
          views::writeTaskSummary(ctx, w, t);
          views::writeTaskStatus(ctx, w, t);
          if (t.Problem) views::writeProblemButton(ctx, w, t);
        });
      }
    });
  });
  views::writeProblemDialogs(ctx, w, FixtureUser(), d);
}

}  // namespace

void CertsFixture(const base::Context& ctx, html::Writer& w) {
  const base::Clock& clock = FixtureClock();
  views::User user = FixtureUser();
  w.Element("div", {{"id", "certs"}, {"class", "space-y-6"}}, [&] {
    views::ProjectGroup project{.Project = {.ID = "0123456789abcdef0123456789abcdef",
                                            .Name = "Shop",
                                            .DNSProvider = "cloudflare",
                                            .DNSCredentialID = "cred1",
                                            .DNSCredential = "Cloudflare main"},
                                .Rows = Rows()};
    views::writeProjectCard(ctx, clock, w, user, project, true);
    views::LocalCARow root{.ID = "r1", .Name = "Root One", .Root = true, .NotAfter = kNow + hours(24 * 3650), .HasKey = true};
    views::CertRow leaf{.ID = "c4", .CommonName = "intranet.corp", .Status = "active", .NotAfter = kNow + hours(24 * 20),
                        .Internal = true, .LocalCAID = "r1"};
    views::ProjectGroup cas{.CAs = {views::CAGroup{.CA = root, .Rows = {leaf}, .Expiring = 1}}};
    views::writeCAGroupCard(ctx, clock, w, user, cas);
    WriteDetail(ctx, w, Detail(""));
  });
  // Room to scroll the page.
  w.Element("div", {{"id", "tall"}, {"class", "h-screen"}}, [&] { w.Element("div", {{"class", "h-screen"}}); });
}

void CertsReopenFixture(const base::Context& ctx, html::Writer& w) { WriteDetail(ctx, w, Detail("t2")); }

void CertsLongFixture(const base::Context& ctx, html::Writer& w) {
  // Far more rows than a screen holds; the last one has an error and tasks.
  std::vector<views::CertRow> rows;
  for (int i = 0; i < 400; i++) {
    std::string n = std::to_string(1000 + i);
    rows.push_back({.ID = "long" + n,
                    .CommonName = "site" + n + ".example.org",
                    .SANs = {"www.site" + n + ".example.org"},
                    .Status = "active",
                    .Challenge = "http-01",
                    .NotAfter = kNow + hours(24 * 90)});
  }
  views::CertRow& last = rows.back();
  last.Status = "error";
  last.LastError = "order failed: rate limited";
  last.AgentCount = 1;
  last.Tasks = {Task("t9", "nginx", "")};
  views::ProjectGroup group{.Rows = std::move(rows)};
  w.Element("div", {{"id", "certs"}},
            [&] { views::writeProjectCard(ctx, FixtureClock(), w, FixtureUser(), group, false); });
}

}  // namespace quorvane::e2e
