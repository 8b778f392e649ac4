#include "web/views/icons.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include <pugixml.hpp>

#include "base/context.h"
#include "html/testing.h"
#include "web/views/icons_internal.h"

namespace quorvane::web::views {
namespace {

using html::ExpectXPath;
using html::ParsePageForTest;
using html::XPathCheck;
using html::XPathCount;

std::string Render(const html::Component& c) {
  auto out = html::RenderToString(base::Context::Background(), c);
  EXPECT_TRUE(out.has_value()) << out.error().Message();
  return out.value_or("");
}

// The children of an svg element, written the same way for every source.
std::string ChildrenMarkup(const pugi::xml_node& svg) {
  std::ostringstream out;
  for (pugi::xml_node child : svg.children()) child.print(out, "", pugi::format_raw);
  return out.str();
}

std::string LucideChildren(std::string_view icon) {
  std::ifstream in(std::string(QV_LUCIDE_DIR) + "/" + std::string(icon) + ".svg");
  std::stringstream file;
  file << in.rdbuf();
  pugi::xml_document doc;
  EXPECT_TRUE(ParsePageForTest(file.str(), doc)) << icon;
  return ChildrenMarkup(doc.child("svg"));
}

TEST(IconTest, WritesOneSVGOrNothing) {
  std::string shield = Render(Icon("shield", "h-4 w-4"));
  pugi::xml_document doc;
  ASSERT_TRUE(ParsePageForTest(shield, doc));
  const XPathCheck kChecks[] = {
      {.name = "one root svg", .xpath = "/*", .count = 1},
      {.name = "svg", .xpath = "/svg", .count = 1},
      {.name = "class", .xpath = "/svg", .attribute = "class", .value = "h-4 w-4"},
      {.name = "namespace", .xpath = "/svg", .attribute = "xmlns", .value = "http://www.w3.org/2000/svg"},
      {.name = "view box", .xpath = "/svg", .attribute = "viewBox", .value = "0 0 24 24"},
      {.name = "fill", .xpath = "/svg", .attribute = "fill", .value = "none"},
      {.name = "stroke", .xpath = "/svg", .attribute = "stroke", .value = "currentColor"},
      {.name = "stroke width", .xpath = "/svg", .attribute = "stroke-width", .value = "2"},
      {.name = "line caps", .xpath = "/svg", .attribute = "stroke-linecap", .value = "round"},
      {.name = "line joins", .xpath = "/svg", .attribute = "stroke-linejoin", .value = "round"},
      {.name = "hidden", .xpath = "/svg", .attribute = "aria-hidden", .value = "true"},
      {.name = "shield and check", .xpath = "/svg/path", .count = 2},
      {.name = "check mark", .xpath = "/svg/path[@d='m9 12 2 2 4-4']", .count = 1},
  };
  ExpectXPath(doc, kChecks);

  const struct {
    std::string_view name, icon;
  } kMissing[] = {{.name = "capital letter", .icon = "Shield"},
                  {.name = "empty", .icon = ""},
                  {.name = "lucide name", .icon = "shield-check"},
                  {.name = "blank", .icon = "shield "}};
  for (const auto& c : kMissing) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Render(Icon(c.icon, "h-4 w-4")), "");
  }
}

TEST(IconTest, ClassIsEscaped) {
  std::string cls = R"(h-4" onload="alert(1)<x>)";
  std::string out = Render(Icon("x", cls));
  EXPECT_NE(out.find(R"(class="h-4&quot; onload=&quot;alert(1)&lt;x&gt;")"), std::string::npos) << out;
  pugi::xml_document doc;
  ASSERT_TRUE(ParsePageForTest(out, doc));
  EXPECT_EQ(html::XPathAttribute(doc, "/svg", "class"), cls);
  EXPECT_EQ(XPathCount(doc, "/svg/@onload"), 0u);
}

// A bare icon is the same drawing or reference with no class attribute at
// all (not an empty one), and an unknown name still writes nothing.
TEST(IconTest, BareIconHasNoClass) {
  html::Component page = [](html::Writer& w) {
    w.Element("div", [&] {
      w.Element("p", {{"id", "full"}}, [&] { WriteBareIcon(w, "trash"); });
      auto shared = w.ShareSymbols();
      w.Element("p", {{"id", "first"}}, [&] { WriteBareIcon(w, "pencil"); });
      w.Element("p", {{"id", "later"}}, [&] { WriteBareIcon(w, "pencil"); });
      w.Element("p", {{"id", "unknown"}}, [&] { WriteBareIcon(w, "Pencil"); });
    });
  };
  pugi::xml_document doc;
  ASSERT_TRUE(ParsePageForTest(Render(page), doc));
  const XPathCheck kChecks[] = {
      {.name = "drawn in full", .xpath = "//p[@id='full']/svg[@viewBox='0 0 24 24'][@aria-hidden='true']", .count = 1},
      {.name = "full drawing without class", .xpath = "//p[@id='full']/svg[@class]", .count = 0},
      {.name = "first use holds the symbol", .xpath = "//p[@id='first']/svg/symbol[@id='qi-pencil']", .count = 1},
      {.name = "first use without class", .xpath = "//p[@id='first']/svg[@class]", .count = 0},
      {.name = "reference only hidden", .xpath = "//p[@id='later']/svg/@*", .count = 1},
      {.name = "reference's hiding", .xpath = "//p[@id='later']/svg", .attribute = "aria-hidden", .value = "true"},
      {.name = "unknown name", .xpath = "//p[@id='unknown']/*", .count = 0},
  };
  ExpectXPath(doc, kChecks);
  EXPECT_EQ(ChildrenMarkup(doc.select_node("//p[@id='full']/svg").node()), LucideChildren("trash-2"));
}

TEST(IconTest, EveryNameDrawsItsLucideIcon) {
  const struct {
    std::string_view name, lucide;
  } kIcons[] = {
      {"dashboard", "layout-dashboard"}, {"globe", "globe"},         {"key", "key-round"},
      {"server", "server"},              {"bell", "bell"},           {"scroll", "scroll-text"},
      {"settings", "settings"},          {"logout", "log-out"},      {"shield", "shield-check"},
      {"chevron", "chevron-right"},      {"arrow-up", "arrow-up"},   {"arrow-down", "arrow-down"},
      {"cert", "badge-check"},           {"plus", "plus"},           {"minus", "minus"},
      {"search", "search"},              {"upload", "upload"},       {"loader", "loader-circle"},
      {"back", "arrow-left"},            {"sparkles", "sparkles"},   {"sun", "sun"},
      {"moon", "moon"},                  {"user", "circle-user"},    {"lock", "lock"},
      {"check", "check"},                {"x", "x"},                 {"alert", "circle-alert"},
      {"folder", "folder"},              {"users", "users"},         {"plug", "plug"},
      {"pencil", "pencil"},              {"trash", "trash-2"},       {"power", "power"},
      {"download", "download"},          {"refresh", "refresh-cw"},  {"bug", "bug"},
      {"ban", "ban"},                    {"mail", "mail"},           {"message", "message-square"},
      {"send", "send"},                  {"webhook", "webhook"},     {"gauge", "gauge"},
      {"copy", "copy"},                  {"menu", "menu"},
  };
  ASSERT_EQ(std::size(kIcons), 44u);
  for (const auto& c : kIcons) {
    SCOPED_TRACE(c.name);
    pugi::xml_document doc;
    ASSERT_TRUE(ParsePageForTest(Render(Icon(c.name, "h-4 w-4")), doc));
    ASSERT_EQ(XPathCount(doc, "/svg"), 1u);
    std::string want = LucideChildren(c.lucide);
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(ChildrenMarkup(doc.child("svg")), want);
  }
}

// Inside a shared scope the first use of an icon holds its drawing as a
// symbol and every use refers to it; outside, each is drawn in full; a new
// scope defines its symbols again.
TEST(IconTest, SharedScopeDrawsEachIconOnce) {
  html::Component page = [](html::Writer& w) {
    w.Element("div", [&] {
      WriteIcon(w, "pencil", "outside-before");
      {
        auto shared = w.ShareSymbols();
        w.Element("p", {{"id", "first"}}, [&] {
          WriteIcon(w, "pencil", "a");
          WriteIcon(w, "pencil", "b");
          WriteIcon(w, "trash", "c");
          {
            auto inner = w.ShareSymbols();
            WriteIcon(w, "trash", "d");
          }
          WriteIcon(w, "pencil", "e");
        });
      }
      WriteIcon(w, "pencil", "outside-after");
      auto again = w.ShareSymbols();
      WriteIcon(w, "pencil", "again");
    });
  };
  pugi::xml_document doc;
  ASSERT_TRUE(ParsePageForTest(Render(page), doc));
  std::string pencil = LucideChildren("pencil");
  const XPathCheck kChecks[] = {
      {.name = "drawn in full before the scope", .xpath = "//svg[@class='outside-before']/symbol", .count = 0},
      {.name = "first use holds the symbol", .xpath = "//svg[@class='a']/symbol[@id='qi-pencil']", .count = 1},
      {.name = "symbol's view box", .xpath = "//symbol[@id='qi-pencil']", .attribute = "viewBox", .value = "0 0 24 24"},
      {.name = "symbol's stroke", .xpath = "//symbol[@id='qi-pencil']", .attribute = "stroke", .value = "currentColor"},
      {.name = "first use refers to it", .xpath = "//svg[@class='a']/use", .attribute = "href", .value = "#qi-pencil"},
      {.name = "later use refers only", .xpath = "//svg[@class='b']/*", .count = 1},
      {.name = "later use's reference", .xpath = "//svg[@class='b']/use", .attribute = "href", .value = "#qi-pencil"},
      {.name = "later use hidden from assistive technology", .xpath = "//svg[@class='b']", .attribute = "aria-hidden",
       .value = "true"},
      // A reference is what a long list repeats: nothing on it the drawing holds.
      {.name = "later use carries only class and hiding", .xpath = "//svg[@class='b']/@*", .count = 2},
      {.name = "another icon gets its own symbol", .xpath = "//svg[@class='c']/symbol[@id='qi-trash']", .count = 1},
      {.name = "a nested scope shares the outer one", .xpath = "//svg[@class='d']/symbol", .count = 0},
      {.name = "after the nested scope", .xpath = "//svg[@class='e']/use[@href='#qi-pencil']", .count = 1},
      {.name = "one symbol per icon in the scope", .xpath = "//p[@id='first']//symbol", .count = 2},
      {.name = "drawn in full after the scope", .xpath = "//svg[@class='outside-after']/use", .count = 0},
      {.name = "a new scope defines again", .xpath = "//svg[@class='again']/symbol[@id='qi-pencil']", .count = 1},
  };
  ExpectXPath(doc, kChecks);
  EXPECT_EQ(ChildrenMarkup(doc.select_node("//svg[@class='outside-before']").node()), pencil);
  EXPECT_EQ(ChildrenMarkup(doc.select_node("//svg[@class='outside-after']").node()), pencil);
  EXPECT_EQ(ChildrenMarkup(doc.select_node("//symbol[@id='qi-pencil']").node()), pencil);
}

TEST(IconTest, ContrastIsACircleWithItsRightHalfFilled) {
  pugi::xml_document doc;
  ASSERT_TRUE(ParsePageForTest(Render(Icon("contrast", "h-4 w-4")), doc));
  const XPathCheck kChecks[] = {
      {.name = "three shapes", .xpath = "/svg/*", .count = 3},
      {.name = "circle of radius 10 about the centre", .xpath = "/svg/circle[@cx='12' and @cy='12' and @r='10']",
       .count = 1},
      {.name = "vertical line top to bottom", .xpath = "/svg/path[@d='M12 2v20']", .count = 1},
      {.name = "right half filled",
       .xpath = "/svg/path[@d='M12 2a10 10 0 0 1 0 20z' and @fill='currentColor']",
       .count = 1},
  };
  ExpectXPath(doc, kChecks);
}

TEST(BrandLogoTest, WritesTheLightAndDarkImages) {
  const struct {
    std::string_view name;
    int size;
    bool motion;
    std::string_view light, dark, px;
  } kCases[] = {
      {.name = "navigation bar", .size = 36, .motion = false, .light = "/static/logo.svg",
       .dark = "/static/logo-dark.svg", .px = "36"},
      {.name = "sign-in", .size = 72, .motion = true, .light = "/static/logo-motion.svg",
       .dark = "/static/logo-dark-motion.svg", .px = "72"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string out = Render([&](html::Writer& w) { w.Element("div", brandLogo(c.size, c.motion)); });
    EXPECT_NE(out.find("/> <img"), std::string::npos) << "a blank between the images: " << out;
    pugi::xml_document doc;
    ASSERT_TRUE(ParsePageForTest(out, doc));
    std::string px(c.px);
    const XPathCheck kChecks[] = {
        {.name = "two images", .xpath = "/div/img", .count = 2},
        {.name = "light class", .xpath = "/div/img[1]", .attribute = "class", .value = "brand-logo logo-light"},
        {.name = "light source", .xpath = "/div/img[1]", .attribute = "src", .value = c.light},
        {.name = "dark class", .xpath = "/div/img[2]", .attribute = "class", .value = "brand-logo logo-dark"},
        {.name = "dark source", .xpath = "/div/img[2]", .attribute = "src", .value = c.dark},
        {.name = "decorative", .xpath = "/div/img[@alt='']", .count = 2},
        {.name = "width", .xpath = "/div/img[@width=$px and @height=$px]", .vars = {{"px", px}}, .count = 2},
    };
    ExpectXPath(doc, kChecks);
  }
}

}  // namespace
}  // namespace quorvane::web::views
