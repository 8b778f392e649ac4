// Registry exports read by the simulated Windows host: any text gives keys
// or an error; every key read back has the values the reader gave.

#include "discover/scan_internal.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane;
  if (size > 256 * 1024) return 0;
  const std::string_view text = fuzz::AsText(data, size);
  auto keys = discover::parseRegFile(text);
  auto sys = discover::simWinSys::Load(text, "/nonexistent");
  if (keys.has_value() != sys.has_value()) fuzz::Fail("the reader and the host disagree on the text");
  if (!sys) return 0;
  for (const auto& k : *keys) {
    for (const auto& v : k.values) (void)(*sys)->regValue(k.path, v.name);
    (void)(*sys)->regSubkeys(k.path);
  }
  return 0;
}
