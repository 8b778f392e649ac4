// PostgreSQL settings: any postgresql.conf, also one that includes itself,
// gives lower-case keys, and the detector one App per file.

#include "base/strings.h"
#include "discover/containers_internal.h"
#include "discover/services_internal.h"
#include "discover_root.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane;
  if (size > 64 * 1024) return 0;
  discover::env e = fuzz::ConfigRoot("/etc/postgresql/15/main/postgresql.conf", fuzz::AsText(data, size));
  std::map<std::string, std::string> kv;
  discover::readPG(base::Context::Background(), e, "/etc/postgresql/15/main/postgresql.conf", kv, 0);
  for (const auto& [k, v] : kv) {
    if (k != base::ToLowerASCII(k)) fuzz::Fail("a key not in lower case", k);
  }
  const auto r = discover::scanPostgreSQL(base::Context::Background(), e);
  if (r.apps.size() != 1) fuzz::Fail("not one App for one file");
  fuzz::CheckSuggestions(r);
  return 0;
}
