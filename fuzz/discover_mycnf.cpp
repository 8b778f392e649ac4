// MySQL option files: any my.cnf gives one App of one port.

#include "discover/services_internal.h"
#include "discover_root.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane;
  if (size > 1024 * 1024) return 0;
  discover::env e = fuzz::ConfigRoot("/etc/mysql/my.cnf", fuzz::AsText(data, size));
  const auto r = discover::scanMySQL(base::Context::Background(), e);
  if (r.apps.size() != 1 || r.apps[0].app.Listen.size() != 1) fuzz::Fail("not one App with one port");
  fuzz::CheckSuggestions(r);
  return 0;
}
