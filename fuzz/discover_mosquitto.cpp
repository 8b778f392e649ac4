// mosquitto.conf: any text gives at least one App, and a listener App for
// a listener with its certificate only.

#include "discover/services_internal.h"
#include "discover_root.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane;
  if (size > 64 * 1024) return 0;
  discover::env e = fuzz::ConfigRoot("/etc/mosquitto/mosquitto.conf", fuzz::AsText(data, size));
  const auto r = discover::scanMosquitto(base::Context::Background(), e);
  if (r.apps.empty()) fuzz::Fail("no App");
  if (r.apps.size() > 1) {
    for (const auto& f : r.apps) {
      if (f.app.CertFile.empty()) fuzz::Fail("one of several Apps without certificate", f.app.Name);
    }
  }
  fuzz::CheckSuggestions(r);
  return 0;
}
