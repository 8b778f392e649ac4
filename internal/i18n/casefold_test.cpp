#include "i18n/casefold.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quorvane::i18n {
namespace {

TEST(CaseFoldTest, LowerAndFoldPerCodePoint) {
  const struct {
    std::string_view name, in, lower, fold;
  } kCases[] = {
      {"ASCII", "Web.Example.COM", "web.example.com", "web.example.com"},
      {"umlauts and eszett stay one code point", "MÜNCHEN-Straße", "münchen-straße", "münchen-straße"},
      {"Kelvin sign", "\u212A", "k", "k"},
      {"long s folds but stays lower", "\u017F", "\u017F", "s"},
      {"Greek final sigma", "\u03A3\u03C2", "\u03C3\u03C2", "\u03C3\u03C3"},
      {"invalid bytes kept", "A\xff" "B\xc3", "a\xff" "b\xc3", "a\xff" "b\xc3"},
      {"NUL kept", std::string_view("A\0B", 3), std::string_view("a\0b", 3), std::string_view("a\0b", 3)},
      {"empty", "", "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToLower(c.in), c.lower);
    EXPECT_EQ(FoldCase(c.in), c.fold);
  }
}

TEST(CaseFoldTest, EqualFoldMatchesCaseVariantsOnly) {
  EXPECT_TRUE(EqualFold("C:\\Nginx\\CONF", "c:\\nginx\\conf"));
  EXPECT_TRUE(EqualFold("\u212Aey", "key"));
  EXPECT_TRUE(EqualFold("MASSE", "masse"));
  EXPECT_FALSE(EqualFold("MASSE", "maße")) << "simple folding keeps ß a single letter";
  EXPECT_FALSE(EqualFold("a\xff", "a\xfe"));
  EXPECT_FALSE(EqualFold("abc", "abd"));
}

}  // namespace
}  // namespace quorvane::i18n
