#include "winsetup/versions.h"

#include <cstring>

#include "base/strings.h"

namespace quorvane::winsetup {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLowerHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); }

// The length of the run of digits at pos, at most max+1 (so a longer run is seen).
std::size_t digitRun(std::string_view s, std::size_t pos, std::size_t max) {
  std::size_t n = 0;
  while (pos + n < s.size() && n <= max && isDigit(s[pos + n])) ++n;
  return n;
}

struct versionMatch {
  std::size_t end = 0;           // one past the match
  std::size_t commitStart = 0;   // where the commit begins
  std::size_t commitLen = 0;
  bool dirty = false;
};

// Matches "v" D{1,5} "." D{1,5} "." D{1,5} "." D{1,7} "+" H{7,40} ("-dirty")? at pos.
bool matchVersionAt(std::string_view s, std::size_t pos, versionMatch& m) {
  if (s[pos] != 'v') return false;
  std::size_t i = pos + 1;
  static constexpr std::size_t kMax[4] = {5, 5, 5, 7};
  for (int part = 0; part < 4; ++part) {
    const std::size_t n = digitRun(s, i, kMax[part]);
    if (n == 0 || n > kMax[part]) return false;
    i += n;
    const char want = part < 3 ? '.' : '+';
    if (i >= s.size() || s[i] != want) return false;
    ++i;
  }
  std::size_t h = 0;
  while (i + h < s.size() && h < 40 && isLowerHex(s[i + h])) ++h;
  if (h < 7) return false;
  m.commitStart = i;
  m.commitLen = h;
  i += h;
  m.dirty = s.substr(i).starts_with("-dirty");
  if (m.dirty) i += 6;
  m.end = i;
  return true;
}

}  // namespace

std::string Ver::String() const { return parts.empty() ? "unknown" : raw; }

std::pair<Ver, bool> ParseVer(std::string_view text) {
  const std::string_view raw = base::TrimSpace(text);
  std::string_view s = raw;
  if (s.starts_with('v')) s.remove_prefix(1);
  if (auto cut = s.find_first_of("-+"); cut != std::string_view::npos) s = s.substr(0, cut);
  Ver v;
  for (std::string_view part : base::Split(s, ".")) {
    if (part.empty()) return {Ver{}, false};
    for (char c : part) {
      if (!isDigit(c)) return {Ver{}, false};
    }
    auto n = base::ParseInt(part);
    if (!n) return {Ver{}, false};
    v.parts.push_back(*n);
    if (v.parts.size() > 4) return {Ver{}, false};
  }
  if (v.parts.size() < 2) return {Ver{}, false};
  v.raw = std::string(raw);
  return {std::move(v), true};
}

std::string VersionIn(std::string_view content, std::string_view revision) {
  const std::string rev = base::ToLowerASCII(revision);
  if (rev.size() < 7) return "";
  std::size_t pos = 0;
  while (pos < content.size()) {
    const void* hit = std::memchr(content.data() + pos, 'v', content.size() - pos);
    if (hit == nullptr) break;
    pos = static_cast<std::size_t>(static_cast<const char*>(hit) - content.data());
    versionMatch m;
    if (!matchVersionAt(content, pos, m)) {
      ++pos;
      continue;
    }
    std::size_t shared = 0;
    while (shared < m.commitLen && shared < rev.size() && content[m.commitStart + shared] == rev[shared]) ++shared;
    if (shared >= 7) {
      std::string out(content.substr(pos, m.commitStart - pos + shared));
      if (shared == m.commitLen && m.dirty) out += "-dirty";
      return out;
    }
    pos = m.end;  // occurrences do not overlap
  }
  return "";
}

}  // namespace quorvane::winsetup
