#include "i18n/chars.h"

#include <gtest/gtest.h>

#include <string_view>

namespace quorvane::i18n {
namespace {

TEST(CharsTest, LettersDigitsAndMarksOfAnyScript) {
  const struct {
    std::string_view name;
    char32_t c;
    bool want;
  } kCases[] = {
      {"ASCII letter", U'a', true},
      {"ASCII digit", U'7', true},
      {"umlaut", U'\u00FC', true},
      {"Cyrillic letter", U'\u0416', true},
      {"CJK ideograph", U'\u4E2D', true},
      {"Arabic-Indic digit", U'\u0663', true},
      {"combining acute accent", U'\u0301', true},
      {"Devanagari vowel sign", U'\u093F', true},
      {"space", U' ', false},
      {"full stop", U'.', false},
      {"dollar", U'$', false},
      {"semicolon", U';', false},
      {"line feed", U'\n', false},
      {"NUL", U'\0', false},
      {"no-break space", U'\u00A0', false},
      {"section sign", U'\u00A7', false},
      {"right-to-left override", U'\u202E', false},
      {"surrogate", static_cast<char32_t>(0xD800), false},
      {"beyond Unicode", static_cast<char32_t>(0x110000), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsLetterDigitOrMark(c.c), c.want);
  }
}

}  // namespace
}  // namespace quorvane::i18n
