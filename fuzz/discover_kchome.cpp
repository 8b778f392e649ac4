// Keycloak home folders: any process argument and path gives a home that
// is empty or absolute and no longer than the text plus one backslash.
// Lines: argument, path.

#include "discover/containers_internal.h"
#include "discover/keycloak_internal.h"
#include "discover/scan_internal.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane;
  if (size > 1024 * 1024) return 0;
  auto parts = fuzz::SplitOn(fuzz::AsText(data, size), "\n", 2);
  parts.resize(2);
  const std::string arg = discover::kcHomeArg(parts[0]);
  if (arg.size() > parts[0].size()) fuzz::Fail("an argument longer than its text", arg);
  for (const char* os : {"linux", "windows"}) {
    discover::env e;
    e.goos = os;
    for (std::string_view in : {std::string_view(arg), parts[1]}) {
      const std::string home = discover::kcHomeDir(e, in);
      if (home.empty()) continue;
      if (!e.isAbs(home)) fuzz::Fail("a relative home", home);
      if (home.size() > in.size() + 1) fuzz::Fail("a home longer than its path", home);
    }
  }
  (void)discover::systemctlRestart(parts[1]);
  return 0;
}
