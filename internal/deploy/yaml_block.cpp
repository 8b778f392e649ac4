// The small YAML reader for one block of settings in a product's own
// configuration file (Tomcat-based products keep their TLS settings so).

#include <re2/re2.h>

#include "base/strings.h"
#include "deploy/tomcat_deployer_internal.h"

namespace quorvane::deploy {
namespace {

std::string_view TrimLineEnd(std::string_view s) {
  while (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return s;
}

std::size_t QuoteEnd(std::string_view s) {
  const char q = s.front();
  for (std::size_t i = 1; i < s.size(); i++) {
    if (s[i] != q) continue;
    if (q == '\'' && i + 1 < s.size() && s[i + 1] == '\'') {
      i++;
      continue;
    }
    return i;
  }
  return std::string_view::npos;
}

}  // namespace

std::string yamlScalar(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  if (!s.empty() && s.front() != '\'' && s.front() != '"') {
    if (auto hash = s.find(" #"); hash != std::string_view::npos) s = s.substr(0, hash);
  } else if (!s.empty()) {
    // A comment after the closing quote goes too; one inside the quotes stays.
    std::size_t close = QuoteEnd(s);
    if (close != std::string_view::npos && base::TrimSpace(s.substr(close + 1)).starts_with("#")) {
      s = s.substr(0, close + 1);
    }
  }
  s = base::TrimSpace(s);
  if (s.ends_with(',')) s.remove_suffix(1);
  s = base::TrimSpace(s);
  if (s.ends_with('}')) s.remove_suffix(1);
  s = base::TrimSpace(s);
  if (s.size() <= 1) return std::string(s);
  if (s.front() == '\'' && s.back() == '\'') {
    std::string out;
    std::string_view inner = s.substr(1, s.size() - 2);
    for (std::size_t i = 0; i < inner.size(); i++) {
      out.push_back(inner[i]);
      if (inner[i] == '\'' && i + 1 < inner.size() && inner[i + 1] == '\'') i++;
    }
    return out;
  }
  if (s.front() == '"' && s.back() == '"') return std::string(s.substr(1, s.size() - 2));
  return std::string(s);
}

std::map<std::string, std::string> YAMLBlock(std::string_view text, std::string_view block) {
  static const RE2 line_re(R"(^(\s*)([A-Za-z0-9_.\-]+)\s*:\s*(.*)$)");
  std::map<std::string, std::string> out;
  bool inside = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = TrimLineEnd(text.substr(start, end - start));
    start = end + 1;
    std::string_view trimmed = base::TrimSpace(line);
    if (trimmed.empty() || trimmed.starts_with("#")) continue;
    std::string indent, key, rest;
    const bool matches = RE2::FullMatch(line, line_re, &indent, &key, &rest);
    if (!inside) {
      if (!matches || !indent.empty() || key != block) continue;
      std::string_view value = base::TrimSpace(rest);
      if (value.starts_with("{") && value.ends_with("}")) {
        while (!value.empty() && (value.front() == '{' || value.front() == '}')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == '{' || value.back() == '}')) value.remove_suffix(1);
        for (std::size_t p = 0; p <= value.size();) {
          std::size_t comma = value.find(',', p);
          if (comma == std::string_view::npos) comma = value.size();
          std::string_view part = value.substr(p, comma - p);
          p = comma + 1;
          auto colon = part.find(':');
          if (colon == std::string_view::npos) continue;
          out[std::string(base::TrimSpace(part.substr(0, colon)))] = yamlScalar(part.substr(colon + 1));
        }
        return out;
      }
      inside = true;
      continue;
    }
    if (trimmed.starts_with("}")) break;
    if (!matches) continue;
    if (indent.empty()) break;
    out[key] = yamlScalar(rest);
  }
  return out;
}

}  // namespace quorvane::deploy
