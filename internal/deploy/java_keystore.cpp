#include "deploy/java_keystore.h"

#include "base/strings.h"

namespace quorvane::deploy {

std::u16string JavaChars(std::string_view text) {
  std::u16string out;
  for (std::size_t i = 0; i < text.size();) {
    auto r = base::DecodeUTF8(text.substr(i));
    char32_t c = r ? r->Rune : U'\uFFFD';
    i += r ? r->Size : 1;
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

std::string JKSPasswordBytes(std::string_view password) {
  std::string out;
  for (char16_t u : JavaChars(password)) {
    out.push_back(static_cast<char>(u >> 8));
    out.push_back(static_cast<char>(u & 0xFF));
  }
  return out;
}

}  // namespace quorvane::deploy
