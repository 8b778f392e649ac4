// The scan's file-name matcher: a pattern line, then a name. Any pattern
// gives an answer or "malformed" at once; a literal pattern matches itself.

#include "discover/scan_internal.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane;
  if (size > 64 * 1024) return 0;
  auto parts = fuzz::SplitOn(fuzz::AsText(data, size), "\n", 2);
  const std::string_view pattern = parts[0];
  const std::string_view name = parts.size() > 1 ? parts[1] : std::string_view();
  for (bool fold : {false, true}) {
    auto m = discover::globMatch(pattern, name, fold);
    auto valid = discover::globMatch(pattern, "", fold);
    if (m.has_value() != valid.has_value()) fuzz::Fail("whether a pattern is malformed depends on the name");
  }
  if (pattern.find_first_of("*?[\\/") == std::string_view::npos && pattern.find('\0') == std::string_view::npos) {
    if (discover::globMatch(pattern, pattern, false) != true) fuzz::Fail("a literal pattern does not match itself");
  }
  return 0;
}
