// An enaio gateway's start parameters: any text gives a port of digits (or
// none) and at least one profile, each a part of the text.

#include "discover/enaio_internal.h"
#include "discover/scan_internal.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane;
  if (size > 1024 * 1024) return 0;
  const std::string_view text = fuzz::AsText(data, size);
  auto [port, profiles] = discover::enaioStartParams(text);
  for (char c : port) {
    if (c < '0' || c > '9') fuzz::Fail("a port that is no number", port);
  }
  if (profiles.empty()) fuzz::Fail("no profile");
  if (!(profiles.size() == 1 && profiles[0] == "prod")) {
    for (const auto& p : profiles) {
      if (text.find(p) == std::string_view::npos) fuzz::Fail("a profile not in the text", p);
    }
  }
  return 0;
}
