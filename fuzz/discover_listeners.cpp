// The listener lists: ss output and a simulated Windows host's JSON. Any text
// gives listeners or an error, never more listeners than lines or entries.

#include <algorithm>

#include "discover/scan_internal.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane;
  if (size > 1024 * 1024) return 0;
  const std::string_view text = fuzz::AsText(data, size);
  const auto ss = discover::parseSS(text);
  if (ss.size() > static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1) {
    fuzz::Fail("more listeners than lines");
  }
  for (const auto& l : ss) (void)discover::programName(l);
  auto [ls, err] = discover::parseListenerJSON(text);
  for (const auto& l : ls) {
    (void)discover::programName(l);
    (void)discover::isLoopback(l.Addr);
  }
  if (discover::probeChoice(ls).size() > 128) fuzz::Fail("more than 128 ports chosen");
  return 0;
}
