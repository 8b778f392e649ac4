// os-release files: any text gives a name, and the reported name is at most
// 64 bytes with no white space at either end.

#include <cctype>

#include "fuzz.h"
#include "osname/osname.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane;
  if (size > 256 * 1024) return 0;
  const std::string name = osname::clean(osname::fromOSRelease(fuzz::AsText(data, size)));
  if (name.size() > 64) fuzz::Fail("a name longer than 64 bytes", name);
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  if (!name.empty() && (space(name.front()) || space(name.back()))) fuzz::Fail("a name with white space at its ends", name);
  return 0;
}
