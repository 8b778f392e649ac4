// The application plans of one agent's detail page at scale: an agent whose
// last scan holds 2,000 applications, against 10,000 managed certificates,
// each call as a page view makes it: with the report and certificates
// unchanged since the last view, and the first view after a new report
// (stored beside the agent API, and uploaded through it), after a
// certificate write and after a rename. Beside it the same best-certificate
// questions answered by the plain scan over every certificate, which the
// plan replaces with its index.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/file.h"
#include "base/must_testing.h"
#include "discover/report.h"
#include "httpd/exchange_testing.h"
#include "httpd/request.h"
#include "httpd/response.h"
#include "httpd/router.h"
#include "logging/logging.h"
#include "store/agent_repo.h"
#include "store/certificate_repo.h"
#include "store/db.h"
#include "store/deployment_task_repo.h"
#include "web/agentapi/agentapi_testing.h"
#include "web/agents/agentpages_testing.h"
#include "store/repos.h"
#include "web/server.h"
#include "../small.h"
#include "../temp_dir.h"

namespace {

using quorvane::base::testing::Must;

using namespace quorvane;
using Clock = std::chrono::steady_clock;

const int kCertificates = quorvane::bench::Size(10'000, 600);
const int kApps = quorvane::bench::Size(2'000, 100);
const int kRuns = quorvane::bench::Size(21, 2);

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The median time of f, each call after an untimed prepare.
template <class P, class F>
double MedianMillis(int runs, P prepare, F f) {
  std::vector<double> times;
  for (int i = 0; i < runs; i++) {
    prepare();
    auto start = Clock::now();
    f();
    times.push_back(Millis(Clock::now() - start));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

template <class F>
double MedianMillis(int runs, F f) {
  return MedianMillis(runs, [] {}, f);
}

// A mix as agents report it: most applications served by one certificate,
// some by a wildcard, some uncovered, some sharing a certificate file.
discover::Report MakeReport() {
  discover::Report r{.ScannedAt = base::RealClock::Get().Now(), .Platform = "linux-amd64"};
  for (int i = 0; i < kApps; i++) {
    discover::App a{.Kind = i % 3 == 0 ? "apache" : "nginx",
                    .Name = fmt::format("site{:04d}", i),
                    .Source = "/etc/nginx/sites-enabled/site.conf",
                    .TLS = true,
                    .CertFile = fmt::format("/etc/ssl/site{:04d}.pem", i % 1900),
                    .Suggest = discover::Suggestion{.Type = "nginx",
                                                    .Config = {{"cert_path", "/etc/ssl/{name}.pem"},
                                                               {"key_path", "/etc/ssl/{name}.key"},
                                                               {"reload_command", "systemctl reload nginx"}}}};
    switch (i % 4) {
      case 0: a.Hosts = {fmt::format("svc{:05d}.example.com", i * 5), fmt::format("www.svc{:05d}.example.com", i * 5)}; break;
      case 1: a.Hosts = {fmt::format("app{}.wild{:03d}.example.net", i, i % 500)}; break;
      case 2: a.Hosts = {fmt::format("new{}.example.org", i), fmt::format("svc{:05d}.example.com", i * 5)}; break;
      default: a.Cert = discover::Cert{.Subject = "x", .DNSNames = {fmt::format("svc{:05d}.example.com", i)}}; break;
    }
    r.Apps.push_back(std::move(a));
  }
  return r;
}

}  // namespace

int main() {
  base::TempDir dir = ::quorvane::bench::TempDir("plans-bench");
  base::Context ctx = base::Context::Background();
  store::DB db = store::DB::Open("sqlite", (dir.Path() / "quorvane.db").string()).value();
  Must(db.Migrate(ctx), "migrate");
  Must(db.Exec(ctx, "PRAGMA synchronous = OFF"), "pragma");
  store::Repos repos(db);
  store::CertificateRepo& certs = repos.certs;
  store::AgentRepo& agents = repos.agents;
  store::DeploymentTaskRepo& tasks = repos.tasks;
  for (int i = 0; i < kCertificates; i++) {
    store::Certificate c{.Status = "active"};
    if (i < 500) {
      c.CommonName = fmt::format("*.wild{:03d}.example.net", i);
    } else {
      c.CommonName = fmt::format("svc{:05d}.example.com", i);
      c.SANs = {fmt::format("www.svc{:05d}.example.com", i)};
    }
    Must(certs.Create(ctx, c), "insert certificate");
  }
  store::Agent agent{.Name = "big", .Hostname = "big", .Capabilities = {"nginx", "apache"}};
  Must(agents.Create(ctx, agent), "insert agent");
  const discover::Report report = MakeReport();
  Must(agents.SetInventory(ctx, agent.ID, discover::EncodeReport(report)), "store report");

  web::ServerOptions options;
  options.UseRepos(repos);
  // Each upload's line would drown the figures; warnings still show.
  options.logger = std::make_shared<logging::Logger>(logging::Level::Warn, logging::Format::Text,
                                                     std::make_shared<logging::FDWriter>());
  auto server = web::NewServer(std::move(options));
  const auto assigned = tasks.ListAssignedToAgent(ctx, agent.ID).value();

  std::size_t deploys = 0;
  auto plan = [&] {
    auto got = server->agentApps().agentAppPlans(ctx, agent, assigned);
    deploys = static_cast<std::size_t>(std::ranges::count_if(got->Actions, [](const auto& a) { return a.Kind == "deploy"; }));
  };
  // Page views of an unchanged report and certificates, which the kept
  // decoded report and certificate names serve; then the first view after
  // a new report and after a certificate write.
  double plans = MedianMillis(kRuns, plan);
  const std::string report_json = discover::EncodeReport(report);
  double after_report = MedianMillis(
      kRuns, [&] { Must(agents.SetInventory(ctx, agent.ID, report_json), "store report"); }, plan);
  // An upload as the agent makes it, through the agent API's handler (its
  // guards aside), which hands the decoded report on.
  httpd::Router upload;
  upload.Handle("POST /api/v1/agents/{id}/inventory",
                [&](httpd::Request& r, httpd::Response& w) {
                    quorvane::web::testing::AgentRouteHandler("POST /api/v1/agents/{id}/inventory")(*server, r, w);
                  });
  double after_upload = MedianMillis(
      kRuns,
      [&] {
        auto got = httpd::ServeForTest(upload.AsHandler(), {.Method = "POST",
                                                            .Target = "/api/v1/agents/" + agent.ID + "/inventory",
                                                            .Body = report_json});
        if (got.Status != 200) {
          fmt::print(stderr, "upload: {} {}\n", got.Status, got.Body);
          std::exit(1);
        }
      },
      plan);
  const std::string written = certs.List(ctx).value().front().ID;
  int writes = 0;
  double after_cert = MedianMillis(
      kRuns, [&] { Must(certs.SetLastErrorMsg(ctx, written, fmt::format("write {}", ++writes)), "write certificate"); },
      plan);
  // A certificate renamed moves the names themselves: read again, index and
  // plan built anew.
  store::Certificate renamed = certs.Get(ctx, written).value();
  double after_rename = MedianMillis(
      kRuns,
      [&] {
        renamed.CommonName = fmt::format("renamed{:03d}.example.org", ++writes);
        Must(certs.Update(ctx, renamed, false), "rename certificate");
      },
      plan);
  if (deploys == 0) {
    fmt::print(stderr, "the plan found no certificate to deploy\n");
    return 1;
  }

  // The best-certificate questions alone, indexed and by the plain scan.
  const auto all = certs.List(ctx).value();
  std::vector<std::vector<std::string>> questions;
  for (const auto& a : report.Apps) {
    auto names = a.Hosts;
    if (a.Cert) names.insert(names.end(), a.Cert->DNSNames.begin(), a.Cert->DNSNames.end());
    questions.push_back(std::move(names));
  }
  double indexed = MedianMillis(5, [&] {
    web::certIndex index(all);
    for (const auto& q : questions) (void)index.best(q);
  });
  // The scan takes seconds for all of them: timed over every tenth
  // application and scaled up.
  double linear = 10 * MedianMillis(1, [&] {
    for (std::size_t i = 0; i < questions.size(); i += 10) (void)web::bestCertificate(all, questions[i]);
  });
  double list = MedianMillis(kRuns, [&] { (void)certs.List(ctx); });
  double names = MedianMillis(kRuns, [&] { (void)certs.ListNames(ctx); });

  fmt::print("figure plans_2000_apps_10k_certs: {:.2f} ms\n", plans);
  fmt::print("figure plans_2000_apps_10k_certs_new_report: {:.1f} ms\n", after_report);
  fmt::print("figure plans_2000_apps_10k_certs_report_uploaded: {:.1f} ms\n", after_upload);
  fmt::print("figure plans_2000_apps_10k_certs_certificate_written: {:.1f} ms\n", after_cert);
  fmt::print("figure plans_2000_apps_10k_certs_certificate_renamed: {:.1f} ms\n", after_rename);
  fmt::print("figure plans_list_10k_certs: {:.1f} ms\n", list);
  fmt::print("figure plans_names_10k_certs: {:.1f} ms\n", names);
  fmt::print("figure plans_best_certificate_indexed: {:.1f} ms\n", indexed);
  fmt::print("figure plans_best_certificate_linear: {:.1f} ms\n", linear);
  fmt::print("ratio plans_best_certificate_linear_vs_indexed: {:.1f}\n", linear / indexed);
  return 0;
}
