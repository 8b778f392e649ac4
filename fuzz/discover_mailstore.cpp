// MailStoreServer.json: any text gives an App listening on one port of
// digits only, with a thumbprint of hexadecimal digits in upper case.

#include "discover/containers_internal.h"
#include "discover/scan_internal.h"
#include "discover/windows_apps_internal.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane;
  if (size > 1024 * 1024) return 0;
  discover::env e;
  const Result<std::string> text{std::string(fuzz::AsText(data, size))};
  const discover::App app = discover::mailStoreApp(e, "C:\\M\\MailStoreServer.json", text);
  if (app.Listen.size() != 1 || app.Listen[0].empty()) fuzz::Fail("not one listen port");
  for (char c : app.Listen[0]) {
    if (c < '0' || c > '9') fuzz::Fail("a port that is no number", app.Listen[0]);
  }
  for (char c : app.Thumbprint) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) fuzz::Fail("a thumbprint that is no hex", app.Thumbprint);
  }
  return 0;
}
