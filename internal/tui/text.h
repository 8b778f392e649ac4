#pragma once

// Styled text as the console's views build it: runs of text, each with its
// own attributes, never escape sequences. Only the renderer turns styles
// into terminal codes, so no text from a certificate, an agent or a log line
// can smuggle codes of its own to the terminal.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::tui {

// Text attributes; colours are 24-bit RGB (0xRRGGBB). Unset fields take the
// value of an enclosing style (see Text::Styled).
struct Style {
  std::optional<std::uint32_t> FG;
  std::optional<std::uint32_t> BG;
  bool Bold = false;
  bool Underline = false;

  Style MadeBold() const {
    Style s = *this;
    s.Bold = true;
    return s;
  }
  // This style over outer: attributes set here win.
  Style Over(const Style& outer) const;
  bool operator==(const Style&) const = default;
};

struct Span {
  std::string Text;
  Style Attr;
};

// A sequence of spans; "\n" inside a span breaks the line.
class Text {
 public:
  Text() = default;
  Text(std::string_view plain);  // NOLINT: plain text converts freely
  Text(const char* plain) : Text(std::string_view(plain)) {}
  Text(std::string_view text, const Style& style);

  Text& operator+=(const Text& other);
  friend Text operator+(Text a, const Text& b) { return a += b; }

  // Every span given the attributes of style it does not set itself.
  Text Styled(const Style& style) const;
  // The text without attributes.
  std::string Plain() const;
  // The number of line breaks.
  int LineBreaks() const;
  // Splits at the line breaks: one Text per line, without the breaks.
  std::vector<Text> Lines() const;
  const std::vector<Span>& Spans() const { return spans_; }
  bool Empty() const { return spans_.empty(); }

 private:
  std::vector<Span> spans_;
};

// One character cell's content as the terminal gets it, from text of any
// origin: invalid UTF-8, C0 and C1 controls and DEL become U+FFFD, so what
// reaches the terminal is always printable. A zero-width character joins
// the cell before it (Width 0).
struct Glyph {
  std::string Bytes;
  int Width = 1;
};

// Calls fn(glyph) for each character of text; "\n" is passed through as a
// glyph of width 0 for callers that break lines.
template <class F>
void ForEachGlyph(std::string_view text, F&& fn);

// The cells text takes once it is made printable.
int DisplayWidth(std::string_view text);
int DisplayWidth(const Text& text);

// text followed by blanks up to a display width of n; unchanged when wider.
Text padRight(const Text& text, int n);

// The first n bytes of text, moved back to a character boundary.
std::string_view cutBytes(std::string_view text, std::size_t n);

namespace textdetail {
// Decodes one character at text[i]; returns its length (1 for an invalid
// byte, with cp = -1).
int DecodeUTF8(std::string_view text, std::size_t i, char32_t& cp, bool& valid);
int CellWidth(char32_t cp);
// The terminal cells of a character beyond ASCII as the system's character
// tables say (-1 for a control character): cell_width_posix.cpp, cell_width_win.cpp.
int SystemCellWidth(char32_t cp);
}  // namespace textdetail

template <class F>
void ForEachGlyph(std::string_view text, F&& fn) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b < 0x7f) {
      fn(Glyph{std::string(1, static_cast<char>(b)), 1});
      ++i;
      continue;
    }
    if (b == '\n') {
      fn(Glyph{"\n", 0});
      ++i;
      continue;
    }
    char32_t cp = 0;
    bool valid = false;
    const int n = textdetail::DecodeUTF8(text, i, cp, valid);
    const std::string_view bytes = text.substr(i, static_cast<std::size_t>(n));
    i += static_cast<std::size_t>(n);
    if (!valid || cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp < 0xa0)) {
      fn(Glyph{std::string(kReplacement), 1});
      continue;
    }
    const int w = textdetail::CellWidth(cp);
    if (w < 0) {
      fn(Glyph{std::string(kReplacement), 1});
    } else {
      fn(Glyph{std::string(bytes), w});
    }
  }
}

}  // namespace quorvane::tui
