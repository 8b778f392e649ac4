#include "acme/providers/dmapi.h"

#include <algorithm>

#include "acme/providers/common.h"
#include "base/strings.h"

namespace quorvane::acme::providers::dmapi {

std::string Answer::Get(std::string_view name) const {
  for (const auto& [k, v] : Header) {
    if (base::EqualFoldASCII(k, name)) return v;
  }
  return "";
}

bool Answer::Has(std::string_view name) const {
  return std::any_of(Header.begin(), Header.end(), [&](const auto& kv) { return base::EqualFoldASCII(kv.first, name); });
}

Result<Answer> Parse(std::string_view text) {
  if (!base::ValidUTF8(text)) return Error("the answer is not UTF-8 text: " + BodySnippet(text));
  Answer out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    at = end == std::string_view::npos ? text.size() : end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) {
      out.Body = std::string(text.substr(at));
      break;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return Error("the answer has a header line without a field name: " + BodySnippet(line));
    }
    out.Header.emplace_back(std::string(base::TrimSpace(line.substr(0, colon))),
                            std::string(base::TrimSpace(line.substr(colon + 1))));
  }
  if (!out.Has("Status-Code")) return Error("the answer has no Status-Code: " + BodySnippet(text));
  return out;
}

namespace {

// The fields of a line: words split at blanks, a quoted word (with \"
// and \\ inside) as one field without its quotes.
std::vector<std::string> Fields(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) i++;
    if (i >= line.size()) break;
    std::string field;
    if (line[i] == '"') {
      for (i++; i < line.size() && line[i] != '"'; i++) {
        if (line[i] == '\\' && i + 1 < line.size()) i++;
        field += line[i];
      }
      i++;
    } else {
      while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') field += line[i++];
    }
    out.push_back(std::move(field));
  }
  return out;
}

// zone as lines, each with its line end.
std::vector<std::string_view> Lines(std::string_view zone) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < zone.size()) {
    std::size_t end = zone.find('\n', at);
    std::size_t next = end == std::string_view::npos ? zone.size() : end + 1;
    out.push_back(zone.substr(at, next - at));
    at = next;
  }
  return out;
}

bool TXTAtLabel(const std::optional<ZoneLine>& l, std::string_view label) {
  return l && base::EqualFoldASCII(l->Type, "TXT") && base::EqualFoldASCII(l->Label, label);
}

}  // namespace

std::optional<ZoneLine> ParseZoneLine(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  std::string_view trimmed = base::TrimSpace(line);
  if (trimmed.empty() || trimmed.starts_with('$') || trimmed.starts_with('#')) return std::nullopt;
  auto f = Fields(line);
  if (f.size() < 5) return std::nullopt;
  return ZoneLine{.Label = f[0], .Type = f[1], .Target = f[3], .TTL = f[4]};
}

std::vector<std::string> TXTAt(std::string_view zone, std::string_view label) {
  std::vector<std::string> out;
  for (auto line : Lines(zone)) {
    auto l = ParseZoneLine(line);
    if (TXTAtLabel(l, label)) out.push_back(l->Target);
  }
  return out;
}

std::string WithTXTAt(std::string_view zone, std::string_view label, const std::vector<std::string>& values, int ttl) {
  std::string out;
  std::vector<std::string> kept;
  for (auto line : Lines(zone)) {
    auto l = ParseZoneLine(line);
    if (TXTAtLabel(l, label)) {
      if (std::find(values.begin(), values.end(), l->Target) == values.end()) continue;
      kept.push_back(l->Target);
    }
    out += line;
  }
  for (const auto& v : values) {
    if (std::find(kept.begin(), kept.end(), v) != kept.end()) continue;
    if (!out.empty() && !out.ends_with('\n')) out += '\n';
    // Quoted as the format asks for a target with blanks.
    bool blanks = v.find_first_of(" \t\"\\") != std::string::npos;
    std::string target = v;
    if (blanks) {
      target = "\"";
      for (char c : v) {
        if (c == '"' || c == '\\') target += '\\';
        target += c;
      }
      target += '"';
    }
    out += std::string(label) + " TXT 0 " + target + " " + std::to_string(ttl) + "\n";
    kept.push_back(v);
  }
  return out;
}

}  // namespace quorvane::acme::providers::dmapi
