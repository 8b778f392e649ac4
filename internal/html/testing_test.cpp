#include "html/testing.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>

namespace quorvane::html {
namespace {

TEST(ParsePageForTestTest, ReportsWhereThePageBreaks) {
  pugi::xml_document doc;
  auto r = ParsePageForTest("<!DOCTYPE html>\n<html>\n<body><p>a<br>b</p></body>\n</html>", doc);
  ASSERT_FALSE(r);
  std::string message = r.message();
  EXPECT_NE(message.find("line 3, column"), std::string::npos) << message;
  EXPECT_NE(message.find("<p>a<br>b</p>"), std::string::npos) << message;
}

TEST(ParsePageForTestTest, AcceptsPagesAndFragments) {
  pugi::xml_document doc;
  EXPECT_TRUE(ParsePageForTest("<!DOCTYPE html>\n<html lang=\"en\"><head></head></html>", doc));
  EXPECT_TRUE(ParsePageForTest("<tr><td>1</td></tr><tr><td>2</td></tr>", doc));
  EXPECT_EQ(XPathCount(doc, "/tr"), 2u);
}

class XPathHelpersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ParsePageForTest(R"(<ul id="list"><li data-name="a'b&quot;c" class="x">first <b>bold</b></li>)"
                                 R"(<li data-name="plain">second</li></ul>)",
                                 doc_));
  }
  pugi::xml_document doc_;
};

TEST_F(XPathHelpersTest, VariablesCarryAnyValue) {
  // The value holds both quote characters, so no XPath literal could.
  EXPECT_EQ(XPathCount(doc_, "//li[@data-name = $n]", {{"n", "a'b\"c"}}), 1u);
  EXPECT_EQ(XPathString(doc_, "//li[@data-name = $n]", {{"n", "a'b\"c"}}), "first bold");
  EXPECT_EQ(XPathAttribute(doc_, "//li[@data-name = $n]", "class", {{"n", "a'b\"c"}}), "x");
  EXPECT_EQ(XPathAttribute(doc_, "//li[@data-name = $n]", "class", {{"n", "plain"}}), std::nullopt);
  EXPECT_EQ(XPathAttribute(doc_, "//li[@data-name = $n]", "class", {{"n", "missing"}}), std::nullopt);
  EXPECT_EQ(XPathString(doc_, "count(//li)"), "2");
}

TEST_F(XPathHelpersTest, TableRowsCheckCountTextAndAttribute) {
  const XPathCheck kChecks[] = {
      {.name = "items", .xpath = "/ul/li", .count = 2},
      {.name = "second text", .xpath = "/ul/li[2]", .text = "second"},
      {.name = "class by variable", .xpath = "//li[@data-name=$n]", .vars = {{"n", "a'b\"c"}}, .attribute = "class",
       .value = "x"},
      {.name = "class absent", .xpath = "/ul/li[2]", .attribute = "class", .value = std::nullopt},
  };
  ExpectXPath(doc_, kChecks);
}

TEST_F(XPathHelpersTest, WrongAnswersFail) {
  const XPathCheck kWrongCount[] = {{.name = "items", .xpath = "/ul/li", .count = 3}};
  EXPECT_NONFATAL_FAILURE(ExpectXPath(doc_, kWrongCount), "items");
  const XPathCheck kBadExpression[] = {{.name = "bad", .xpath = "//li[", .count = 0}};
  EXPECT_NONFATAL_FAILURE(ExpectXPath(doc_, kBadExpression), "XPath //li[");
}

}  // namespace
}  // namespace quorvane::html
