#include "html/testing.h"

#include <algorithm>

namespace quorvane::html {

namespace {

template <class Range>
pugi::xpath_variable_set BindXPathVars(const Range& vars) {
  pugi::xpath_variable_set set;
  for (const auto& [name, value] : vars) {
    std::string n(name);
    std::string v(value);
    set.set(n.c_str(), v.c_str());
  }
  return set;
}

// Runs fn with the compiled query, or records a failure for a bad expression.
template <class Range, class Fn>
void WithXPathQuery(const char* xpath, const Range& vars, Fn fn) {
  pugi::xpath_variable_set set = BindXPathVars(vars);
  try {
    pugi::xpath_query query(xpath, &set);
    fn(query);
  } catch (const pugi::xpath_exception& e) {
    ADD_FAILURE() << "XPath " << xpath << ": " << e.what();
  }
}

template <class Range>
std::size_t CountNodes(const pugi::xml_node& root, const char* xpath, const Range& vars) {
  std::size_t n = 0;
  WithXPathQuery(xpath, vars, [&](const pugi::xpath_query& q) { n = q.evaluate_node_set(root).size(); });
  return n;
}

template <class Range>
std::string StringValue(const pugi::xml_node& root, const char* xpath, const Range& vars) {
  // XPath's string() of a node set is the string value of its first node in
  // document order, of a scalar its text form.
  std::string wrapped = std::string("string(") + xpath + ")";
  std::string s;
  WithXPathQuery(wrapped.c_str(), vars, [&](const pugi::xpath_query& q) { s = q.evaluate_string(root); });
  return s;
}

template <class Range>
std::optional<std::string> AttributeOf(const pugi::xml_node& root, const char* xpath, const char* attribute,
                                       const Range& vars) {
  std::optional<std::string> v;
  WithXPathQuery(xpath, vars, [&](const pugi::xpath_query& q) {
    pugi::xpath_node_set nodes = q.evaluate_node_set(root);
    if (nodes.empty()) return;
    nodes.sort();
    pugi::xml_attribute a = nodes.first().node().attribute(attribute);
    if (a) v = a.value();
  });
  return v;
}

}  // namespace

::testing::AssertionResult ParsePageForTest(std::string_view page, pugi::xml_document& doc) {
  pugi::xml_parse_result r = doc.load_buffer(page.data(), page.size(), pugi::parse_default | pugi::parse_doctype);
  if (r) return ::testing::AssertionSuccess();
  std::size_t offset = std::min(static_cast<std::size_t>(std::max<std::ptrdiff_t>(r.offset, 0)), page.size());
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < offset; i++) {
    if (page[i] == '\n') {
      line++;
      column = 1;
    } else {
      column++;
    }
  }
  std::size_t from = offset > 40 ? offset - 40 : 0;
  return ::testing::AssertionFailure() << r.description() << " at line " << line << ", column " << column
                                       << " near: " << page.substr(from, 80);
}

std::size_t XPathCount(const pugi::xml_node& root, const char* xpath, XPathVars vars) {
  return CountNodes(root, xpath, vars);
}

std::string XPathString(const pugi::xml_node& root, const char* xpath, XPathVars vars) {
  return StringValue(root, xpath, vars);
}

std::optional<std::string> XPathAttribute(const pugi::xml_node& root, const char* xpath, const char* attribute,
                                          XPathVars vars) {
  return AttributeOf(root, xpath, attribute, vars);
}

void ExpectXPath(const pugi::xml_node& root, std::span<const XPathCheck> checks) {
  for (const XPathCheck& c : checks) {
    SCOPED_TRACE(c.name);
    if (c.count) {
      EXPECT_EQ(CountNodes(root, c.xpath, c.vars), *c.count) << c.xpath;
    }
    if (c.text) {
      EXPECT_EQ(StringValue(root, c.xpath, c.vars), *c.text) << c.xpath;
    }
    if (c.attribute) {
      EXPECT_EQ(AttributeOf(root, c.xpath, c.attribute, c.vars), c.value) << c.xpath << " @" << c.attribute;
    }
  }
}

}  // namespace quorvane::html
