// The Exchange certificate query's output: any text gives the records or a
// decoding error, and each record an App that suggests or notes, never both.

#include "discover/scan_internal.h"
#include "discover/windows_apps_internal.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane;
  if (size > 1024 * 1024) return 0;
  auto certs = discover::parseExchangeCerts(fuzz::AsText(data, size));
  if (!certs) return 0;
  for (const auto& c : *certs) {
    const discover::App app = discover::exchangeApp({}, c);
    if (app.Suggest.has_value() == !app.Managed.empty()) fuzz::Fail("a suggestion and a note together", c.Services);
  }
  return 0;
}
