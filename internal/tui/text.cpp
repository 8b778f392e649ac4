#include "tui/text.h"

namespace quorvane::tui {

Style Style::Over(const Style& outer) const {
  Style s = *this;
  if (!s.FG) s.FG = outer.FG;
  if (!s.BG) s.BG = outer.BG;
  s.Bold = s.Bold || outer.Bold;
  s.Underline = s.Underline || outer.Underline;
  return s;
}

Text::Text(std::string_view plain) {
  if (!plain.empty()) spans_.push_back({std::string(plain), {}});
}

Text::Text(std::string_view text, const Style& style) {
  if (!text.empty()) spans_.push_back({std::string(text), style});
}

Text& Text::operator+=(const Text& other) {
  for (const auto& s : other.spans_) {
    if (!spans_.empty() && spans_.back().Attr == s.Attr) {
      spans_.back().Text += s.Text;
    } else {
      spans_.push_back(s);
    }
  }
  return *this;
}

Text Text::Styled(const Style& style) const {
  Text out;
  for (const auto& s : spans_) out += Text(s.Text, s.Attr.Over(style));
  return out;
}

std::string Text::Plain() const {
  std::string out;
  for (const auto& s : spans_) out += s.Text;
  return out;
}

int Text::LineBreaks() const {
  int n = 0;
  for (const auto& s : spans_) {
    for (char c : s.Text) n += c == '\n' ? 1 : 0;
  }
  return n;
}

std::vector<Text> Text::Lines() const {
  std::vector<Text> out(1);
  for (const auto& s : spans_) {
    std::string_view rest = s.Text;
    for (;;) {
      auto nl = rest.find('\n');
      out.back() += Text(rest.substr(0, nl), s.Attr);
      if (nl == std::string_view::npos) break;
      out.emplace_back();
      rest.remove_prefix(nl + 1);
    }
  }
  return out;
}

namespace textdetail {

int DecodeUTF8(std::string_view text, std::size_t i, char32_t& cp, bool& valid) {
  valid = false;
  const auto b0 = static_cast<unsigned char>(text[i]);
  int n = 0;
  char32_t min = 0;
  if (b0 < 0x80) {
    cp = b0;
    valid = true;
    return 1;
  }
  if ((b0 & 0xe0) == 0xc0) {
    n = 2, cp = b0 & 0x1f, min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    n = 3, cp = b0 & 0x0f, min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 1;
  }
  if (i + static_cast<std::size_t>(n) > text.size()) return 1;
  for (int k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
    if ((b & 0xc0) != 0x80) return 1;
    cp = (cp << 6) | (b & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 1;
  valid = true;
  return n;
}

int CellWidth(char32_t cp) {
  if (cp >= 0x20 && cp < 0x7f) return 1;
  return SystemCellWidth(cp);
}

}  // namespace textdetail

int DisplayWidth(std::string_view text) {
  int w = 0;
  ForEachGlyph(text, [&](const Glyph& g) { w += g.Width; });
  return w;
}

int DisplayWidth(const Text& text) {
  int w = 0;
  for (const auto& s : text.Spans()) w += DisplayWidth(s.Text);
  return w;
}

Text padRight(const Text& text, int n) {
  const int w = DisplayWidth(text);
  if (w >= n) return text;
  return text + Text(std::string(static_cast<std::size_t>(n - w), ' '));
}

std::string_view cutBytes(std::string_view text, std::size_t n) {
  if (text.size() <= n) return text;
  // Back over continuation bytes so the cut never splits a character.
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xc0) == 0x80) --n;
  return text.substr(0, n);
}

}  // namespace quorvane::tui
