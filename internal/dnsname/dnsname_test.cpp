#include "dnsname/dnsname.h"

#include <gtest/gtest.h>

#include <string>

#include "i18n/message.h"
#include "i18n/message_testing.h"

namespace quorvane::dnsname {
namespace {

std::string Label(std::size_t n) { return std::string(n, 'a'); }

TEST(CheckHostNameTest, Table) {
  const std::string at_limit = Label(63) + "." + Label(63) + "." + Label(63) + "." + Label(61);  // 253
  const struct {
    std::string name, input, want, error;
  } kCases[] = {
      {"plain", "www.example.com", "www.example.com", ""},
      {"letter case kept", "WWW.Example.COM", "WWW.Example.COM", ""},
      {"single label", "intranet", "intranet", ""},
      {"digits and hyphens", "a-1.x--y.example", "a-1.x--y.example", ""},
      {"wildcard", "*.example.com", "*.example.com", ""},
      {"address as digits", "10.0.0.5", "10.0.0.5", ""},
      {"253 in all", at_limit, at_limit, ""},
      {"63 in a label", Label(63) + ".example", Label(63) + ".example", ""},
      {"umlaut", "bücher.example", "xn--bcher-kva.example", ""},
      {"upper-case umlaut", "BÜCHER.example", "xn--bcher-kva.example", ""},
      {"sharp s kept", "straße.de", "xn--strae-oqa.de", ""},
      {"ascii form given", "xn--bcher-kva.example", "xn--bcher-kva.example", ""},
      {"spaces", "not a domain!", "", "err.name.char"},
      {"underscore", "_acme.example.com", "", "err.name.char"},
      {"empty", "", "", "err.name.empty"},
      {"only wildcard", "*.", "", "err.name.empty"},
      {"trailing dot dropped", "example.com.", "example.com", ""},
      {"two trailing dots", "example.com..", "", "err.name.empty_label"},
      {"only a dot", ".", "", "err.name.empty_label"},
      {"two wildcards", "*.*.example", "", "err.name.wildcard"},
      {"wildcard inside", "www.*.example", "", "err.name.wildcard"},
      {"partial wildcard", "w*.example", "", "err.name.wildcard"},
      {"double dot", "a..example", "", "err.name.empty_label"},
      {"leading dot", ".example", "", "err.name.empty_label"},
      {"leading hyphen", "-a.example", "", "err.name.hyphen"},
      {"trailing hyphen", "a-.example", "", "err.name.hyphen"},
      {"64 in a label", Label(64) + ".example", "", "err.name.label_long"},
      {"254 in all", at_limit + "a", "", "err.name.too_long"},
      {"300 characters", Label(300), "", "err.name.too_long"},
      {"10 KB", std::string(10000, 'a'), "", "err.name.too_long"},
      {"invalid UTF-8", "b\xC3.example", "", "err.name.char"},
      {"NUL", std::string("a\0b.example", 11), "", "err.name.char"},
      {"one script other than Latin", "\u03b1\u03b2\u03b3.example", "xn--mxacd.example", ""},
      {"Latin with Han and kana", "\u6771\u4eac\u30bf\u30ef\u30fcabc.jp", "xn--abc-tl4bpjwc921zmo2b.jp", ""},
      {"scripts differ between parts", "\u03b1\u03b2\u03b3.m\u00fcnchen.example", "xn--mxacd.xn--mnchen-3ya.example", ""},
      {"Latin with a Cyrillic a", "p\u0430ypal.example", "", "err.name.mixed_scripts"},
      {"Greek omicron among Latin", "g\u03bfogle.example", "", "err.name.mixed_scripts"},
      {"symbol IDNA refuses", "a\xE2\x98\x83\xE2\x80\x8D.example", "", "err.name.idn"},
      {"non-ASCII far too long", std::string(2000, 'a') + "ü", "", "err.name.too_long"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = CheckHostName(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(i18n::testing::KeyOf(got.error()), c.error);
    }
  }
}

TEST(CheckHostNameTest, RefusalsNameTheNameBrieflyInBothLanguages) {
  auto spaces = CheckHostName("not a domain!");
  ASSERT_FALSE(spaces);
  EXPECT_EQ(spaces.error().Message(), "not a domain! is not a host name: use only letters, digits, hyphens and dots");
  EXPECT_EQ(i18n::ErrorIn("de", spaces.error()),
            "not a domain! ist kein Hostname: erlaubt sind nur Buchstaben, Ziffern, Bindestriche und Punkte");

  // A long input comes back cut, at a whole character.
  auto longer = CheckHostName(std::string(79, 'a') + "é" + std::string(400, 'b'));
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().Message().substr(0, 83), std::string(79, 'a') + "…" + " ");
}

}  // namespace
}  // namespace quorvane::dnsname
