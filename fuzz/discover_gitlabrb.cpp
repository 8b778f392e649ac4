// gitlab.rb: any text gives one App whose host holds no path, and a
// suggestion only for TLS that GitLab does not renew itself.

#include "discover/containers_internal.h"
#include "discover/scan_internal.h"
#include "discover/services_internal.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane;
  if (size > 1024 * 1024) return 0;
  const auto app = discover::gitlabApp(fuzz::AsText(data, size));
  if (!app) fuzz::Fail("no App");
  for (const auto& h : app->Hosts) {
    if (h.find('/') != std::string::npos) fuzz::Fail("a host with a path", h);
  }
  if (app->Suggest && (!app->TLS || !app->Managed.empty())) fuzz::Fail("a suggestion without TLS or when managed");
  return 0;
}
