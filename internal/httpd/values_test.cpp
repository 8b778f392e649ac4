#include "httpd/values.h"

#include <gtest/gtest.h>

namespace quorvane::httpd {
namespace {

TEST(ParseQueryTest, Table) {
  const struct {
    std::string_view name, query;
    bool ok;
    std::string_view key, first;
    std::size_t count;
  } kCases[] = {
      {.name = "simple", .query = "a=1&b=2", .ok = true, .key = "a", .first = "1", .count = 1},
      {.name = "plus is a blank", .query = "q=a+b%20c", .ok = true, .key = "q", .first = "a b c", .count = 1},
      {.name = "repeated key keeps order", .query = "x=2&x=1", .ok = true, .key = "x", .first = "2", .count = 2},
      {.name = "key without value", .query = "flag", .ok = true, .key = "flag", .first = "", .count = 1},
      {.name = "empty pairs", .query = "&&a=1&", .ok = true, .key = "a", .first = "1", .count = 1},
      {.name = "bad escape", .query = "a=%zz&b=2", .ok = false, .key = "b", .first = "2", .count = 1},
      {.name = "semicolon", .query = "a=1;b=2&c=3", .ok = false, .key = "c", .first = "3", .count = 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseQuery(c.query).has_value(), c.ok);
    Values v = ParseQueryLenient(c.query);
    EXPECT_EQ(v.Get(c.key), c.first);
    EXPECT_EQ(v.All(c.key).size(), c.count);
  }
}

TEST(ValuesTest, EncodeSortsKeysAndEscapes) {
  Values v;
  v.Add("b", "x y");
  v.Add("a", "1&2");
  v.Add("b", "ü");
  EXPECT_EQ(v.Encode(), "a=1%262&b=x+y&b=%C3%BC");
  auto back = ParseQuery(v.Encode());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->All("b"), (std::vector<std::string>{"x y", "ü"}));
}

TEST(EscapeTest, PathAndQueryDiffer) {
  EXPECT_EQ(PathEscape("a b/c+d"), "a%20b%2Fc+d");
  EXPECT_EQ(QueryEscape("a b/c+d"), "a+b%2Fc%2Bd");
  EXPECT_EQ(*PathUnescape("a+b%2F"), "a+b/");
  EXPECT_EQ(*QueryUnescape("a+b%2F"), "a b/");
  EXPECT_FALSE(PathUnescape("%4"));
}

}  // namespace
}  // namespace quorvane::httpd
