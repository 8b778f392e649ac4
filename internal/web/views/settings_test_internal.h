#pragma once

// Shared pieces of the settings views' tests.

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

namespace quorvane::web::views::testing {

// Keeps the texts that checks compare with alive until the checks ran.
class Kept {
 public:
  std::string_view operator()(std::string s) { return texts_.emplace_back(std::move(s)); }

 private:
  std::deque<std::string> texts_;
};

// The string values of the nodes or attributes xpath selects, in document order.
inline std::vector<std::string> Strings(const pugi::xml_node& root, const char* xpath) {
  std::vector<std::string> out;
  for (const auto& n : root.select_nodes(xpath)) out.push_back(n.attribute() ? n.attribute().value() : n.node().text().get());
  return out;
}

}  // namespace quorvane::web::views::testing
