#pragma once

// Page checks for tests: parse a rendered page as XML and ask it XPath
// questions. Linked by tests only (library quorvane_html_testing).

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pugixml.hpp>

namespace quorvane::html {

// Parses page (a whole page with its doctype, or a fragment with one or
// more roots) into doc. On failure the assertion names pugixml's reason, the
// line and column and the text around the error.
::testing::AssertionResult ParsePageForTest(std::string_view page, pugi::xml_document& doc);

// Values bound to the XPath variables $name of a query; always pass values
// this way rather than pasting them into the expression.
using XPathVars = std::initializer_list<std::pair<const char*, std::string_view>>;

// count(xpath): the number of nodes the expression selects.
std::size_t XPathCount(const pugi::xml_node& root, const char* xpath, XPathVars vars = {});
// string(xpath): the string value of the first node selected ("" if none).
std::string XPathString(const pugi::xml_node& root, const char* xpath, XPathVars vars = {});
// The attribute of the first element selected, or nullopt when no element
// matches or it lacks the attribute.
std::optional<std::string> XPathAttribute(const pugi::xml_node& root, const char* xpath, const char* attribute,
                                          XPathVars vars = {});

// One row of an XPath table. Count, when set, is the number of nodes the
// expression must select; Text, the string value of the first; Attribute
// and Value, an attribute of the first element and its value (nullopt
// Value: the attribute must be absent).
struct XPathCheck {
  std::string_view name;
  const char* xpath = "";
  std::vector<std::pair<std::string, std::string>> vars = {};
  std::optional<std::size_t> count = std::nullopt;
  std::optional<std::string_view> text = std::nullopt;
  const char* attribute = nullptr;
  std::optional<std::string_view> value = std::nullopt;
};

// Runs every row against root, each under a SCOPED_TRACE of its name.
void ExpectXPath(const pugi::xml_node& root, std::span<const XPathCheck> checks);

}  // namespace quorvane::html
