// Time to render the certificate form, and the deploy picker's cards and
// settings forms, at a large installation's size: 1,000 agents in the
// HTTP-01 agent choice, the 195 providers of the catalogue, 1,000 stored
// credentials and 100 projects; the picker with 30 target types of five
// settings each. Then the same at ten times every list. The ratios are the
// time per entry at ten times the size over the time per entry at the
// first size: about 1 when rendering grows linearly. Prints the median of
// repeated runs.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "html/writer.h"
#include "web/views/certform_internal.h"
#include "web/views/deploypicker_internal.h"
#include "../render_median.h"
#include "../small.h"

namespace quorvane::web::views {
namespace {

using bench::MedianRenderMicros;

// The certificate form in edit mode with every list scale times its base size.
double MeasureForm(int scale) {
  auto ctx = base::Context::Background();
  User admin{.Username = "ann", .Role = "admin", .CSRF = "tok"};
  std::vector<HTTPAgentOption> agents;
  for (int i = 0; i < 1000 * scale; i++) {
    agents.push_back({.ID = fmt::format("{:032x}", i), .Name = fmt::format("web-{:05d} <&>", i), .Supported = i % 7 != 0});
  }
  std::vector<DNSProviderOption> providers;
  for (int i = 0; i < 195 * scale; i++) {
    providers.push_back({.Code = fmt::format("provider-{:05d}", i), .Name = fmt::format("Provider {}", i),
                         .Keys = {fmt::format("P{}_API_TOKEN", i)}, .Popular = i % 12 == 0});
  }
  std::vector<CredOption> creds;
  for (int i = 0; i < 1000 * scale; i++) {
    creds.push_back({.ID = fmt::format("{:08x}", i), .Name = fmt::format("Credential {}", i),
                     .Provider = fmt::format("provider-{:05d}", i % (195 * scale))});
  }
  std::vector<ProjectOption> projects;
  for (int i = 0; i < 100 * scale; i++) {
    projects.push_back({.ID = fmt::format("{:032x}", i), .Name = fmt::format("Project </script> {}", i),
                        .DNSProvider = "provider-00001", .DNSCredentialID = "00000001", .DNSCredential = "Credential 1"});
  }
  CertFormValues values{.ID = "c1", .CommonName = "shop.example.org", .KeyType = "ec256", .ProjectID = projects.back().ID};
  return MedianRenderMicros(createForm(ctx, values, admin, projects, providers, creds, agents), bench::Size(21, 2));
}

// Every card and every settings form of a picker with 30 scale types.
double MeasurePicker(int scale) {
  auto ctx = base::Context::Background();
  std::vector<DeployCard> cards;
  for (int i = 0; i < 30 * scale; i++) {
    DeployCard c{.Type = fmt::format("type-{:04d}", i), .Label = fmt::format("Type {}", i), .Description = "Installs it",
                 .LogoCode = "file", .Compatible = i % 9 != 0, .Reason = "picker.withdrawn", .Server = i % 2 == 0,
                 .AgentOK = true};
    for (int f = 0; f < 5; f++) {
      c.Fields.push_back({.Key = fmt::format("key_{}", f), .Label = "Setting", .Placeholder = "value", .Help = "Help",
                          .Required = f == 0, .Secret = f == 1, .Textarea = f == 2, .Switch = f == 3});
    }
    cards.push_back(std::move(c));
  }
  html::Component all = [&](html::Writer& w) {
    for (const DeployCard& c : cards) deployCard(ctx, c)(w);
    for (const DeployCard& c : cards) deployFields(ctx, c, true)(w);
  };
  return MedianRenderMicros(all, bench::Size(21, 2));
}

}  // namespace
}  // namespace quorvane::web::views

int main() {
  using quorvane::web::views::MeasureForm;
  using quorvane::web::views::MeasurePicker;
  double form = MeasureForm(1);
  double form_large = MeasureForm(10);
  double picker = MeasurePicker(1);
  double picker_large = MeasurePicker(10);
  if (form < 0 || form_large < 0 || picker < 0 || picker_large < 0) return 1;
  fmt::print("figure cert_form_1000_agents_195_providers: {:.0f} us\n", form);
  fmt::print("figure cert_form_10000_agents_1950_providers: {:.0f} us\n", form_large);
  fmt::print("figure deploy_picker_30_types: {:.0f} us\n", picker);
  fmt::print("figure deploy_picker_300_types: {:.0f} us\n", picker_large);
  fmt::print("ratio cert_form_per_entry_10x_to_1x: {:.2f}\n", form_large / form / 10);
  fmt::print("ratio deploy_picker_per_entry_10x_to_1x: {:.2f}\n", picker_large / picker / 10);
  return 0;
}
