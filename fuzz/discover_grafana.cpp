// Grafana's ini: any text sets at most one port and one host name.

#include "discover/scan_internal.h"
#include "discover/services_internal.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane;
  if (size > 1024 * 1024) return 0;
  discover::App app{.Listen = {"3000"}};
  discover::grafanaServer(app, fuzz::AsText(data, size));
  if (app.Listen.size() != 1 || app.Hosts.size() > 1) fuzz::Fail("more than one port or host name");
  for (const auto& h : app.Hosts) {
    if (h == "localhost") fuzz::Fail("localhost as host name");
  }
  return 0;
}
