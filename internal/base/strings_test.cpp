#include "base/strings.h"

#include <gtest/gtest.h>

namespace quorvane::base {
namespace {

TEST(StringsTest, Quote) {
  const struct {
    std::string_view name, in, want;
  } kCases[] = {
      {.name = "plain", .in = "abc", .want = "\"abc\""},
      {.name = "quote and backslash", .in = "a\"b\\c", .want = "\"a\\\"b\\\\c\""},
      {.name = "control escapes", .in = "\n\t\r\a\b\f\v", .want = "\"\\n\\t\\r\\a\\b\\f\\v\""},
      {.name = "nul and del", .in = std::string_view("\0\x7f", 2), .want = "\"\\x00\\x7f\""},
      {.name = "umlaut stays", .in = "Grüße", .want = "\"Grüße\""},
      {.name = "invalid byte", .in = "a\xff", .want = "\"a\\xff\""},
      {.name = "zero width space", .in = "a\xE2\x80\x8B", .want = "\"a\\u200b\""},
      {.name = "line separator", .in = "\xE2\x80\xA8", .want = "\"\\u2028\""},
      {.name = "emoji stays", .in = "\xF0\x9F\x94\x92", .want = "\"\xF0\x9F\x94\x92\""},
      {.name = "empty", .in = "", .want = "\"\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(StringsTest, SplitJoinTrim) {
  EXPECT_EQ(Split("a,b,,c", ","), (std::vector<std::string_view>{"a", "b", "", "c"}));
  EXPECT_EQ(Split("", ","), (std::vector<std::string_view>{""}));
  EXPECT_EQ(Split("a::b", "::"), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_EQ(Join({"a", "b", "c"}, "; "), "a; b; c");
  EXPECT_EQ(TrimSpace(" \t x y \r\n"), "x y");
  EXPECT_EQ(Fields(" ssh-ed25519\tAAAA \v\f c\r\n"), (std::vector<std::string_view>{"ssh-ed25519", "AAAA", "c"}));
  EXPECT_EQ(Fields(" \t\n"), std::vector<std::string_view>{});
  EXPECT_EQ(ToLowerASCII("DE-At"), "de-at");
  EXPECT_TRUE(EqualFoldASCII("JSON", "json"));
}

// One pass: a replacement holding what it replaces is not searched again.
TEST(StringsTest, ReplaceAll) {
  const struct {
    std::string_view s, from, to, want;
  } kCases[] = {
      {"a-b-c", "-", "+", "a+b+c"},
      {"aaa", "a", "aa", "aaaaaa"},
      {"${x}/${x}", "${x}", "/opt", "/opt//opt"},
      {"abc", "", "x", "abc"},
      {"abc", "z", "x", "abc"},
      {"", "a", "b", ""},
      {"abab", "ab", "", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(ReplaceAll(c.s, c.from, c.to), c.want) << c.s << " " << c.from;
  std::string many;
  for (int i = 0; i < 100000; i++) many += "${kc.home.dir}";
  EXPECT_EQ(ReplaceAll(many, "${kc.home.dir}", "/opt/keycloak").size(), 100000u * 13);
}

TEST(StringsTest, UTF8) {
  EXPECT_TRUE(ValidUTF8("Zertifikat ü €"));
  EXPECT_FALSE(ValidUTF8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(ValidUTF8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(ValidUTF8("\xE2\x82"));          // truncated
  EXPECT_EQ(ToValidUTF8("a\xffz"), "a\xEF\xBF\xBDz");
  std::string s;
  AppendUTF8(s, 0x20AC);
  EXPECT_EQ(s, "\xE2\x82\xAC");
}

TEST(StringsTest, ParseInt) {
  EXPECT_EQ(ParseInt("42"), 42);
  EXPECT_EQ(ParseInt("-7"), -7);
  EXPECT_EQ(ParseInt("+7"), 7);
  EXPECT_FALSE(ParseInt(""));
  EXPECT_FALSE(ParseInt("4 2"));
  EXPECT_FALSE(ParseInt("+-5"));
  EXPECT_FALSE(ParseInt("-"));
  EXPECT_FALSE(ParseInt("99999999999999999999"));
}

}  // namespace
}  // namespace quorvane::base
