// The found-certificates badge and page at scale, over the fixture of
// found_fixture.h. The badge is the whole
// found view and its open keys: cold on a fresh server, warm on the next
// requests, and after one report upload and one renewal (each the median of
// 21 requests). The page goes through its handler and is written whole,
// warm and after one report upload, with its size.
// Prints "figure NAME: VALUE UNIT" and "ratio NAME: VALUE" lines.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/file.h"
#include "base/must_testing.h"
#include "httpd/exchange_testing.h"
#include "html/writer.h"
#include "i18n/catalog.h"
#include "ossl/ossl.h"
#include "store/agent_repo.h"
#include "store/certificate_repo.h"
#include "store/db.h"
#include "store/repos.h"
#include "found_fixture.h"
#include "web/agents/agentpages_testing.h"
#include "web/testing.h"
#include "web/server.h"
#include "web/views/found.h"
#include "../small.h"
#include "../temp_dir.h"

namespace {

using quorvane::base::testing::Must;

using namespace quorvane;
using Clock = std::chrono::steady_clock;

using namespace bench::found;

const int kRuns = bench::Size(21, 2);
constexpr double kWarmGoalMs = 50;
constexpr double kPageWarmGoalMs = 100;

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct badge {
  std::size_t Keys = 0;
  std::size_t Bytes = 0;
};

// What the badge handler does: the view, its open keys and the fragment.
badge Badge(web::Server& s, const base::Context& ctx) {
  std::shared_ptr<const web::views::FoundData> d = s.foundPages().foundView(ctx);
  std::vector<std::string> keys = web::views::FoundOpenKeys(d->Certs);
  badge b{.Keys = keys.size(), .Bytes = 0};
  if (!keys.empty()) b.Bytes = html::RenderToString(ctx, web::views::FoundBadge(ctx, std::move(keys))).value_or("").size();
  return b;
}

// One GET /certificates/found through its handler for an operator; the
// answer's size, the whole page written.
std::size_t Page(web::Server& s, const base::Context& ctx) {
  const base::Context user_ctx = web::testing::AsUser(ctx, "otto", "operator");
  httpd::TestExchange ex({.Target = "/certificates/found"});
  ex.Req().SetContext(user_ctx);
  ex.Serve([&](httpd::Request& r, httpd::Response& w) { s.foundPages().handleFoundCertificates(r, w); });
  if (!ex.Wait(std::chrono::seconds(60)) || ex.Status() != 200) {
    fmt::print(stderr, "the page answered {}\n", ex.Status());
    std::exit(1);
  }
  return ex.Body().size();
}

// The median time of f over runs, each run after an untimed change(i).
template <class Change, class F>
double MedianMillis(int runs, Change change, F f) {
  std::vector<double> times;
  for (int i = 0; i < runs; i++) {
    change(i);
    auto start = Clock::now();
    f();
    times.push_back(Millis(Clock::now() - start));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // "page": after the fixture and the cold view, only the warm page, again
  // and again for 20 s (for profiling it).
  const bool page_loop = argc > 1 && std::string_view(argv[1]) == "page";
  base::TempDir dir = ::quorvane::bench::TempDir("found-bench");
  const base::Context ctx = i18n::WithLang(base::Context::Background(), "en");
  store::DB db = store::DB::Open("sqlite", (dir.Path() / "quorvane.db").string()).value();
  Must(db.Migrate(ctx), "migrate");
  Must(db.Exec(ctx, "PRAGMA synchronous = OFF"), "pragma");
  store::Repos repos(db);
  store::CertificateRepo& certs = repos.certs;
  store::AgentRepo& agents = repos.agents;
  const base::Time seen = base::RealClock::Get().Now();

  bench::found::Fixture fixture = bench::found::Fill(repos, ctx, seen);
  const std::vector<store::Certificate>& managed = fixture.Managed;
  const std::vector<store::Agent>& fleet = fixture.Fleet;
  web::ServerOptions options;
  options.UseRepos(repos);
  auto server = web::NewServer(std::move(options));

  badge first;
  const double cold = Millis([&] {
    auto start = Clock::now();
    first = Badge(*server, ctx);
    return Clock::now() - start;
  }());
  if (first.Keys == 0) {
    fmt::print(stderr, "the badge shows no open certificate\n");
    return 1;
  }
  if (page_loop) {
    std::size_t bytes = 0;
    std::vector<double> times;
    fmt::print(stderr, "found bench: page loop from pid {}\n", getpid());
    std::fflush(stderr);
    for (auto until = Clock::now() + std::chrono::seconds(20); Clock::now() < until;) {
      auto start = Clock::now();
      bytes = Page(*server, ctx);
      times.push_back(Millis(Clock::now() - start));
    }
    std::sort(times.begin(), times.end());
    fmt::print("figure found_page_warm: {:.1f} ms\n", times[times.size() / 2]);
    fmt::print("figure found_page_bytes: {} bytes\n", bytes);
    return 0;
  }
  auto badge_only = [&] { (void)Badge(*server, ctx); };
  const double warm = MedianMillis(kRuns, [](int) {}, badge_only);
  const double after_upload = MedianMillis(
      kRuns,
      [&](int i) {
        Must(agents.SetInventory(ctx, fleet[static_cast<std::size_t>(i)].ID, Report(kAgents + i, seen)), "store report");
      },
      badge_only);
  const double after_renewal = MedianMillis(
      kRuns,
      [&](int i) {
        Must(certs.StoreMaterial(ctx, managed[static_cast<std::size_t>(i)].ID,
                                 store::Material{.CertificatePEM = ossl::EncodePEM("CERTIFICATE", DER(i, 1))}),
             "renew");
      },
      badge_only);

  std::size_t page_bytes = Page(*server, ctx);
  auto page_only = [&] { page_bytes = Page(*server, ctx); };
  const double page_warm = MedianMillis(kRuns, [](int) {}, page_only);
  const double page_after_upload = MedianMillis(
      kRuns,
      [&](int i) {
        Must(agents.SetInventory(ctx, fleet[static_cast<std::size_t>(i)].ID, Report(2 * kAgents + i, seen)),
             "store report");
      },
      page_only);

  fmt::print("figure found_badge_open_keys: {}\n", first.Keys);
  fmt::print("figure found_badge_cold: {:.1f} ms\n", cold);
  fmt::print("figure found_badge_warm: {:.1f} ms\n", warm);
  fmt::print("figure found_badge_after_one_upload: {:.1f} ms\n", after_upload);
  fmt::print("figure found_badge_after_one_renewal: {:.1f} ms\n", after_renewal);
  fmt::print("ratio found_badge_warm_vs_goal: {:.2f}\n", warm / kWarmGoalMs);
  fmt::print("ratio found_badge_cold_vs_warm: {:.1f}\n", cold / warm);
  fmt::print("figure found_page_warm: {:.1f} ms\n", page_warm);
  fmt::print("figure found_page_after_one_upload: {:.1f} ms\n", page_after_upload);
  fmt::print("figure found_page_bytes: {} bytes\n", page_bytes);
  fmt::print("ratio found_page_warm_vs_goal: {:.2f}\n", page_warm / kPageWarmGoalMs);
  return 0;
}
