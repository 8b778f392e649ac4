#include "texttmpl/texttmpl.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvane::texttmpl {
namespace {

const Data kData = {{"cn", "example.org"}, {"days", "14"}, {"empty", ""}, {"html", "<b>&</b>"}};

TEST(TemplateTest, RendersSupportedForms) {
  const struct {
    std::string name, text, want;
  } kCases[] = {
      {.name = "plain text", .text = "no actions", .want = "no actions"},
      {.name = "field", .text = "Q: {{.cn}} in {{ .days }}", .want = "Q: example.org in 14"},
      {.name = "missing reads empty", .text = "[{{.nope}}]", .want = "[]"},
      {.name = "no escaping", .text = "{{.html}}", .want = "<b>&</b>"},
      {.name = "left trim", .text = "a  \n {{- .cn}}", .want = "aexample.org"},
      {.name = "right trim", .text = "{{.cn -}}  \n b", .want = "example.orgb"},
      {.name = "both trims", .text = "x {{- .days -}} y", .want = "x14y"},
      {.name = "minus without blank is no trim", .text = "a {{.days}}-b", .want = "a 14-b"},
      {.name = "if true", .text = "{{if .cn}}yes{{end}}", .want = "yes"},
      {.name = "if empty value", .text = "{{if .empty}}yes{{else}}no{{end}}", .want = "no"},
      {.name = "if missing", .text = "{{if .nope}}yes{{else}}no {{.cn}}{{end}}", .want = "no example.org"},
      {.name = "nested if", .text = "{{if .cn}}{{if .nope}}a{{else}}b{{end}}c{{end}}", .want = "bc"},
      {.name = "braces alone", .text = "} { }} {", .want = "} { }} {"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto t = Template::Parse("notify", c.text);
    ASSERT_TRUE(t) << t.error().Message();
    auto out = t->Execute(kData, MissingKey::Empty);
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(*out, c.want);
  }
}

TEST(TemplateTest, RefusesEverythingElse) {
  const struct {
    std::string name, text, want;
  } kCases[] = {
      {.name = "unclosed", .text = "Hi {{.cn", .want = "template: notify:1: unclosed action"},
      {.name = "unclosed on line 2", .text = "a\n{{.cn", .want = "template: notify:2: unclosed action"},
      {.name = "unknown function", .text = "{{upper .cn}}", .want = "template: notify:1: function \"upper\" not defined"},
      {.name = "pipeline", .text = "{{.cn | printf}}", .want = "template: notify:1: unexpected \"|\" in operand"},
      {.name = "empty action", .text = "{{}}", .want = "template: notify:1: missing value for command"},
      {.name = "dot alone", .text = "{{.}}", .want = "template: notify:1: unexpected \".\" in command"},
      {.name = "stray end", .text = "{{end}}", .want = "template: notify:1: unexpected {{end}}"},
      {.name = "stray else", .text = "{{else}}", .want = "template: notify:1: unexpected {{else}}"},
      {.name = "double else", .text = "{{if .cn}}{{else}}{{else}}{{end}}", .want = "template: notify:1: unexpected {{else}}"},
      {.name = "open if", .text = "{{if .cn}}x", .want = "template: notify:1: unexpected EOF"},
      {.name = "if without key", .text = "{{if}}x{{end}}", .want = "template: notify:1: if needs one key, as in {{if .key}}"},
      {.name = "comment", .text = "{{/* c */}}", .want = "template: notify:1: unexpected \"/*\" in command"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto t = Template::Parse("notify", c.text);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().Message(), c.want);
  }
}

TEST(TemplateTest, MissingKeyAsErrorNamesKeyAndLine) {
  auto t = Template::Parse("target", "ok {{.cn}}\n{{.nope}}");
  ASSERT_TRUE(t);
  auto out = t->Execute(kData, MissingKey::Error);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "template: target:2: map has no entry for key \"nope\"");
}

TEST(TemplateTest, LargeAndDeepTemplatesAreBounded) {
  // Exactly the limit parses and runs; one byte more is refused.
  std::string big(kMaxTemplateBytes - 8, 'x');
  big += "{{.cn}}";
  big.resize(kMaxTemplateBytes, 'y');
  auto t = Template::Parse("notify", big);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->Execute(kData, MissingKey::Empty)->size(), kMaxTemplateBytes - 7 + std::string("example.org").size());
  big += "z";
  auto too_big = Template::Parse("notify", big);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().Message(), "template: notify: larger than 1048576 bytes");

  // Many actions in a row are linear work.
  std::string many;
  for (int i = 0; i < 100000; ++i) many += "{{.days}}";
  ASSERT_TRUE(Template::Parse("notify", many));

  std::string deep;
  for (int i = 0; i < kMaxDepth; ++i) deep += "{{if .cn}}";
  deep += "in";
  for (int i = 0; i < kMaxDepth; ++i) deep += "{{end}}";
  auto ok = Template::Parse("notify", deep);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ok->Execute(kData, MissingKey::Empty), "in");
  auto deeper = Template::Parse("notify", "{{if .cn}}" + deep + "{{end}}");
  ASSERT_FALSE(deeper);
  EXPECT_EQ(deeper.error().Message(), "template: notify:1: nesting deeper than 64");
}

}  // namespace
}  // namespace quorvane::texttmpl
