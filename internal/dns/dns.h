#pragma once

// The built-in catalogue of DNS providers for DNS-01: each provider's code,
// display name and the variables of its integration. Fixed data compiled
// into the program; safe to read from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::dns {

// One variable of a provider's integration.
struct Field {
  std::string EnvVar;     // the name the integration reads, such as "HETZNER_API_TOKEN"
  std::string Label;      // English description
  bool Required = false;  // belongs to the provider's credentials
  bool Secret = false;    // the value is secret

  bool operator==(const Field&) const = default;
};

struct Provider {
  std::string Code;  // lower case, unique
  std::string Name;  // display name, unique
  std::string URL;   // the provider's web site
  std::string Since; // the catalogue release it first appeared in, "v1.2.3"
  std::vector<Field> Fields;  // required ones first

  // The required fields in table order; empty when the provider has none.
  std::vector<Field> CredentialFields() const;

  bool operator==(const Provider&) const = default;
};

// A copy of the whole catalogue sorted by display name in byte order. The
// caller owns the copy.
std::vector<Provider> All();

// The provider whose code is exactly code (case matters), or nullopt.
std::optional<Provider> Get(std::string_view code);

}  // namespace quorvane::dns
