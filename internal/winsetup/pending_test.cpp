#include "winsetup/pending.h"

#include <gtest/gtest.h>

namespace quorvane::winsetup {
namespace {

std::vector<std::uint16_t> Units(std::u16string_view s) { return std::vector<std::uint16_t>(s.begin(), s.end()); }

TEST(PendingTest, SplitMultiSZ) {
  const struct {
    std::string_view name;
    std::u16string units;
    std::vector<std::string> want;
  } kCases[] = {
      {.name = "one deletion", .units = std::u16string(u"C:\\Q\\x\0\0\0", 9), .want = {"C:\\Q\\x", ""}},
      {.name = "pair", .units = std::u16string(u"a\0b\0\0", 5), .want = {"a", "b"}},
      {.name = "no closing zero", .units = std::u16string(u"a\0b", 3), .want = {"a", "b"}},
      {.name = "odd count keeps a text", .units = std::u16string(u"a\0b\0c", 5), .want = {"a", "b", "c"}},
      {.name = "empty", .units = u"", .want = {}},
      {.name = "surrogates", .units = std::u16string(u"\U0001F600\xD800x\0", 5), .want = {"\xF0\x9F\x98\x80\xEF\xBF\xBDx"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(splitMultiSZ(Units(c.units)), c.want);
  }
}

TEST(PendingTest, JoinRoundTrips) {
  const std::vector<pendingPair> pairs = {{"\\??\\C:\\Q\\a.exe", ""}, {"C:\\x\xc3\xa9", "C:\\y"}};
  const auto units = joinMultiSZ(pairs);
  EXPECT_EQ(units.back(), 0);
  const auto texts = splitMultiSZ(units);
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[0], pairs[0].from);
  EXPECT_EQ(texts[1], "");
  EXPECT_EQ(texts[2], pairs[1].from);
  EXPECT_EQ(texts[3], "C:\\y");
  EXPECT_EQ(joinMultiSZ({}), std::vector<std::uint16_t>{0});
}

TEST(PendingTest, WithoutDir) {
  const struct {
    std::string_view name;
    std::vector<pendingPair> pairs;
    std::string_view dir;
    std::vector<pendingPair> kept;
    int dropped;
  } kCases[] = {
      {.name = "one deletion in the folder", .pairs = {{"C:\\Program Files\\Quorvane\\quorvane-server.exe", ""}},
       .dir = "C:\\Program Files\\Quorvane\\", .kept = {}, .dropped = 1},
      {.name = "prefix and letter case", .pairs = {{"\\??\\c:\\program files\\quorvane\\x", ""}},
       .dir = "C:\\Program Files\\Quorvane", .kept = {}, .dropped = 1},
      {.name = "star and digits", .pairs = {{"*12\\??\\C:\\Program Files\\Quorvane\\x.old-1", ""}},
       .dir = "C:\\Program Files\\Quorvane", .kept = {}, .dropped = 1},
      {.name = "the folder itself", .pairs = {{"C:\\Program Files\\Quorvane", ""}},
       .dir = "C:\\Program Files\\Quorvane", .kept = {}, .dropped = 1},
      {.name = "others kept in order",
       .pairs = {{"C:\\Other\\a", "C:\\Other\\b"}, {"C:\\Program Files\\Quorvane\\x", ""}, {"C:\\Program Files\\Quorvane2\\y", ""}},
       .dir = "C:\\Program Files\\Quorvane",
       .kept = {{"C:\\Other\\a", "C:\\Other\\b"}, {"C:\\Program Files\\Quorvane2\\y", ""}},
       .dropped = 1},
      {.name = "no folder drops nothing", .pairs = {{"C:\\a", ""}, {"", ""}}, .dir = "\\", .kept = {{"C:\\a", ""}, {"", ""}}, .dropped = 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto [kept, dropped] = withoutDir(c.pairs, c.dir);
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(dropped, c.dropped);
  }
  EXPECT_EQ(pendingPath("*3\\??\\C:\\x"), "C:\\x");
  EXPECT_EQ(pendingPath("\\??\\C:\\x"), "C:\\x");
  EXPECT_EQ(pendingPath("C:\\x"), "C:\\x");
}

}  // namespace
}  // namespace quorvane::winsetup
