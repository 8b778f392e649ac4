// Tomcat's server.xml: any text gives TLS connector Apps only, each named
// after its port, with a suggestion of a known kind.

#include "discover/containers_internal.h"
#include "discover/scan_internal.h"
#include "discover/tomcat_internal.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane;
  if (size > 1024 * 1024) return 0;
  // Keystores are looked for below a root that does not exist.
  discover::env e = discover::newEnv(discover::HostAccess{.root = "/nonexistent-fuzz-root", .goos = "linux"});
  const std::string xml = "/etc/tomcat10/server.xml";
  for (const auto& a : discover::tomcatApps(e, fuzz::AsText(data, size), xml, "systemctl restart tomcat10")) {
    if (!a.TLS || a.Name != "Connector " + (a.Listen.empty() ? std::string() : a.Listen[0])) {
      fuzz::Fail("a connector App not named after its port", a.Name);
    }
    if (a.Suggest && a.Suggest->Type != "service" && a.Suggest->Type != "tomcat") fuzz::Fail("a suggestion type");
    if (a.Suggest && a.Suggest->Config.contains("password_from")) fuzz::Fail("a store opened below no root");
  }
  return 0;
}
