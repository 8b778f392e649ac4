#include "i18n/catalog.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/timefmt.h"

namespace quorvane::i18n {
namespace {

class CatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Catalogs c;
    c.ByLang["en"] = {{"msg.list.or", "%s or %s"}, {"only.en", "English only"}, {"pct", "100% sure"},
                      {"cnt", "%d items"}, {"cnt_one", "%d item"}, {"of", "%d of %d files"}, {"of_one", "%d of %d file"}};
    c.ByLang["de"] = {{"msg.list.or", "%s oder %s"}, {"pct", "100% sicher"}, {"cnt", "%d Einträge"},
                      {"cnt_one", "%d Eintrag"}};
    ReplaceCatalogsForTest(std::move(c));
  }
};

TEST_F(CatalogTest, Normalize) {
  const struct {
    std::string_view in, want;
  } kCases[] = {{" DE-at ", "de"}, {"en_GB", "en"}, {"DE_ch", "de"}, {"english", ""}, {"fr", ""}, {"", ""}, {"-de", ""}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Normalize(c.in), c.want);
  }
  EXPECT_TRUE(Supported("de"));
  EXPECT_FALSE(Supported("DE"));
  EXPECT_FALSE(Supported(" en"));
  EXPECT_EQ(Languages(), (std::vector<std::string>{"de", "en"}));
}

TEST_F(CatalogTest, FromAcceptLanguage) {
  const struct {
    std::string_view name, header, want;
  } kCases[] = {
      {.name = "weights", .header = "fr-CH, fr;q=0.9, en;q=0.8, de;q=0.7", .want = "en"},
      {.name = "tie keeps first", .header = "de;q=0.5, en;q=0.5", .want = "de"},
      {.name = "unreadable weight stays 1", .header = "de;q=abc, en;q=0.9", .want = "de"},
      {.name = "nothing supported", .header = "fr, *", .want = ""},
      {.name = "later q overrides", .header = "de;q=0.9;q=0.1, en;q=0.5", .want = "en"},
      {.name = "weight not clamped", .header = "de, en;q=2", .want = "en"},
      {.name = "empty", .header = "", .want = ""},
      {.name = "only separators", .header = ",,;;,", .want = ""},
      {.name = "garbage", .header = "\x01\xff;q=\x00, ;;q=", .want = ""},
      {.name = "inf is no decimal", .header = "de;q=0.1, en;q=inf", .want = "en"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FromAcceptLanguage(c.header), c.want);
  }
  // A long hostile header is handled without trouble.
  std::string big;
  for (int i = 0; i < 20000; i++) big += "xx;q=0.1,";
  EXPECT_EQ(FromAcceptLanguage(big + "en;q=0.01"), "en");
}

TEST_F(CatalogTest, Resolve) {
  EXPECT_EQ(Resolve("", ""), "de");
  EXPECT_EQ(Resolve("xx", "en-US"), "en");
  EXPECT_EQ(Resolve("en", "de"), "en");
  EXPECT_EQ(Resolve("", "fr"), "de");
}

TEST_F(CatalogTest, LookupAndT) {
  EXPECT_EQ(T("de", "only.en"), "English only");
  EXPECT_EQ(T("fr", "msg.list.or", "a", "b"), "a or b");
  EXPECT_EQ(T("", "msg.list.or", "a", "b"), "a or b");
  EXPECT_EQ(T("de", "msg.list.or", "a", "b"), "a oder b");
  EXPECT_EQ(T("en", "no.such.key"), "no.such.key");
  EXPECT_EQ(T("en", "no.such.key", 1), "no.such.key%!(EXTRA int=1)");
  EXPECT_EQ(T("de", "pct"), "100% sicher");
  EXPECT_EQ(T("de", "cnt", 4), "4 Einträge");
  EXPECT_FALSE(Lookup("en", "no.such.key"));
  EXPECT_EQ(Lookup("de", "only.en").value(), "English only");
}

TEST_F(CatalogTest, SingularFormForACountOfOne) {
  const struct {
    std::string_view name, lang, key;
    Arg count;
    std::string want;
  } kCases[] = {
      {.name = "one", .lang = "en", .key = "cnt", .count = 1, .want = "1 item"},
      {.name = "one, German", .lang = "de", .key = "cnt", .count = 1, .want = "1 Eintrag"},
      {.name = "unsigned one", .lang = "de", .key = "cnt", .count = std::uint64_t{1}, .want = "1 Eintrag"},
      {.name = "stored text", .lang = "en", .key = "cnt", .count = "1", .want = "1 item"},
      {.name = "zero is plural", .lang = "de", .key = "cnt", .count = 0, .want = "0 Einträge"},
      {.name = "many", .lang = "en", .key = "cnt", .count = 21, .want = "21 items"},
      {.name = "text of eleven", .lang = "en", .key = "cnt", .count = "11", .want = "11 items"},
      {.name = "minus one is plural", .lang = "en", .key = "cnt", .count = -1, .want = "-1 items"},
      {.name = "no singular: the text as it is", .lang = "de", .key = "msg.list.or", .count = "1", .want = "1 oder %!s(MISSING)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(T(c.lang, c.key, c.count), c.want);
  }
  // Only the first argument counts.
  EXPECT_EQ(T("en", "of", 3, 1), "3 of 1 files");
  EXPECT_EQ(T("en", "of", 1, 3), "1 of 3 file");
}

TEST_F(CatalogTest, MissesOfTheLanguagesOwnCatalogueAreObserved) {
  std::vector<std::string> seen;
  ObserveMissesForTest([&](std::string_view lang, std::string_view key) {
    seen.push_back(std::string(lang) + " " + std::string(key));
  });
  (void)T("de", "pct");
  (void)T("de", "only.en");
  (void)T("en", "only.en");
  (void)T("en", "no.such.key");
  EXPECT_TRUE(Has("en", "only.en"));
  EXPECT_FALSE(Has("de", "only.en"));
  ObserveMissesForTest({});
  (void)T("de", "no.such.key");
  EXPECT_EQ(seen, (std::vector<std::string>{"de only.en", "en no.such.key"}))
      << "an English text standing in for German is a miss, an equal text is not";
}

TEST_F(CatalogTest, Dates) {
  auto t = base::ParseRFC3339("2026-03-05T09:07:00Z").value();
  EXPECT_EQ(FormatDateTime("de", t, Zone::UTC), "05.03.2026, 09:07");
  EXPECT_EQ(FormatDateTime("en", t, Zone::UTC), "2026-03-05 09:07");
  EXPECT_EQ(FormatDate("", t, Zone::UTC), "2026-03-05");
  EXPECT_EQ(FormatDate("de", t, Zone::UTC), "05.03.2026");
}

TEST_F(CatalogTest, ContextSlot) {
  auto ctx = base::Context::Background();
  EXPECT_EQ(FromContext(ctx), "");
  auto de = WithLang(ctx, "de");
  EXPECT_EQ(FromContext(de), "de");
  EXPECT_EQ(FromContext(ctx), "");
}

TEST(CatalogParseTest, HostileCatalogues) {
  const struct {
    std::string_view name, json, want_error;
  } kCases[] = {
      {.name = "not json", .json = "{", .want_error = "not valid JSON"},
      {.name = "array", .json = "[\"a\"]", .want_error = "not a JSON object"},
      {.name = "nested", .json = "{\"a\": {\"b\": \"c\"}}", .want_error = "value of \"a\" is not a string"},
      {.name = "number", .json = "{\"a\": 1}", .want_error = "value of \"a\" is not a string"},
      {.name = "null", .json = "{\"a\": null}", .want_error = "value of \"a\" is not a string"},
      {.name = "empty", .json = "", .want_error = "not valid JSON"},
      {.name = "binary", .json = std::string_view("\0\xff\xfe", 3), .want_error = "not valid JSON"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = ParseCatalog(c.json);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want_error);
  }
  auto ok = ParseCatalog("{\"a\": \"x\\ny\", \"b\": \"ü\"}");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->at("a"), "x\ny");
}

TEST(CatalogEmbeddedTest, BothLanguagesLoadWithSameKeys) {
  auto loaded = LoadEmbeddedCatalogs();
  ASSERT_TRUE(loaded) << loaded.error().Message();
  const auto& de = loaded->ByLang.at("de");
  const auto& en = loaded->ByLang.at("en");
  EXPECT_EQ(de.size(), en.size());
  for (const auto& [key, text] : en) EXPECT_TRUE(de.contains(key)) << key;
  EXPECT_EQ(en.at("msg.list.or"), "%s or %s");
  EXPECT_EQ(de.at("msg.list.or"), "%s oder %s");
}

}  // namespace
}  // namespace quorvane::i18n
