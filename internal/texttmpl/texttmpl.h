#pragma once

// The system's one text-template engine: {{.key}}, the trim markers "{{- "
// and " -}}", and {{if .key}} ... {{else}} ... {{end}} on a key (true when
// present and not empty). Anything else in an action is a parse error.
// Nothing is escaped. Parsing and running are linear in the template's size.

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvane::texttmpl {

// What a key absent from the data gives.
enum class MissingKey { Empty, Error };

using Data = std::map<std::string, std::string>;

inline constexpr std::size_t kMaxTemplateBytes = 1 << 20;
inline constexpr int kMaxDepth = 64;

class Template {
 public:
  // Parses text; errors read "template: NAME:LINE: ..." ("unclosed action",
  // "function \"x\" not defined", "unexpected {{end}}", ...). Templates above
  // kMaxTemplateBytes or nested deeper than kMaxDepth are refused.
  static Result<Template> Parse(std::string_view name, std::string_view text);

  // Runs the template over data. With MissingKey::Error an absent key fails
  // with "template: NAME:LINE: map has no entry for key \"k\"".
  Result<std::string> Execute(const Data& data, MissingKey missing) const;

  ~Template();
  Template(Template&&) noexcept;
  Template& operator=(Template&&) noexcept;

  struct Node;  // defined in the .cpp

 private:
  Template(std::string name, std::unique_ptr<Node> root);
  std::string name_;
  std::unique_ptr<Node> root_;
};

}  // namespace quorvane::texttmpl
