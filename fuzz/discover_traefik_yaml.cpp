// Traefik's YAML settings: any text gives a map or none, within the walk's
// limits, and every key is in lower case.

#include "discover/containers_internal.h"
#include "discover/scan_internal.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane;
  if (size > 1024 * 1024) return 0;
  const std::string_view text = fuzz::AsText(data, size);
  const auto flat = discover::flattenConfig("/etc/traefik/traefik.yml", text);
  if (flat.size() > 1000000) fuzz::Fail("more settings than the walk allows nodes", std::to_string(flat.size()));
  for (const auto& [k, v] : flat) {
    for (char c : k) {
      if (c >= 'A' && c <= 'Z') fuzz::Fail("a key not in lower case", k);
    }
  }
  return 0;
}
