#include "embed/embed.h"

#include <gtest/gtest.h>

namespace quorvane::embed {
namespace {

TEST(EmbedTest, OpenReturnsBytesExactly) {
  auto a = Open("embedtest/a.txt");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, "alpha\n");
  auto b = Open("/embedtest/sub/b.txt");
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, std::string_view("b\0\"\\\x01\xff?\n", 8));
}

TEST(EmbedTest, OpenMissing) {
  EXPECT_FALSE(Open("embedtest/none.txt"));
  EXPECT_FALSE(Open("embedtest"));
  EXPECT_FALSE(Open(""));
}

TEST(EmbedTest, ListShowsOnlyDirectChildren) {
  EXPECT_EQ(List("embedtest"), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(List("embedtest/sub/"), std::vector<std::string>{"b.txt"});
  EXPECT_TRUE(List("nothing").empty());
}

}  // namespace
}  // namespace quorvane::embed
