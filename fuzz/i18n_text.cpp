// Stored messages: any stored text decodes (or gives the empty list),
// renders in every language, and its encoded form reads back as itself.

#include "fuzz.h"
#include "i18n/catalog.h"
#include "i18n/message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvane;
  if (size > 16 * 1024) return 0;
  const std::string_view stored = fuzz::AsText(data, size);
  const i18n::Text t = i18n::DecodeText(stored);
  for (const auto& lang : i18n::Languages()) {
    (void)t.In(lang);
    (void)i18n::LocalizeStored(lang, stored);
    (void)i18n::Localize(lang, stored, t.String());
  }
  (void)t.Known();
  if (!t.Matches(t.String())) fuzz::Fail("a text does not match its own English rendering", t.String());
  // Encoding may replace invalid bytes once; after that it is stable.
  const i18n::Text once = i18n::DecodeText(t.Encode());
  if (once.Msgs().size() != t.Msgs().size()) fuzz::Fail("the encoded form lost messages", t.Encode());
  const std::string encoded = once.Encode();
  if (i18n::DecodeText(encoded) != once) fuzz::Fail("an encoded text does not read back as itself", encoded);
  return 0;
}
