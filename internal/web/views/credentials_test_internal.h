#pragma once

// Shared data of the credential page and DNS field tests.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "web/views/credentials.h"

namespace quorvane::web::views::testing {

// Two popular providers with keys, one other without, and "manual", in a
// list order that is not the order of the names.
inline std::vector<DNSProviderOption> SmallProviders() {
  return {
      {.Code = "route53", .Name = "Amazon Route 53", .Keys = {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY"}, .Popular = true},
      {.Code = "exec", .Name = "External program"},
      {.Code = "hetzner", .Name = "Hetzner", .Keys = {"HETZNER_API_TOKEN"}, .Popular = true},
      {.Code = "manual", .Name = "Manual (no automation)"},
  };
}

// The keys island of SmallProviders.
inline constexpr const char* kSmallProvidersKeys =
    R"({"exec":[],"hetzner":["HETZNER_API_TOKEN"],"manual":[],"route53":["AWS_ACCESS_KEY_ID","AWS_SECRET_ACCESS_KEY"]})";

// How often "</script" stands in page: once per script element when no
// value could end one early.
inline std::size_t ScriptEnds(std::string_view page) {
  std::size_t n = 0;
  for (auto at = page.find("</script"); at != std::string_view::npos; at = page.find("</script", at + 1)) n++;
  return n;
}

}  // namespace quorvane::web::views::testing
