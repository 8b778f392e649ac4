#include "httpd/headers.h"

#include <gtest/gtest.h>

#include "base/timefmt.h"

namespace quorvane::httpd {
namespace {

TEST(HeadersTest, NamesIgnoreCase) {
  Headers h;
  h.Add("Set-Cookie", "a=1");
  h.Add("set-cookie", "b=2");
  h.Add("Vary", "Cookie");
  EXPECT_EQ(h.Get("SET-COOKIE"), "a=1");
  EXPECT_EQ(h.Values("Set-Cookie").size(), 2u);
  h.Set("vary", "Accept-Language");
  EXPECT_EQ(h.Values("Vary"), (std::vector<std::string_view>{"Accept-Language"}));
  h.Del("SET-cookie");
  EXPECT_FALSE(h.Has("Set-Cookie"));
  EXPECT_EQ(h.Get("Missing"), "");
}

TEST(HeadersTest, ValidValuesHaveNoLineBreaks) {
  const struct {
    std::string_view value;
    bool ok;
  } kCases[] = {{"plain", true}, {"tab\there", true}, {"", true}, {"a\r\nSet-Cookie: x", false},
                {"a\nb", false}, {"a\rb", false}, {std::string_view("a\0b", 3), false}, {"del\x7f", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.value)));
    EXPECT_EQ(ValidHeaderValue(c.value), c.ok);
  }
  EXPECT_TRUE(ValidHeaderName("X-CSRF-Token"));
  EXPECT_FALSE(ValidHeaderName("Bad Name"));
  EXPECT_FALSE(ValidHeaderName("Bad:Name"));
  EXPECT_FALSE(ValidHeaderName(""));
}

TEST(HTTPDateTest, FormatsAndReadsTheThreeForms) {
  base::Time t = base::FromUnix(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
  EXPECT_EQ(FormatHTTPDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  for (std::string_view text :
       {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"}) {
    SCOPED_TRACE(text);
    auto parsed = ParseHTTPDate(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(base::ToUnix(*parsed), 784111777);
  }
  EXPECT_FALSE(ParseHTTPDate("06 Nov 1994"));
  EXPECT_FALSE(ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT trailing"));
}

}  // namespace
}  // namespace quorvane::httpd
