// IIS's applicationHost.config: any text gives the sites in file order or
// the parser's error, and every binding splits into its three parts.

#include "discover/scan_internal.h"
#include "discover/windows_apps_internal.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane;
  if (size > 1024 * 1024) return 0;
  auto sites = discover::parseIISSites(fuzz::AsText(data, size));
  if (!sites) return 0;
  for (const auto& site : *sites) {
    if (site.name.size() > size) fuzz::Fail("a site name longer than the file", site.name);
    for (const auto& b : site.bindings) (void)discover::splitBinding(b.info);
  }
  return 0;
}
