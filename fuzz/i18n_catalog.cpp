// Catalogue files and their texts: any file parses or fails, and every
// text it holds formats with too few, fitting or surplus arguments.

#include <array>

#include "base/error.h"
#include "fuzz.h"
#include "i18n/catalog.h"
#include "i18n/format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane;
  if (size > 64 * 1024) return 0;
  const std::string_view text = fuzz::AsText(data, size);
  static const std::array<i18n::Arg, 5> kArgs = {i18n::Arg("web-1"), i18n::Arg(42), i18n::Arg(Error("timed out")),
                                                 i18n::Arg(2.5), i18n::Arg()};
  // The input itself as a catalogue text.
  for (std::size_t n = 0; n <= kArgs.size(); n++) (void)i18n::Sprintf(text, std::span(kArgs).first(n));
  auto catalog = i18n::ParseCatalog(text);
  if (!catalog) return 0;
  for (const auto& [key, value] : *catalog) {
    (void)i18n::Sprintf(value, kArgs);
    (void)i18n::Sprintf(value, {});
  }
  return 0;
}
