// The pending-rename list: any units split into texts, and pairs joined
// and split again come back as they were (for texts without NUL).

#include <vector>

#include "fuzz.h"
#include "winsetup/pending.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane;
  std::vector<std::uint16_t> units(size / 2);
  for (std::size_t i = 0; i < units.size(); ++i) {
    units[i] = static_cast<std::uint16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  }
  const auto texts = winsetup::splitMultiSZ(units);
  std::vector<winsetup::pendingPair> pairs;
  for (std::size_t i = 0; i + 1 < texts.size(); i += 2) pairs.push_back({texts[i], texts[i + 1]});
  const auto again = winsetup::splitMultiSZ(winsetup::joinMultiSZ(pairs));
  if (again.size() != 2 * pairs.size()) fuzz::Fail("joined pairs split into another number of texts");
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (again[2 * i] != pairs[i].from || again[2 * i + 1] != pairs[i].to) fuzz::Fail("a pair did not round-trip");
  }
  auto [kept, dropped] = winsetup::withoutDir(pairs, "C:\\Program Files\\Quorvane");
  if (kept.size() + static_cast<std::size_t>(dropped) != pairs.size()) fuzz::Fail("withoutDir lost pairs");
  return 0;
}
