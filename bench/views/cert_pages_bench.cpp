// The certificate pages at their largest, each whole page with its layout
// written into a sink that discards the bytes, on one core: the list of
// 10,000 certificates in 200 project groups and a local-CA group, the
// detail page of a certificate with 20 tasks and 500 history entries, and
// the deploy picker with 27 cards and 1,000 agents. Prints the median of
// repeated runs and the bytes. Goals: under 200 ms, 5 ms and 10 ms.
#include <fmt/format.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/timefmt.h"
#include "html/writer.h"
#include "i18n/catalog.h"
#include "web/views/cert_pages.h"
#include "../small.h"

namespace quorvane {
namespace {

namespace views = web::views;
using std::chrono::hours;

class DiscardSink final : public html::Sink {
 public:
  Result<void> Write(std::string_view data) override {
    bytes += data.size();
    return {};
  }
  std::size_t bytes = 0;
};

views::CertRow Row(int i, base::Time now) {
  return views::CertRow{.ID = fmt::format("{:032x}", i),
                        .CommonName = fmt::format("host-{:05d}.shop.example.org", i),
                        .SANs = {fmt::format("www.host-{:05d}.shop.example.org", i)},
                        .Status = i % 10 == 0 ? "error" : "active",
                        .Challenge = i % 2 == 0 ? "dns-01" : "http-01",
                        .DNSProvider = "cloudflare",
                        .NotAfter = now + hours(24 * (i % 90)),
                        .LastError = i % 10 == 0 ? "order failed: rate limited <urn:acme> & more" : "",
                        .AgentCount = 2};
}

views::TaskRow Task(int i, base::Time now) {
  return views::TaskRow{.ID = fmt::format("{:032x}", i),
                        .Type = i % 2 == 0 ? "nginx" : "file",
                        .Agent = fmt::format("web-{:02d}", i % 7),
                        .LastDeployAt = now - hours(i + 1),
                        .LastDeployError = i % 5 == 0 ? "permission denied" : "",
                        .Label = i % 2 == 0 ? "nginx" : "File",
                        .Logo = i % 2 == 0 ? "nginx" : "file"};
}

html::Component ListPage(const base::Context& ctx, const base::Clock& clock, const views::User& user, base::Time now) {
  std::vector<views::ProjectGroup> groups;
  std::vector<views::ProjectOption> projects;
  int n = 0;
  for (int g = 0, groups_n = bench::Size(200, 4); g < groups_n; g++) {
    views::ProjectOption p{.ID = fmt::format("{:032x}", 1'000'000 + g), .Name = fmt::format("Project {}", g),
                           .DNSProvider = "cloudflare", .DNSCredentialID = "c1", .DNSCredential = "Cloudflare main"};
    views::ProjectGroup group{.Project = p};
    for (int i = 0; i < 49; i++) {
      views::CertRow row = Row(n++, now);
      row.Tasks = {Task(n, now), Task(n + 1, now), Task(n + 2, now)};
      group.Rows.push_back(std::move(row));
    }
    projects.push_back(p);
    groups.push_back(std::move(group));
  }
  views::ProjectGroup local;
  for (int c = 0; c < 10; c++) {
    views::CAGroup ca{.CA = views::LocalCARow{.ID = fmt::format("ca{}", c), .Name = fmt::format("CA {}", c)},
                      .Depth = c == 0 ? 0 : 1};
    for (int i = 0; i < 20; i++) {
      views::CertRow row = Row(n++, now);
      row.Internal = true;
      ca.Rows.push_back(std::move(row));
    }
    local.CAs.push_back(std::move(ca));
  }
  groups.push_back(std::move(local));
  std::vector<views::CredOption> creds{{.ID = "c1", .Name = "Cloudflare main", .Provider = "cloudflare"}};
  std::vector<views::DNSProviderOption> providers{{.Code = "cloudflare", .Name = "Cloudflare", .Keys = {"CF_DNS_API_TOKEN"}}};
  return views::CertificatesPage(ctx, clock, user,
                                 {.Groups = std::move(groups),
                                  .Projects = std::move(projects),
                                  .Creds = creds,
                                  .Providers = providers,
                                  .Agents = {{.ID = "a1", .Name = "web-01", .Supported = true}}});
}

html::Component DetailPage(const base::Context& ctx, const base::Clock& clock, const views::User& user, base::Time now) {
  views::CertDetail d{.Cert = Row(1, now), .Account = "ops@example.org", .KeyType = "ECDSA P-256",
                      .CADir = "https://acme-v02.api.letsencrypt.org/directory", .DNS = "cloudflare"};
  for (int i = 0; i < 20; i++) d.Tasks.push_back(Task(i, now));
  for (int i = 0; i < 500; i++) {
    d.History.push_back(views::HistoryRow{.Event = i % 3 == 0 ? "deployed" : "renewed",
                                          .Detail = fmt::format("target {} <ok> & done", i),
                                          .CreatedAt = now - hours(i)});
  }
  return views::CertificateDetailPage(ctx, clock, std::move(d), user);
}

html::Component PickerPage(const base::Context& ctx, const views::User& user) {
  views::DeployPickerData d{.CertID = "c1", .CommonName = "shop.example.org"};
  for (int i = 0; i < 27; i++) {
    views::DeployCard card{.Type = fmt::format("type{}", i), .Label = fmt::format("Target {}", i),
                           .Description = "Writes the files and reloads the service", .LogoCode = "nginx",
                           .Compatible = i % 9 != 8, .Reason = "picker.no_agent_support", .Server = i % 3 == 0,
                           .AgentOK = true};
    for (int f = 0; f < 5; f++) {
      card.Fields.push_back(views::DeployField{.Key = fmt::format("field{}", f), .Label = fmt::format("Field {}", f),
                                               .Placeholder = "/etc/ssl/x.pem", .Help = "Where the file goes",
                                               .Required = f == 0, .Secret = f == 4, .Switch = f == 3});
    }
    d.Cards.push_back(std::move(card));
  }
  for (int i = 0; i < 1000; i++) d.Agents.push_back({.ID = fmt::format("{:032x}", i), .Name = fmt::format("web-{:04d}", i)});
  d.Preset = views::DeployPreset{.Type = "type3", .AgentID = fmt::format("{:032x}", 7), .Config = {{"field0", "/etc/x"}}};
  return views::DeployPickerPage(ctx, std::move(d), user);
}

struct Figure {
  double millis = 0;
  std::size_t bytes = 0;
};

Figure Measure(const base::Context& ctx, const html::Component& page, int runs) {
  std::vector<double> millis;
  std::size_t bytes = 0;
  for (int run = 0; run < runs; run++) {
    DiscardSink sink;
    auto start = std::chrono::steady_clock::now();
    {
      html::Writer w(sink, ctx);
      page(w);
      if (!w.Finish()) return {-1, 0};
    }
    millis.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    bytes = sink.bytes;
  }
  std::nth_element(millis.begin(), millis.begin() + millis.size() / 2, millis.end());
  return {millis[millis.size() / 2], bytes};
}

int Run() {
  // One core: a page is written on one request task.
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  sched_setaffinity(0, sizeof one, &one);

  base::Time now = *base::ParseRFC3339("2026-03-01T12:00:00Z");
  base::FakeClock clock(now);
  views::User user{.Username = "ann", .Role = "admin", .CSRF = "0123456789abcdef0123456789abcdef"};
  base::Context ctx = i18n::WithLang(base::Context::Background(), "en");

  struct Page {
    const char* name;
    html::Component page;
    int runs;
    double goal;
  };
  const Page pages[] = {
      {"views_certificates_page_10000_rows", ListPage(ctx, clock, user, now), bench::Size(11, 1), 200},
      {"views_detail_page_20_tasks_500_history", DetailPage(ctx, clock, user, now), bench::Size(101, 2), 5},
      {"views_picker_page_27_cards_1000_agents", PickerPage(ctx, user), bench::Size(101, 2), 10},
  };
  for (const Page& p : pages) {
    Figure f = Measure(ctx, p.page, p.runs);
    if (f.millis < 0) return 1;
    fmt::print("figure {}: {:.2f} ms\n", p.name, f.millis);
    fmt::print("figure {}_bytes: {} bytes\n", p.name, f.bytes);
    fmt::print("ratio {}_to_budget: {:.2f}\n", p.name, f.millis / p.goal);
  }
  return 0;
}

}  // namespace
}  // namespace quorvane

int main() { return quorvane::Run(); }
