#include "html/writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "base/context.h"
#include "base/strings.h"
#include "html/testing.h"

namespace quorvane::html {
namespace {

std::string Render(const Component& c) {
  auto out = RenderToString(base::Context::Background(), c);
  EXPECT_TRUE(out.has_value()) << out.error().Message();
  return out.value_or("");
}

// What a value reads as after a round trip through the page: invalid UTF-8
// and characters XML cannot carry become U+FFFD.
std::string AsPageReadsIt(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    auto d = base::DecodeUTF8(s);
    char32_t r = d ? d->Rune : 0xFFFD;
    bool bad = !d || r == 0xFFFE || r == 0xFFFF || (r < 0x20 && r != '\t' && r != '\n' && r != '\r');
    if (bad) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(0, d->Size));
    }
    s.remove_prefix(d ? d->Size : 1);
  }
  return out;
}

TEST(WriterTest, EscapesTextAndAttributeValues) {
  const struct {
    std::string_view name, value, want_text, want_attr;
  } kCases[] = {
      {.name = "plain", .value = "abc", .want_text = "abc", .want_attr = "abc"},
      {.name = "five entities",
       .value = R"(<a href="x">Tom & 'Jerry'</a>)",
       .want_text = "&lt;a href=&quot;x&quot;&gt;Tom &amp; &apos;Jerry&apos;&lt;/a&gt;",
       .want_attr = "&lt;a href=&quot;x&quot;&gt;Tom &amp; &apos;Jerry&apos;&lt;/a&gt;"},
      {.name = "entity stays text", .value = "&amp;&#60;", .want_text = "&amp;amp;&amp;#60;",
       .want_attr = "&amp;amp;&amp;#60;"},
      {.name = "utf-8 kept", .value = "Grüße €😀", .want_text = "Grüße €😀", .want_attr = "Grüße €😀"},
      {.name = "stray continuation byte", .value = "a\x80z", .want_text = "a\uFFFDz", .want_attr = "a\uFFFDz"},
      {.name = "truncated sequence", .value = "a\xE2\x82", .want_text = "a\uFFFD\uFFFD", .want_attr = "a\uFFFD\uFFFD"},
      {.name = "overlong slash", .value = "\xC0\xAF", .want_text = "\uFFFD\uFFFD", .want_attr = "\uFFFD\uFFFD"},
      {.name = "surrogate", .value = "\xED\xA0\x80", .want_text = "\uFFFD\uFFFD\uFFFD",
       .want_attr = "\uFFFD\uFFFD\uFFFD"},
      {.name = "byte ff", .value = "\xFF", .want_text = "\uFFFD", .want_attr = "\uFFFD"},
      {.name = "non-character U+FFFF", .value = "\xEF\xBF\xBF", .want_text = "\uFFFD", .want_attr = "\uFFFD"},
      {.name = "nul and controls", .value = std::string_view("a\0b\x01\x1b", 5), .want_text = "a\uFFFDb\uFFFD\uFFFD",
       .want_attr = "a\uFFFDb\uFFFD\uFFFD"},
      {.name = "line breaks and tab", .value = "a\r\nb\tc", .want_text = "a&#13;\nb\tc",
       .want_attr = "a&#13;&#10;b&#9;c"},
      {.name = "delete stays", .value = "\x7f", .want_text = "\x7f", .want_attr = "\x7f"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string out = Render([&](Writer& w) { w.Element("p", {{"title", c.value}}, c.value); });
    EXPECT_EQ(out, "<p title=\"" + std::string(c.want_attr) + "\">" + std::string(c.want_text) + "</p>");
    pugi::xml_document doc;
    ASSERT_TRUE(ParsePageForTest(out, doc));
    EXPECT_EQ(XPathAttribute(doc, "/p", "title"), AsPageReadsIt(c.value));
    EXPECT_EQ(XPathString(doc, "/p"), AsPageReadsIt(c.value));
  }
}

// An HTML parser drops one line feed right after <textarea> and <pre>, so
// a value that starts with one gets one more, or a save of the form loses it.
TEST(WriterTest, LeadingLineFeedSurvivesTextareaAndPre) {
  const struct {
    std::string_view name;
    Component page;
    std::string want;
  } kCases[] = {
      {.name = "textarea value", .page = [](Writer& w) { w.Element("textarea", {{"name", "v"}}, "\nkey"); },
       .want = "<textarea name=\"v\">\n\nkey</textarea>"},
      {.name = "pre value", .page = [](Writer& w) { w.Element("pre", {}, "\n\nlog"); },
       .want = "<pre>\n\n\nlog</pre>"},
      {.name = "pre through children", .page = [](Writer& w) { w.Element("pre", [&] { w.Text("\nx"); }); },
       .want = "<pre>\n\nx</pre>"},
      {.name = "an empty piece first", .page = [](Writer& w) { w.Element("pre", [&] { w.Text(""); w.Text("\nx"); }); },
       .want = "<pre>\n\nx</pre>"},
      {.name = "only the first piece", .page = [](Writer& w) { w.Element("pre", [&] { w.Text("a"); w.Text("\nb"); }); },
       .want = "<pre>a\nb</pre>"},
      {.name = "no line feed first", .page = [](Writer& w) { w.Element("textarea", {}, "a\n"); },
       .want = "<textarea>a\n</textarea>"},
      {.name = "empty textarea", .page = [](Writer& w) { w.Element("textarea", {}, ""); },
       .want = "<textarea></textarea>"},
      {.name = "a child element first", .page = [](Writer& w) { w.Element("pre", [&] { w.Element("b", {}, "\nx"); }); },
       .want = "<pre><b>\nx</b></pre>"},
      {.name = "other elements unchanged", .page = [](Writer& w) { w.Element("p", {}, "\nx"); },
       .want = "<p>\nx</p>"},
      {.name = "after the end tag", .page = [](Writer& w) {
         w.Element("textarea", {}, "");
         w.Text("\nx");
       },
       .want = "<textarea></textarea>\nx"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Render(c.page), c.want);
  }
}

TEST(WriterTest, EscapesAtEveryPlaceOfALongValue) {
  // Long values are scanned in wide steps: a byte that needs a look is
  // found wherever it lies, first, last or across a step's end.
  const struct {
    std::string_view value, want;
  } kBytes[] = {
      {"&", "&amp;"}, {"<", "&lt;"}, {">", "&gt;"}, {"\"", "&quot;"}, {"'", "&apos;"}, {"\x01", "\uFFFD"},
      {"\x1f", "\uFFFD"}, {"\xFF", "\uFFFD"}, {"\xC3\xA9", "\xC3\xA9"}, {"\x7f", "\x7f"}, {" ", " "}, {"\r", "&#13;"},
  };
  constexpr std::size_t kLength = 50;
  for (const auto& b : kBytes) {
    for (std::size_t at = 0; at + b.value.size() <= kLength; at++) {
      SCOPED_TRACE(std::string(b.want) + " at " + std::to_string(at));
      std::string value(at, 'a');
      value += b.value;
      value.append(kLength - value.size(), 'z');
      std::string want(at, 'a');
      want += b.want;
      want.append(kLength - at - b.value.size(), 'z');
      EXPECT_EQ(Render([&](Writer& w) { w.Element("p", {{"title", value}}, value); }),
                "<p title=\"" + want + "\">" + want + "</p>");
    }
  }
}

TEST(WriterTest, VoidBooleanAndNumberForms) {
  const struct {
    std::string_view name;
    Component write;
    std::string_view want;
  } kCases[] = {
      {.name = "void", .write = [](Writer& w) { w.Void("br"); }, .want = "<br />"},
      {.name = "void with attributes",
       .write = [](Writer& w) { w.Void("input", {{"type", "text"}, {"required", true}, {"disabled", false}}); },
       .want = R"(<input type="text" required="required" />)"},
      {.name = "boolean on an element",
       .write = [](Writer& w) { w.Element("option", {{"value", "de"}, {"selected", true}}, "Deutsch"); },
       .want = R"(<option value="de" selected="selected">Deutsch</option>)"},
      {.name = "number", .write = [](Writer& w) { w.Void("img", {{"width", 36}, {"height", -1}}); },
       .want = R"(<img width="36" height="-1" />)"},
      {.name = "conditional attribute",
       .write = [](Writer& w) { w.Element("a", {Attr::If(false, {"aria-current", "true"}), {"class", "x"}}); },
       .want = R"(<a class="x"></a>)"},
      {.name = "empty element keeps its end tag", .write = [](Writer& w) { w.Element("div"); }, .want = "<div></div>"},
      {.name = "nested children",
       .write = [](Writer& w) { w.Element("ul", [&] { w.Element("li", {}, [&] { w.Text(42); }); }); },
       .want = "<ul><li>42</li></ul>"},
      {.name = "component as children",
       .write = [](Writer& w) {
         Component item = [](Writer& inner) { inner.Element("li", {}, "x"); };
         w.Element("ol", item);
       },
       .want = "<ol><li>x</li></ol>"},
      {.name = "empty component",
       .write = [](Writer& w) { w.Element("dialog", Component{}); },
       .want = "<dialog></dialog>"},
      {.name = "doctype and raw constant",
       .write = [](Writer& w) { w.Doctype();
         w.Raw("<hr />"); },
       .want = "<!DOCTYPE html>\n<hr />"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Render(c.write), c.want);
  }
}

TEST(WriterTest, URLAttributesPassTheSanitiser) {
  const struct {
    std::string_view name, url, want;
  } kCases[] = {
      {.name = "path", .url = "/certificates/7?tab=tasks#top", .want = "/certificates/7?tab=tasks#top"},
      {.name = "relative", .url = "edit", .want = "edit"},
      {.name = "query with colon", .url = "?q=a:b", .want = "?q=a:b"},
      {.name = "protocol-relative", .url = "//host.example/x", .want = "//host.example/x"},
      {.name = "https", .url = "https://example.org/a", .want = "https://example.org/a"},
      {.name = "http upper case", .url = "HTTP://example.org", .want = "HTTP://example.org"},
      {.name = "mailto", .url = "mailto:ops@example.org", .want = "mailto:ops@example.org"},
      {.name = "empty", .url = "", .want = ""},
      {.name = "javascript", .url = "javascript:alert(1)", .want = "#"},
      {.name = "mixed case", .url = "JaVaScRiPt:alert(1)", .want = "#"},
      {.name = "leading blanks", .url = "  \t javascript:alert(1)", .want = "#"},
      {.name = "leading control", .url = "\x01\x1fjavascript:alert(1)", .want = "#"},
      {.name = "tab inside scheme", .url = "java\tscript:alert(1)", .want = "#"},
      {.name = "newline inside scheme", .url = "java\nscr\ript:alert(1)", .want = "#"},
      {.name = "vbscript", .url = "VBScript:MsgBox(1)", .want = "#"},
      {.name = "data html", .url = "data:text/html;base64,PHNjcmlwdD4=", .want = "#"},
      {.name = "data png outside img", .url = "data:image/png;base64,iVBORw0KGgo=", .want = "#"},
      {.name = "unknown scheme", .url = "file:///etc/passwd", .want = "#"},
      {.name = "colon in first segment", .url = "a:b", .want = "#"},
      // References are not decoded: the browser sees these characters literally.
      {.name = "entity colon", .url = "javascript&#58;alert(1)", .want = "javascript&amp;#58;alert(1)"},
      {.name = "entity letter", .url = "&#106;avascript:alert(1)", .want = "&amp;#106;avascript:alert(1)"},
      {.name = "quote break-out", .url = "/x\" onclick=\"alert(1)", .want = "/x&quot; onclick=&quot;alert(1)"},
      {.name = "path with a tab and trailing blanks", .url = "/certificates/\t7 \n", .want = "/certificates/7"},
      {.name = "path with a blank inside", .url = "/a b", .want = "/a b"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string out = Render([&](Writer& w) {
      w.Element("a", {{"href", c.url}});
      w.Element("form", {{"action", c.url}}, [&] { w.Void("input", {{"formaction", c.url}}); });
      w.Element("button", {{"hx-get", c.url}, {"hx-post", c.url}, {"hx-put", c.url}});
      w.Element("button", {{"hx-delete", c.url}, {"hx-patch", c.url}});
    });
    std::string want = std::string(c.want);
    EXPECT_EQ(out, "<a href=\"" + want + "\"></a><form action=\"" + want + "\"><input formaction=\"" + want +
                       "\" /></form><button hx-get=\"" + want + "\" hx-post=\"" + want + "\" hx-put=\"" + want +
                       "\"></button><button hx-delete=\"" + want + "\" hx-patch=\"" + want + "\"></button>");
  }
}

// Literal values skip the escaper when they need nothing of it; those that
// do need it, or the URL and style sanitisers, still get them.
TEST(WriterTest, LiteralValuesKeepEveryGuarantee) {
  const struct {
    std::string_view name;
    Component write;
    std::string_view want;
  } kCases[] = {
      {.name = "plain class", .write = [](Writer& w) { w.Element("b", {{"class", "btn btn-ghost w-[9.5rem]"}}); },
       .want = R"(<b class="btn btn-ghost w-[9.5rem]"></b>)"},
      {.name = "entities", .write = [](Writer& w) { w.Element("b", {{"title", "Tom & 'J' <x> \"q\""}}); },
       .want = R"(<b title="Tom &amp; &apos;J&apos; &lt;x&gt; &quot;q&quot;"></b>)"},
      {.name = "line feed and tab", .write = [](Writer& w) { w.Element("b", {{"title", "a\nb\tc"}}); },
       .want = R"(<b title="a&#10;b&#9;c"></b>)"},
      {.name = "non-ASCII", .write = [](Writer& w) { w.Element("b", {{"title", "Grüße"}}); },
       .want = R"(<b title="Grüße"></b>)"},
      {.name = "relative URL", .write = [](Writer& w) { w.Element("a", {{"href", "/certificates?x=a:b"}}); },
       .want = R"(<a href="/certificates?x=a:b"></a>)"},
      {.name = "https URL", .write = [](Writer& w) { w.Element("a", {{"href", "https://example.org/a"}}); },
       .want = R"(<a href="https://example.org/a"></a>)"},
      {.name = "script URL", .write = [](Writer& w) { w.Element("a", {{"href", "javascript:alert(1)"}}); },
       .want = R"(<a href="#"></a>)"},
      {.name = "URL with a tab", .write = [](Writer& w) { w.Element("a", {{"href", "java\tscript:alert(1)"}}); },
       .want = R"(<a href="#"></a>)"},
      {.name = "URL with a blank", .write = [](Writer& w) { w.Element("a", {{"href", " /x "}}); },
       .want = R"(<a href="/x"></a>)"},
      {.name = "width style", .write = [](Writer& w) { w.Element("b", {{"style", "width: 50% ;"}}); },
       .want = R"(<b style="width:50%"></b>)"},
      {.name = "other style", .write = [](Writer& w) { w.Element("b", {{"style", "color:red"}}); },
       .want = R"(<b></b>)"},
      {.name = "handler with quotes", .write = [](Writer& w) { w.Element("b", {{"onclick", "go('x')"}}); },
       .want = R"html(<b onclick="go(&apos;x&apos;)"></b>)html"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Render(c.write), c.want);
  }
}

TEST(WriterTest, PNGDataOnlyAsImageSource) {
  const struct {
    std::string_view name, src, want;
  } kCases[] = {
      {.name = "png", .src = "data:image/png;base64,iVBORw0KGgo=", .want = "data:image/png;base64,iVBORw0KGgo="},
      {.name = "upper-case prefix", .src = "DATA:image/PNG;base64,AAAA", .want = "DATA:image/PNG;base64,AAAA"},
      {.name = "svg", .src = "data:image/svg+xml;base64,PHN2Zz4=", .want = "#"},
      {.name = "not base64", .src = "data:image/png;base64,<script>", .want = "#"},
      {.name = "no data", .src = "data:image/png;base64,", .want = "#"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Render([&](Writer& w) {
                w.Void("img", {{"src", c.src}});
                w.Void("source", {{"src", c.src}});
              }),
              "<img src=\"" + std::string(c.want) + "\" /><source src=\"#\" />");
  }
}

TEST(WriterTest, StyleOnlyAsAWidthInPercent) {
  const struct {
    std::string_view name, style, want;  // want "" means no style attribute
  } kCases[] = {
      {.name = "width", .style = "width:33.33%", .want = "width:33.33%"},
      {.name = "blanks and semicolon", .style = " width : 12.5% ; ", .want = "width:12.5%"},
      {.name = "whole number", .style = "width:100%", .want = "width:100%"},
      {.name = "exponent", .style = "width:1e-05%", .want = "width:1e-05%"},
      {.name = "second declaration", .style = "width:1%;background:url(x)", .want = ""},
      {.name = "url in value", .style = "width:url(javascript:alert(1))", .want = ""},
      {.name = "expression", .style = "width:expression(alert(1))%", .want = ""},
      {.name = "other property", .style = "color:red", .want = ""},
      {.name = "pixels", .style = "width:10px", .want = ""},
      {.name = "negative", .style = "width:-5%", .want = ""},
      {.name = "escape", .style = "width:1\\25", .want = ""},
      {.name = "quote break-out", .style = "width:1%\" onmouseover=\"alert(1)", .want = ""},
      {.name = "empty", .style = "", .want = ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string want = c.want.empty() ? "<span></span>" : "<span style=\"" + std::string(c.want) + "\"></span>";
    EXPECT_EQ(Render([&](Writer& w) { w.Element("span", {{"style", c.style}}); }), want);
  }
}

TEST(WriterTest, CodeAttributesTakeLiteralsOnly) {
  EXPECT_EQ(Render([](Writer& w) { w.Element("form", {{"hx-trigger", "change, keyup changed delay:300ms"}}); }),
            R"(<form hx-trigger="change, keyup changed delay:300ms"></form>)");
  EXPECT_EQ(Render([](Writer& w) { w.Element("button", {{"onclick", "dorvikToggleTheme()"}}); }),
            R"x(<button onclick="dorvikToggleTheme()"></button>)x");
  std::string from_request = "click[alert(1)]";
  EXPECT_DEATH(Render([&](Writer& w) { w.Element("form", {{"hx-trigger", from_request}}); }), "string literals");
  EXPECT_DEATH(Render([&](Writer& w) { w.Element("a", {{"onmouseover", from_request}}); }), "string literals");
}

TEST(WriterTest, JSONIslandCannotEndItsScript) {
  nlohmann::ordered_json value = {
      {"name", "</script><script>alert(1)</script>"},
      {"separators", "a\u2028b\u2029c"},
      {"amp", "Tom & Jerry <3"},
      {"list", {1, 2.5, nullptr, true}},
  };
  std::string out = Render([&](Writer& w) {
    w.Element("body", [&] {
      w.JSONIsland("page-data", value);
      w.Element("p", {}, "after");
    });
  });
  EXPECT_EQ(out.find("</script"), out.rfind("</script")) << "one end tag only: " << out;
  EXPECT_NE(out.find(R"("\u003c/script\u003e\u003cscript\u003e)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"(a\u2028b\u2029c)"), std::string::npos) << out;

  pugi::xml_document doc;
  ASSERT_TRUE(ParsePageForTest(out, doc));
  const XPathCheck kChecks[] = {
      {.name = "one script", .xpath = "//script", .count = 1},
      {.name = "type", .xpath = "//script", .attribute = "type", .value = "application/json"},
      {.name = "id", .xpath = "//script", .attribute = "id", .value = "page-data"},
      {.name = "paragraph after the island", .xpath = "/body/p", .text = "after"},
  };
  ExpectXPath(doc, kChecks);
  auto decoded = nlohmann::ordered_json::parse(XPathString(doc, "//script"), nullptr, false);
  EXPECT_EQ(decoded, value);
}

TEST(WriterTest, JSONIslandReplacesInvalidUTF8) {
  nlohmann::ordered_json value = {{"bad\xFFkey", "x\xC0y"}};
  std::string out = Render([&](Writer& w) { w.JSONIsland("d", value); });
  pugi::xml_document doc;
  ASSERT_TRUE(ParsePageForTest(out, doc));
  auto decoded = nlohmann::ordered_json::parse(XPathString(doc, "/script"), nullptr, false);
  EXPECT_EQ(decoded, (nlohmann::ordered_json{{"bad\uFFFDkey", "x\uFFFDy"}}));
}

TEST(WriterTest, InlineScriptIsCharacterData) {
  std::string out = Render([](Writer& w) {
    w.Element("head", [&] { w.InlineScript("if (a < b && c) { go(); }"); });
  });
  EXPECT_EQ(out, "<head><script>//<![CDATA[\nif (a < b && c) { go(); }\n//]]></script></head>");
  pugi::xml_document doc;
  ASSERT_TRUE(ParsePageForTest(out, doc));
  EXPECT_EQ(XPathCount(doc, "/head/script"), 1u);
  EXPECT_NE(XPathString(doc, "/head/script").find("if (a < b && c) { go(); }"), std::string::npos);
}

TEST(WriterTest, ExternalScriptHasAnEndTag) {
  EXPECT_EQ(Render([](Writer& w) { w.ExternalScript({{"src", "/static/htmx.min.js"}, {"defer", true}}); }),
            R"(<script src="/static/htmx.min.js" defer="defer"></script>)");
}

TEST(WriterTest, EndedContextStopsTheWriter) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::string out;
  StringSink sink(out);
  Writer w(sink, ctx);
  int rows = 0;
  w.Element("table", [&] {
    for (int i = 0; i < 100; i++) {
      w.Element("tr", [&] {
        rows++;
        w.Element("td", {}, "cell");
      });
      if (i == 9) cancel();
    }
  });
  auto done = w.Finish();
  ASSERT_FALSE(done.has_value());
  EXPECT_TRUE(done.error().Is(base::ErrCanceled)) << done.error().Message();
  EXPECT_EQ(rows, 10);
  EXPECT_EQ(out, "");
}

TEST(WriterTest, PassedDeadlineStopsBeforeTheFirstByte) {
  auto [ctx, cancel] = base::WithDeadline(base::Context::Background(), std::chrono::steady_clock::now());
  auto out = RenderToString(ctx, [](Writer& w) { w.Element("p", {}, "x"); });
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().Is(base::ErrDeadlineExceeded)) << out.error().Message();
  cancel();
}

class FailingSink final : public Sink {
 public:
  Result<void> Write(std::string_view data) override {
    calls++;
    bytes += data.size();
    return Error("connection reset");
  }
  int calls = 0;
  std::size_t bytes = 0;
};

TEST(WriterTest, NameFailurePrefixesTheFirstErrorOnce) {
  FailingSink sink;
  Writer w(sink, base::Context::Background());
  w.Element("p", {}, "short");
  w.NameFailure("inner");
  w.NameFailure("outer");
  auto done = w.Finish();
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().Message(), "inner: write page: connection reset");

  std::string out;
  StringSink ok(out);
  Writer fine(ok, base::Context::Background());
  fine.Element("p", {}, "short");
  fine.NameFailure("page");
  EXPECT_TRUE(fine.Finish().has_value());
  EXPECT_EQ(out, "<p>short</p>");
}

TEST(WriterTest, FailedWriteStopsTheWriter) {
  FailingSink sink;
  Writer w(sink, base::Context::Background());
  int rows = 0;
  for (int i = 0; i < 10'000; i++) {
    w.Element("p", {}, [&] {
      rows++;
      w.Text("some text to fill the buffer");
    });
  }
  auto done = w.Finish();
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().Message(), "write page: connection reset");
  EXPECT_EQ(sink.calls, 1);
  EXPECT_LT(rows, 10'000);
}

TEST(WriterTest, LargeOutputArrivesWhole) {
  std::string out;
  StringSink sink(out);
  Writer w(sink, base::Context::Background());
  std::string want;
  for (int i = 0; i < 5'000; i++) {
    w.Element("li", {{"data-i", i}}, "a&b");
    want += "<li data-i=\"" + std::to_string(i) + "\">a&amp;b</li>";
  }
  ASSERT_TRUE(w.Finish().has_value());
  EXPECT_EQ(out, want);
}

TEST(WriterTest, CapturedFragmentWritesTheSameBytesAgain) {
  std::string out;
  StringSink sink(out);
  Writer w(sink, base::Context::Background());
  // Longer than a buffer's worth, so sending mid-capture would lose bytes.
  std::string cells;
  Fragment row = w.Capture([&] {
    w.Element("tr", {{"title", "a\"b"}}, [&] {
      for (int i = 0; i < 2'000; i++) w.Element("td", {{"data-i", i}}, "x<y");
    });
  });
  w.Write(row);
  w.Element("p", {}, "end");
  w.Write(row);
  ASSERT_TRUE(w.Finish().has_value());
  std::string want = "<tr title=\"a&quot;b\">";
  for (int i = 0; i < 2'000; i++) want += "<td data-i=\"" + std::to_string(i) + "\">x&lt;y</td>";
  want += "</tr>";
  EXPECT_GT(want.size(), 16u * 1024);
  EXPECT_EQ(out, want + want + "<p>end</p>" + want);
}

TEST(WriterTest, CaptureInAStoppedWriterKeepsNothing) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::string out;
  StringSink sink(out);
  Writer w(sink, ctx);
  Fragment before_end = w.Capture([&] { w.Element("p", {}, "kept"); });
  int calls = 0;
  Fragment during_end = w.Capture([&] {
    calls++;
    w.Element("p", {}, "first");
    cancel();
    w.Element("p", {}, "second");
  });
  w.Write(before_end);
  w.Write(during_end);
  Fragment after_end = w.Capture([&] { calls++; });
  w.Write(after_end);
  EXPECT_EQ(calls, 1);
  auto done = w.Finish();
  ASSERT_FALSE(done.has_value());
  EXPECT_TRUE(done.error().Is(base::ErrCanceled));
  EXPECT_EQ(out, "");
}

TEST(WriterTest, FragmentBelongsToItsWriterAndSymbols) {
  std::string out;
  StringSink sink(out);
  Writer w(sink, base::Context::Background());
  Fragment shared;
  {
    auto scope = w.ShareSymbols();
    shared = w.Capture([&] { w.Element("p", {}, "x"); });
    {
      // A nested scope shares the same drawings.
      auto inner = w.ShareSymbols();
      w.Write(shared);
    }
    w.Write(shared);
  }
  ASSERT_TRUE(w.Finish().has_value());
  EXPECT_EQ(out, "<p>x</p><p>x</p><p>x</p>");
  EXPECT_DEATH(w.Write(shared), "within the symbols");
  std::string other_out;
  StringSink other_sink(other_out);
  Writer other(other_sink, base::Context::Background());
  Fragment plain = w.Capture([&] { w.Element("p", {}, "y"); });
  EXPECT_DEATH(other.Write(plain), "only by its writer");
}

// Random bytes as text and attribute values: the page always parses as one
// element with one attribute and one text, and both read back as written.
TEST(WriterTest, RandomBytesNeverBreakThePage) {
  std::mt19937 rng(20261216);
  const std::string_view kPieces[] = {"&",  "<",    ">",        "\"",      "'",   "\r", "\n",    "\t",
                                      "]]>", "</p>", "<script>", "&amp;",   "\xFF", "\xE2\x80\xA8", "\xC3",
                                      "\xF0\x9F\x98\x80", "=", " ", "a", "\xEF\xBF\xBF"};
  for (int round = 0; round < 3000; round++) {
    std::string value;
    int parts = static_cast<int>(rng() % 24);
    for (int i = 0; i < parts; i++) {
      if (rng() % 3 == 0) {
        value += kPieces[rng() % std::size(kPieces)];
      } else {
        value += static_cast<char>(rng() % 256);
      }
    }
    SCOPED_TRACE(testing::Message() << "round " << round << ": " << base::Quote(value));
    std::string out = Render([&](Writer& w) {
      w.Element("div", [&] {
        w.Element("p", {{"title", value}}, [&] {
          w.Raw("[");
          w.Text(value);
          w.Raw("]");
        });
      });
    });
    pugi::xml_document doc;
    ASSERT_TRUE(ParsePageForTest(out, doc));
    ASSERT_EQ(XPathCount(doc, "/*"), 1u);
    ASSERT_EQ(XPathCount(doc, "/div/node()"), 1u);
    ASSERT_EQ(XPathCount(doc, "/div/p/@*"), 1u);
    ASSERT_EQ(XPathCount(doc, "/div/p/node()"), 1u);
    std::string want = AsPageReadsIt(value);
    ASSERT_EQ(XPathAttribute(doc, "/div/p", "title"), want);
    ASSERT_EQ(XPathString(doc, "/div/p"), "[" + want + "]");
  }
}

}  // namespace
}  // namespace quorvane::html
