#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::base {

// Double-quoted form with backslash escapes, as messages print a value with
// %q: `"a\"b\n"`. Printable Unicode stays as UTF-8; control characters and
// invalid bytes are escaped (\x7f, \u200b, \xff).
std::string Quote(std::string_view s);

// Removes leading and trailing ASCII white space.
std::string_view TrimSpace(std::string_view s);
// The runs of s between ASCII white space, none empty; "" gives {}.
std::vector<std::string_view> Fields(std::string_view s);
std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);
bool EqualFoldASCII(std::string_view a, std::string_view b);

// Splits at every occurrence of sep (which must not be empty); "" gives {""}.
std::vector<std::string_view> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
// s with every occurrence of from (not empty) replaced by to, in one pass:
// what to brings in is not searched again.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

// Decodes one UTF-8 sequence at the start of s. Returns the code point and
// its length, or nullopt for an invalid or truncated sequence.
struct DecodedRune {
  char32_t Rune;
  std::size_t Size;
};
std::optional<DecodedRune> DecodeUTF8(std::string_view s);
void AppendUTF8(std::string& out, char32_t r);
bool ValidUTF8(std::string_view s);
// Replaces every invalid byte with U+FFFD.
std::string ToValidUTF8(std::string_view s);

// Parses a whole decimal integer (optional sign); nullopt on any other text or overflow.
std::optional<std::int64_t> ParseInt(std::string_view s);

}  // namespace quorvane::base
