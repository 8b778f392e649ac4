#include "winsetup/pending.h"

#include "base/strings.h"

namespace quorvane::winsetup {

namespace {

std::string fromUTF16(std::span<const std::uint16_t> units) {
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char32_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      base::AppendUTF8(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      base::AppendUTF8(out, 0xFFFD);
    } else {
      base::AppendUTF8(out, u);
    }
  }
  return out;
}

void appendUTF16(std::vector<std::uint16_t>& out, std::string_view s) {
  while (!s.empty()) {
    auto r = base::DecodeUTF8(s);
    char32_t c = 0xFFFD;
    std::size_t n = 1;
    if (r) {
      c = r->Rune;
      n = r->Size;
    }
    s.remove_prefix(n);
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<std::uint16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<std::uint16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<std::uint16_t>(c));
    }
  }
}

}  // namespace

std::vector<std::string> splitMultiSZ(std::span<const std::uint16_t> units) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (units[i] == 0) {
      out.push_back(fromUTF16(units.subspan(start, i - start)));
      start = i + 1;
    }
  }
  if (start < units.size()) out.push_back(fromUTF16(units.subspan(start)));
  if (out.size() % 2 == 1 && out.back().empty()) out.pop_back();
  return out;
}

std::vector<std::uint16_t> joinMultiSZ(const std::vector<pendingPair>& pairs) {
  std::vector<std::uint16_t> out;
  for (const auto& p : pairs) {
    appendUTF16(out, p.from);
    out.push_back(0);
    appendUTF16(out, p.to);
    out.push_back(0);
  }
  out.push_back(0);
  return out;
}

std::string_view pendingPath(std::string_view text) {
  if (text.starts_with('*')) {
    text.remove_prefix(1);
    while (!text.empty() && text[0] >= '0' && text[0] <= '9') text.remove_prefix(1);
  }
  if (text.starts_with("\\??\\")) text.remove_prefix(4);
  return text;
}

std::pair<std::vector<pendingPair>, int> withoutDir(const std::vector<pendingPair>& pairs, std::string_view folder) {
  while (folder.ends_with('\\')) folder.remove_suffix(1);
  const std::string dir = base::ToLowerASCII(folder);
  // No folder names no installation: the list belongs to the whole machine.
  if (dir.empty()) return {pairs, 0};
  std::vector<pendingPair> kept;
  int dropped = 0;
  for (const auto& p : pairs) {
    const std::string src = base::ToLowerASCII(pendingPath(p.from));
    if (src == dir || (src.size() > dir.size() && src.starts_with(dir) && src[dir.size()] == '\\')) {
      ++dropped;
      continue;
    }
    kept.push_back(p);
  }
  return {std::move(kept), dropped};
}

}  // namespace quorvane::winsetup
