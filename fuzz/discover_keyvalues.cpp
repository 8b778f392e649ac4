// Key-value settings: any text gives trimmed lower-case keys and values of
// one line each.

#include "base/strings.h"
#include "discover/containers_internal.h"
#include "discover/scan_internal.h"
#include "discover/text.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane;
  if (size > 1024 * 1024) return 0;
  const std::string_view text = fuzz::AsText(data, size);
  for (std::string_view sep : {"=", ":"}) {
    for (const auto& [k, v] : discover::keyValues(text, sep)) {
      if (k != base::ToLowerASCII(k) || k != base::TrimSpace(k)) fuzz::Fail("a key not trimmed in lower case", k);
      if (v.find('\n') != std::string::npos) fuzz::Fail("a value over two lines", v);
      if (v.size() > size) fuzz::Fail("a value longer than the text");
    }
  }
  return 0;
}
