#include "winsetup/winpath.h"

#include <vector>

#include "base/strings.h"

namespace quorvane::winsetup {

namespace {

bool isSep(char c) { return c == '\\' || c == '/'; }

// The length of the volume prefix: "C:" or "\\server\share".
std::size_t volumeLen(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' &&
      ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) {
    return 2;
  }
  if (p.size() >= 3 && isSep(p[0]) && isSep(p[1]) && !isSep(p[2]) && p[2] != '.') {
    std::size_t i = 2;
    while (i < p.size() && !isSep(p[i])) ++i;  // server
    if (i + 1 >= p.size()) return p.size();
    std::size_t j = i + 1;
    if (isSep(p[j])) return i;
    while (j < p.size() && !isSep(p[j])) ++j;  // share
    return j;
  }
  return 0;
}

struct splitPath {
  std::string volume;
  bool rooted = false;
  std::vector<std::string> elems;
};

splitPath splitClean(std::string_view path) {
  splitPath out;
  const std::size_t vl = volumeLen(path);
  out.volume = std::string(path.substr(0, vl));
  for (char& c : out.volume) {
    if (c == '/') c = '\\';
  }
  std::string_view rest = path.substr(vl);
  out.rooted = !rest.empty() && isSep(rest[0]);
  if (vl > 2) out.rooted = true;  // a share is always rooted
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && isSep(rest[i])) ++i;
    std::size_t j = i;
    while (j < rest.size() && !isSep(rest[j])) ++j;
    if (j == i) break;
    std::string_view e = rest.substr(i, j - i);
    i = j;
    if (e == ".") continue;
    if (e == "..") {
      if (!out.elems.empty() && out.elems.back() != "..") {
        out.elems.pop_back();
      } else if (!out.rooted) {
        out.elems.emplace_back("..");
      }
      continue;
    }
    out.elems.emplace_back(e);
  }
  return out;
}

std::string joinSplit(const splitPath& s) {
  std::string out = s.volume;
  if (s.rooted) out += '\\';
  for (std::size_t i = 0; i < s.elems.size(); ++i) {
    if (i > 0) out += '\\';
    out += s.elems[i];
  }
  if (out.empty()) return ".";
  if (out == s.volume && !s.rooted) out += '.';
  return out;
}

}  // namespace

std::string cleanPath(std::string_view path) { return joinSplit(splitClean(path)); }

std::string parentOf(std::string_view path) {
  auto s = splitClean(path);
  if (!s.elems.empty()) s.elems.pop_back();
  return joinSplit(s);
}

std::string baseOf(std::string_view path) {
  auto s = splitClean(path);
  if (s.elems.empty()) return s.rooted ? "\\" : ".";
  return s.elems.back();
}

bool isAbsPath(std::string_view path) {
  const std::size_t vl = volumeLen(path);
  if (vl > 2) return true;
  return vl == 2 && path.size() > 2 && isSep(path[2]);
}

bool sameFile(std::string_view a, std::string_view b) {
  return base::EqualFoldASCII(cleanPath(a), cleanPath(b));
}

bool within(std::string_view path, std::string_view folder) {
  const auto p = splitClean(path);
  const auto f = splitClean(folder);
  if (!base::EqualFoldASCII(p.volume, f.volume) || p.rooted != f.rooted) return false;
  if (p.elems.size() <= f.elems.size()) return false;
  for (std::size_t i = 0; i < f.elems.size(); ++i) {
    if (!base::EqualFoldASCII(p.elems[i], f.elems[i])) return false;
  }
  // A relative folder that ends above the path's own ".." is not a parent.
  return p.elems[f.elems.size()] != "..";
}

bool WholeFolder(std::string_view dir, std::string_view default_dir) {
  if (sameFile(dir, default_dir)) return true;
  return base::ToLowerASCII(baseOf(dir)).find("quorvane") != std::string::npos;
}

bool Owned(std::string_view name) {
  const std::string lower = base::ToLowerASCII(name);
  if (lower.starts_with("quorvane") || lower.starts_with(".quorvane-")) return true;
  for (std::string_view n : {"config.yaml", "config.example.yaml", "LICENSE", "THIRD-PARTY-NOTICES.md"}) {
    if (base::EqualFoldASCII(name, n)) return true;
  }
  return false;
}

}  // namespace quorvane::winsetup
