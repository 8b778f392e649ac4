// Accept-Language values and explicit language choices always resolve to
// a supported language (or none, for the header alone).

#include "fuzz.h"
#include "i18n/catalog.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane;
  if (size > 16 * 1024) return 0;
  const std::string_view text = fuzz::AsText(data, size);
  const std::string best = i18n::FromAcceptLanguage(text);
  if (!best.empty() && !i18n::Supported(best)) fuzz::Fail("FromAcceptLanguage chose an unsupported language", best);
  const std::string code = i18n::Normalize(text);
  if (!code.empty() && !i18n::Supported(code)) fuzz::Fail("Normalize gave an unsupported language", code);
  for (std::string_view choice : {std::string_view(), std::string_view("xx"), text}) {
    const std::string lang = i18n::Resolve(choice, text);
    if (!i18n::Supported(lang)) fuzz::Fail("Resolve gave an unsupported language", lang);
  }
  return 0;
}
