#include "base/json_text.h"

#include "base/strings.h"

namespace quorvane::base {

void AppendJSONString(std::string& out, std::string_view s, JSONEscape mode) {
  static constexpr char kHex[] = "0123456789abcdef";
  bool html = mode == JSONEscape::HTMLSafe;
  out += '"';
  while (!s.empty()) {
    auto d = DecodeUTF8(s);
    if (!d) {
      out += "\xEF\xBF\xBD";
      s.remove_prefix(1);
      continue;
    }
    char32_t r = d->Rune;
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (r < 0x20 || (html && (r == '<' || r == '>' || r == '&'))) {
          out += "\\u00";
          out += kHex[r >> 4];
          out += kHex[r & 15];
        } else if (html && (r == 0x2028 || r == 0x2029)) {
          out += r == 0x2028 ? "\\u2028" : "\\u2029";
        } else {
          out.append(s.substr(0, d->Size));
        }
    }
    s.remove_prefix(d->Size);
  }
  out += '"';
}

}  // namespace quorvane::base
