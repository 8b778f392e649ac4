// Durations: what parses prints in the same notation and parses back to
// the same value.

#include "base/duration.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane;
  if (size > 4096) return 0;
  auto d = base::ParseDuration(fuzz::AsText(data, size));
  if (!d) return 0;
  const std::string text = base::FormatDuration(*d);
  auto back = base::ParseDuration(text);
  if (!back) fuzz::Fail("a formatted duration does not parse", text + ": " + back.error().Message());
  if (*back != *d) {
    fuzz::Fail("a formatted duration parses to another value",
               text + ": " + std::to_string(d->count()) + " -> " + std::to_string(back->count()));
  }
  return 0;
}
