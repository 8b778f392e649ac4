// dovecot.conf: any text gives the main App first and blocks after it, each
// on the IMAPS and POP3S ports.

#include "discover/containers_internal.h"
#include "discover/services_internal.h"
#include "discover_root.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane;
  if (size > 64 * 1024) return 0;
  discover::env e = fuzz::ConfigRoot("/etc/dovecot/dovecot.conf", fuzz::AsText(data, size));
  const auto r = discover::scanDovecot(base::Context::Background(), e);
  if (r.apps.empty() || r.apps[0].app.Name != "IMAP/POP3") fuzz::Fail("no main App first");
  for (const auto& f : r.apps) {
    if (f.app.Listen != std::vector<std::string>{"993", "995"}) fuzz::Fail("other ports", f.app.Name);
  }
  fuzz::CheckSuggestions(r);
  return 0;
}
