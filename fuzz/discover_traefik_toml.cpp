// Traefik's TOML reader: any text gives pairs whose keys and values are
// pieces of their own lines, and their flattened form holds each pair's
// lower-case key.

#include "base/strings.h"
#include "discover/containers_internal.h"
#include "discover/scan_internal.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane;
  if (size > 1024 * 1024) return 0;
  const std::string_view text = fuzz::AsText(data, size);
  const auto pairs = discover::parseTOML(text);
  for (const auto& kv : pairs) {
    if (kv.value.find('\n') != std::string::npos) fuzz::Fail("a value over several lines", kv.value);
    if (kv.key.find('\n') != std::string::npos) fuzz::Fail("a key over several lines", kv.key);
  }
  const auto flat = discover::flattenConfig("/etc/traefik/traefik.toml", text);
  if (flat.size() > pairs.size()) fuzz::Fail("more settings than pairs");
  for (const auto& kv : pairs) {
    if (!flat.contains(base::ToLowerASCII(kv.key))) fuzz::Fail("a pair without its setting", kv.key);
  }
  return 0;
}
