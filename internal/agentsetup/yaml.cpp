#include "agentsetup/yaml.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace quorvane::agentsetup {

std::string QuoteYAML(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    auto r = base::DecodeUTF8(s);
    if (!r) {
      base::AppendUTF8(out, U'\uFFFD');
      s.remove_prefix(1);
      continue;
    }
    char32_t c = r->Rune;
    std::string_view raw = s.substr(0, r->Size);
    s.remove_prefix(r->Size);
    switch (c) {
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\r': out += "\\r"; continue;
      default: break;
    }
    // C0, DEL and C1 controls; U+2028/2029 break lines in YAML; a BOM inside
    // a scalar is not allowed.
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) {
      out += fmt::format("\\x{:02X}", static_cast<unsigned>(c));
    } else if (c == 0x2028 || c == 0x2029 || c == 0xfeff) {
      out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
    } else {
      out += raw;
    }
  }
  out += '"';
  return out;
}

}  // namespace quorvane::agentsetup
