// The certificate table of the certificates page at its largest: 10,000
// rows with 30,000 deployment tasks (three per row, with errors, SANs and
// the action column), written into a sink that discards the bytes, on one
// core. Prints the median time of repeated runs, the bytes and the heap
// allocations per row. Goal: under 150 ms for the whole table.
#include <fmt/format.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/timefmt.h"
#include "html/writer.h"
#include "i18n/catalog.h"
#include "web/views/certificates_internal.h"
#include "../small.h"

namespace {

std::atomic<std::int64_t> allocations{0};

}  // namespace

// Every heap allocation of the process is counted.
void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace quorvane {
namespace {

class DiscardSink final : public html::Sink {
 public:
  Result<void> Write(std::string_view data) override {
    bytes += data.size();
    return {};
  }
  std::size_t bytes = 0;
};

std::vector<web::views::CertRow> Rows(base::Time now) {
  using std::chrono::hours;
  std::vector<web::views::CertRow> rows;
  const int n = bench::Size(10000, 200);
  rows.reserve(n);
  for (int i = 0; i < n; i++) {
    web::views::CertRow r{.ID = fmt::format("{:032x}", i),
                          .CommonName = fmt::format("host-{:05d}.shop.example.org", i),
                          .SANs = {fmt::format("www.host-{:05d}.shop.example.org", i)},
                          .Status = i % 10 == 0 ? "error" : "active",
                          .Challenge = i % 2 == 0 ? "dns-01" : "http-01",
                          .DNSProvider = "cloudflare",
                          .NotAfter = now + hours(24 * (i % 90)),
                          .LastError = i % 10 == 0 ? "order failed: rate limited <urn:acme> & more" : "",
                          .AgentCount = 2};
    for (int t = 0; t < 3; t++) {
      r.Tasks.push_back(web::views::TaskRow{.ID = fmt::format("{:032x}", i * 3 + t),
                                            .Type = t == 0 ? "nginx" : "file",
                                            .Agent = fmt::format("web-{:02d}", t),
                                            .LastDeployAt = now - hours(t + 1),
                                            .LastDeployError = t == 2 && i % 5 == 0 ? "permission denied" : "",
                                            .Label = t == 0 ? "nginx" : "File",
                                            .Logo = t == 0 ? "nginx" : "file"});
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

int Run() {
  // One core: the table is written on one request task.
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  sched_setaffinity(0, sizeof one, &one);

  base::Time now = *base::ParseRFC3339("2026-03-01T12:00:00Z");
  base::FakeClock clock(now);
  auto rows = Rows(now);
  web::views::User user{.Username = "ann", .Role = "admin", .CSRF = "0123456789abcdef0123456789abcdef"};
  base::Context ctx = i18n::WithLang(base::Context::Background(), "en");

  std::vector<double> millis;
  std::size_t bytes = 0;
  std::int64_t allocs = 0;
  for (int run = 0, runs = bench::Size(11, 2); run < runs; run++) {
    DiscardSink sink;
    std::int64_t before = allocations.load();
    auto start = std::chrono::steady_clock::now();
    {
      html::Writer w(sink, ctx);
      web::views::writeCertTable(ctx, clock, w, rows, true, user);
      if (!w.Finish()) return 1;
    }
    auto took = std::chrono::steady_clock::now() - start;
    allocs = allocations.load() - before;
    millis.push_back(std::chrono::duration<double, std::milli>(took).count());
    bytes = sink.bytes;
  }
  std::nth_element(millis.begin(), millis.begin() + millis.size() / 2, millis.end());
  fmt::print("certificate table of 10000 rows and 30000 tasks: {} bytes\n", bytes);
  fmt::print("figure views_cert_table_10000_rows: {:.1f} ms\n", millis[millis.size() / 2]);
  fmt::print("figure views_cert_table_bytes_per_row: {:.0f} bytes\n", static_cast<double>(bytes) / rows.size());
  fmt::print("figure views_cert_table_allocations_per_row: {:.1f} allocations\n", static_cast<double>(allocs) / rows.size());
  fmt::print("ratio views_cert_table_to_budget: {:.2f}\n", millis[millis.size() / 2] / 150.0);
  return 0;
}

}  // namespace
}  // namespace quorvane

int main() { return quorvane::Run(); }
