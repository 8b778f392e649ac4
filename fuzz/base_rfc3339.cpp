// RFC 3339 and stored times: what parses prints and parses back to the
// same second.

#include <chrono>

#include "base/timefmt.h"
#include "fuzz.h"

namespace {

using namespace quorvane;

void RoundTrip(base::Time t, std::string_view input) {
  if (base::IsZero(t)) return;
  const std::string text = base::FormatRFC3339(t);
  auto back = base::ParseRFC3339(text);
  if (!back) fuzz::Fail("a formatted time does not parse", std::string(input) + " -> " + text);
  if (std::chrono::floor<std::chrono::seconds>(*back) != std::chrono::floor<std::chrono::seconds>(t)) {
    fuzz::Fail("a formatted time parses to another second", std::string(input) + " -> " + text);
  }
  (void)base::ToUTC(t);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  const std::string_view text = fuzz::AsText(data, size);
  if (auto t = base::ParseRFC3339(text)) RoundTrip(*t, text);
  if (auto t = base::ParseStoredTime(text)) RoundTrip(*t, text);
  return 0;
}
