#pragma once

// The catalogue as the generated table holds it; included by dns/*.cpp only.

#include <span>

namespace quorvane::dns::internal {

struct FieldRow {
  const char* EnvVar;
  const char* Label;
  bool Required;
  bool Secret;
};

// Fields of a provider are kFields[First, First + Count).
struct ProviderRow {
  const char* Code;
  const char* Name;
  const char* URL;
  const char* Since;
  int First;
  int Count;
};

// Sorted by code.
extern const std::span<const ProviderRow> kProviders;
extern const std::span<const FieldRow> kFields;

}  // namespace quorvane::dns::internal
