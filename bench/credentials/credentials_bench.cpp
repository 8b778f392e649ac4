// Time to render the DNS credentials page and the DNS fields of a form at
// the size of the provider catalogue (195 providers) with 1,000 stored
// credentials, and at ten times that size. The ratios are the time per
// entry at ten times the size over the time per entry at the first size:
// about 1 when rendering grows linearly. Prints the median of repeated runs.
#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "html/writer.h"
#include "web/views/credentials_page.h"
#include "web/views/dns_fields.h"
#include "../render_median.h"
#include "../small.h"

namespace quorvane::web::views {
namespace {

std::vector<DNSProviderOption> Providers(int n) {
  std::vector<DNSProviderOption> out;
  for (int i = 0; i < n; i++) {
    out.push_back({.Code = fmt::format("provider-{:05d}", i),
                   .Name = fmt::format("Provider <{}> & \"Co\"", i),
                   .Keys = {fmt::format("P{}_API_TOKEN", i), fmt::format("P{}_SECRET", i)},
                   .Popular = i % 12 == 0});
  }
  return out;
}

using bench::MedianRenderMicros;

struct Timing {
  double fields_us;
  double page_us;
};

Timing Measure(int providers, int creds) {
  auto ctx = base::Context::Background();
  User admin{.Username = "ann", .Role = "admin", .CSRF = "tok"};
  std::vector<CredOption> options;
  std::vector<CredentialRow> rows;
  for (int i = 0; i < creds; i++) {
    std::string id = fmt::format("{:08x}", i);
    std::string provider = fmt::format("provider-{:05d}", i % providers);
    options.push_back({.ID = id, .Name = fmt::format("Credential {}", i), .Provider = provider});
    rows.push_back({.ID = id, .Name = fmt::format("Credential {}", i), .Provider = provider,
                    .Keys = {"P_API_TOKEN"}, .Missing = i % 5 == 0 ? std::vector<std::string>{"P_SECRET"} : std::vector<std::string>{}});
  }
  return {
      .fields_us = MedianRenderMicros(dnsFields(ctx, Providers(providers), options, admin), bench::Size(21, 2)),
      .page_us = MedianRenderMicros(CredentialsPage(ctx, admin, rows, std::nullopt, Providers(providers), {}), bench::Size(21, 2)),
  };
}

}  // namespace
}  // namespace quorvane::web::views

int main() {
  using quorvane::web::views::Measure;
  auto small = Measure(195, 1000);
  auto large = Measure(1950, 10000);
  if (small.fields_us < 0 || large.fields_us < 0 || small.page_us < 0 || large.page_us < 0) return 1;
  fmt::print("figure dns_fields_195_providers_1000_credentials: {:.0f} us\n", small.fields_us);
  fmt::print("figure dns_fields_1950_providers_10000_credentials: {:.0f} us\n", large.fields_us);
  fmt::print("figure credentials_page_195_providers_1000_credentials: {:.0f} us\n", small.page_us);
  fmt::print("figure credentials_page_1950_providers_10000_credentials: {:.0f} us\n", large.page_us);
  fmt::print("ratio dns_fields_per_entry_10x_over_1x: {:.2f}\n", large.fields_us / small.fields_us / 10);
  fmt::print("ratio credentials_page_per_entry_10x_over_1x: {:.2f}\n", large.page_us / small.page_us / 10);
}
