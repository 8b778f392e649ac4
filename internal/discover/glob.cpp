#include <string>
#include <vector>

#include "base/strings.h"
#include "discover/containers_internal.h"
#include "discover/scan_internal.h"
#include "i18n/casefold.h"

namespace quorvane::discover {
namespace {

// One character of a pattern or name: a code point, or a lone byte that is
// no valid UTF-8.
char32_t NextRune(std::string_view s, std::size_t& at) {
  auto r = base::DecodeUTF8(s.substr(at));
  if (!r) {
    return static_cast<unsigned char>(s[at++]);
  }
  at += r->Size;
  return r->Rune;
}

struct globRange {
  char32_t lo, hi;
};

struct globToken {
  enum Kind { Literal, Any, Star, Class } kind = Literal;
  char32_t rune = 0;
  bool negated = false;
  std::vector<globRange> ranges;
};

// A character of a class: an escaped or plain code point; "-" and "]" may
// not stand here unescaped.
std::optional<char32_t> ClassRune(std::string_view p, std::size_t& at) {
  if (at >= p.size() || p[at] == '-' || p[at] == ']') return std::nullopt;
  if (p[at] == '\\') {
    at++;
    if (at >= p.size()) return std::nullopt;
  }
  char32_t r = NextRune(p, at);
  if (at >= p.size()) return std::nullopt;
  return r;
}

std::optional<std::vector<globToken>> CompileGlob(std::string_view p) {
  std::vector<globToken> out;
  std::size_t at = 0;
  while (at < p.size()) {
    char c = p[at];
    if (c == '*') {
      at++;
      // Runs of stars are one star: 10,000 of them cost no more than one.
      if (out.empty() || out.back().kind != globToken::Star) out.push_back({.kind = globToken::Star});
    } else if (c == '?') {
      at++;
      out.push_back({.kind = globToken::Any});
    } else if (c == '[') {
      at++;
      globToken t{.kind = globToken::Class};
      if (at < p.size() && p[at] == '^') {
        t.negated = true;
        at++;
      }
      while (true) {
        if (at < p.size() && p[at] == ']' && !t.ranges.empty()) {
          at++;
          break;
        }
        auto lo = ClassRune(p, at);
        if (!lo) return std::nullopt;
        char32_t hi = *lo;
        if (p[at] == '-') {
          at++;
          auto h = ClassRune(p, at);
          if (!h) return std::nullopt;
          hi = *h;
        }
        t.ranges.push_back({*lo, hi});
      }
      out.push_back(std::move(t));
    } else if (c == '\\') {
      at++;
      if (at >= p.size()) return std::nullopt;
      out.push_back({.kind = globToken::Literal, .rune = NextRune(p, at)});
    } else {
      out.push_back({.kind = globToken::Literal, .rune = NextRune(p, at)});
    }
  }
  return out;
}

bool TokenMatches(const globToken& t, char32_t r) {
  switch (t.kind) {
    case globToken::Literal:
      return t.rune == r;
    case globToken::Any:
      return r != '/';
    case globToken::Class: {
      bool in = false;
      for (const auto& range : t.ranges) in = in || (range.lo <= r && r <= range.hi);
      return in != t.negated && r != '/';
    }
    case globToken::Star:
      return false;
  }
  return false;
}

}  // namespace

std::optional<bool> globMatch(std::string_view pattern, std::string_view name, bool fold) {
  std::string folded_pattern, folded_name;
  if (fold) {
    folded_pattern = i18n::ToLower(pattern);
    folded_name = i18n::ToLower(name);
    pattern = folded_pattern;
    name = folded_name;
  }
  auto tokens = CompileGlob(pattern);
  if (!tokens) return std::nullopt;
  std::vector<char32_t> runes;
  for (std::size_t at = 0; at < name.size();) runes.push_back(NextRune(name, at));

  // Greedy matching that returns only to the last star: each star can only
  // take more characters, so the work stays within tokens times characters.
  std::size_t t = 0, r = 0;
  std::optional<std::size_t> star_t;
  std::size_t star_r = 0;
  const auto& toks = *tokens;
  while (r < runes.size()) {
    if (t < toks.size() && toks[t].kind == globToken::Star) {
      star_t = t++;
      star_r = r;
      continue;
    }
    if (t < toks.size() && TokenMatches(toks[t], runes[r])) {
      t++;
      r++;
      continue;
    }
    if (star_t && runes[star_r] != '/') {
      t = *star_t + 1;
      r = ++star_r;
      continue;
    }
    return false;
  }
  while (t < toks.size() && toks[t].kind == globToken::Star) t++;
  return t == toks.size();
}

}  // namespace quorvane::discover
