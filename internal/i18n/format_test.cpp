#include "i18n/format.h"

#include <gtest/gtest.h>

namespace quorvane::i18n {
namespace {

TEST(FormatTest, Verbs) {
  const struct {
    std::string_view name, format;
    Args args;
    std::string_view want;
  } kCases[] = {
      {.name = "s and d", .format = "service %s: %d tries", .args = {"nginx", 3}, .want = "service nginx: 3 tries"},
      {.name = "indexes reorder", .format = "Dienst %[1]s: nach %[3]s noch immer nicht %[2]s",
       .args = {"nginx", "aktiv", "30s"}, .want = "Dienst nginx: nach 30s noch immer nicht aktiv"},
      {.name = "index then continue", .format = "%[2]s %s", .args = {"a", "b", "c"}, .want = "b c"},
      {.name = "percent", .format = "100%% done %s", .args = {"x"}, .want = "100% done x"},
      {.name = "q", .format = "file %q", .args = {"a\"b"}, .want = "file \"a\\\"b\""},
      {.name = "v of bool", .format = "%v/%v", .args = {true, nullptr}, .want = "true/<nil>"},
      {.name = "width", .format = "[%5s][%-5s]", .args = {"ab", "cd"}, .want = "[   ab][cd   ]"},
      {.name = "width counts runes", .format = "[%4s]", .args = {"äö"}, .want = "[  äö]"},
      {.name = "zero pad", .format = "%03d|%05d", .args = {7, -42}, .want = "007|-0042"},
      {.name = "error arg", .format = "failed: %s", .args = {Error("boom")}, .want = "failed: boom"},
      {.name = "unsigned", .format = "%d", .args = {std::uint64_t{18446744073709551615ULL}}, .want = "18446744073709551615"},
      {.name = "number as s", .format = "%s days", .args = {5}, .want = "5 days"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Sprintf(c.format, c.args), c.want);
  }
}

TEST(FormatTest, MismatchMarkers) {
  const struct {
    std::string_view name, format;
    Args args;
    std::string_view want;
  } kCases[] = {
      {.name = "missing", .format = "%s and %s", .args = {"a"}, .want = "a and %!s(MISSING)"},
      {.name = "extra", .format = "%s", .args = {"a", "b", 3}, .want = "a%!(EXTRA string=b, int=3)"},
      {.name = "no extra after reorder", .format = "%[2]s", .args = {"a", "b"}, .want = "b"},
      {.name = "bad index", .format = "%[9]s", .args = {"a"}, .want = "%!s(BADINDEX)"},
      {.name = "zero index", .format = "%[0]s", .args = {"a"}, .want = "%!s(BADINDEX)"},
      {.name = "unclosed index", .format = "%[1s", .args = {"a"}, .want = "%!s(BADINDEX)"},
      {.name = "d of text", .format = "%d", .args = {"abc"}, .want = "%!d(string=abc)"},
      {.name = "d of decimal text", .format = "%03d", .args = {"7"}, .want = "007"},
      {.name = "unknown verb", .format = "%x", .args = {"a"}, .want = "%!x(string=a)"},
      {.name = "trailing percent", .format = "50%", .args = {"a"}, .want = "50%!(NOVERB)%!(EXTRA string=a)"},
      {.name = "non-ascii verb", .format = "%ä", .args = {"a"}, .want = "%!ä(string=a)"},
      {.name = "huge width is bounded", .format = "%99999999999999999999s", .args = {"a"}, .want = std::string_view()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string got = Sprintf(c.format, c.args);
    if (c.want.empty()) {
      EXPECT_LE(got.size(), 1001u);
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

}  // namespace
}  // namespace quorvane::i18n
