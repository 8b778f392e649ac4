// Windows service command lines: the program path, the folders above it and
// whether a service runs a path. Lines: command line, image, path.

#include "discover/containers_internal.h"
#include "discover/scan_internal.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane;
  if (size > 64 * 1024) return 0;
  auto parts = fuzz::SplitOn(fuzz::AsText(data, size), "\n", 3);
  parts.resize(3);
  const std::string exe = discover::serviceExe(parts[0]);
  if (exe.size() > parts[0].size()) fuzz::Fail("a program path longer than its command line", exe);
  auto folders = discover::winAncestors(exe, 3);
  if (folders.size() > 4) fuzz::Fail("more than n + 1 folders");
  for (const auto& f : folders) {
    if (!std::string_view(exe).starts_with(f)) fuzz::Fail("a folder that is no prefix of its path", f);
  }
  const discover::winService svc{.Name = "s", .Exe = exe, .Image = std::string(parts[1])};
  (void)svc.runs(parts[2]);
  (void)discover::serviceExeBase(svc);
  (void)discover::vendorManaged(parts[2]);
  return 0;
}
