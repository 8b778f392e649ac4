#include <algorithm>
#include <cstdlib>
#include <queue>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/strings.h"
#include "discover/containers_internal.h"
#include "discover/host_fs.h"
#include "discover/scan_internal.h"
#include "i18n/casefold.h"

namespace quorvane::discover {
namespace {

// The length of a Windows path's volume: "C:" or "\\host\share".
std::size_t WinVolumeLength(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':') return 2;
  auto sep = [](char c) { return c == '\\' || c == '/'; };
  if (p.size() >= 2 && sep(p[0]) && sep(p[1])) {
    std::size_t i = 2;
    while (i < p.size() && !sep(p[i])) i++;
    if (i == 2 || i >= p.size()) return 0;
    i++;
    std::size_t share = i;
    while (i < p.size() && !sep(p[i])) i++;
    return i == share ? 0 : i;
  }
  return 0;
}

// Lexical cleaning: "." and ".." resolved, separators merged. windows:
// "\" and "/" both separate, the result uses "\" and keeps the volume.
std::string CleanPath(std::string_view path, bool windows) {
  const char sep = windows ? '\\' : '/';
  std::string vol;
  std::string rest(path);
  if (windows) {
    std::size_t v = WinVolumeLength(path);
    vol = std::string(path.substr(0, v));
    for (char& c : vol) {
      if (c == '/') c = '\\';
    }
    rest = std::string(path.substr(v));
    for (char& c : rest) {
      if (c == '/') c = '\\';
    }
  }
  const bool rooted = !rest.empty() && rest[0] == sep;
  std::vector<std::string_view> out;
  std::string_view r(rest);
  std::size_t i = 0;
  while (i <= r.size()) {
    std::size_t j = r.find(sep, i);
    if (j == std::string_view::npos) j = r.size();
    std::string_view el = r.substr(i, j - i);
    if (el.empty() || el == ".") {
    } else if (el == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(el);
      }
    } else {
      out.push_back(el);
    }
    i = j + 1;
  }
  std::string joined;
  for (std::size_t k = 0; k < out.size(); k++) {
    if (k > 0) joined += sep;
    joined += out[k];
  }
  if (rooted) joined.insert(joined.begin(), sep);
  if (joined.empty()) joined = ".";
  return vol + joined;
}

struct DirName {
  std::string name;
  bool folder = false;
};

// The entries of a folder without "." and ".."; nullopt when it cannot be
// listed. At most keep names, the smallest in byte order, are kept.
std::optional<std::vector<DirName>> ListFolder(const std::string& folder, std::size_t keep) {
  // A max-heap of the smallest names: a folder of millions of entries costs
  // no more memory than one of keep.
  std::priority_queue<std::string> heap;
  std::map<std::string, entryKind> kinds;
  const bool listed = listHostFolder(folder, [&](std::string_view name, entryKind kind) {
    if (heap.size() >= keep && !(std::string(name) < heap.top())) return;
    heap.emplace(name);
    kinds[std::string(name)] = kind;
    if (heap.size() > keep) {
      kinds.erase(heap.top());
      heap.pop();
    }
  });
  if (!listed) return std::nullopt;
  std::vector<DirName> out;
  out.reserve(heap.size());
  while (!heap.empty()) {
    DirName n{heap.top(), false};
    heap.pop();
    const entryKind kind = kinds[n.name];
    if (kind == entryKind::Folder) {
      n.folder = true;
    } else if (kind == entryKind::Unknown) {
      auto st = statHost(folder + "/" + n.name, false);
      n.folder = st && st->dir;
    }
    out.push_back(std::move(n));
  }
  std::reverse(out.begin(), out.end());
  return out;
}

bool HasMeta(std::string_view el) { return el.find_first_of("*?[\\") != std::string_view::npos; }

// The length of a leading Windows drive ("C:") of a file system path.
std::size_t DriveLength(std::string_view p) {
  return p.size() >= 2 && p[1] == ':' && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) ? 2 : 0;
}

std::string JoinFS(const std::string& folder, std::string_view name) {
  if (folder == "/") return "/" + std::string(name);
  if (folder == ".") return std::string(name);
  return folder + "/" + std::string(name);
}

}  // namespace

std::string env::abs(std::string_view path) const {
  if (root.empty()) return std::string(path);
  std::string p(path);
  std::string drive;
  if (windows()) {
    for (char& c : p) {
      if (c == '\\') c = '/';
    }
    if (p.size() >= 2 && p[1] == ':') {
      drive = "/" + p.substr(0, 1);
      p.erase(0, 2);
    }
  }
  // ".." is resolved inside the scanned system first, so a path never
  // climbs above its root (or above its drive).
  return CleanPath(root + drive + CleanPath("/" + p, false), false);
}

std::string env::rel(std::string_view path) const {
  if (root.empty()) return std::string(path);
  const std::string base = CleanPath(root, false);
  const std::string p = CleanPath(path, false);
  std::string r;
  if (p == base) {
    r = "";
  } else if (base == "/") {
    if (p.empty() || p[0] != '/') return std::string(path);
    r = p.substr(1);
  } else if (p.size() > base.size() && p.starts_with(base) && p[base.size()] == '/') {
    r = p.substr(base.size() + 1);
  } else {
    return std::string(path);
  }
  if (windows() && r.size() >= 2 && r[1] == '/') return r.substr(0, 1) + ":" + r.substr(1);
  if (windows() && r.size() == 1) return r + ":";
  return "/" + r;
}

bool env::isAbs(std::string_view path) const {
  if (windows()) return (path.size() >= 2 && path[1] == ':') || path.starts_with("\\\\");
  return path.starts_with("/");
}

std::string env::join(std::string_view folder, std::string_view name) const {
  if (name.empty() || isAbs(name)) return std::string(name);
  if (folder.empty()) return CleanPath(name, windows());
  return CleanPath(std::string(folder) + (windows() ? "\\" : "/") + std::string(name), windows());
}

std::string env::dir(std::string_view path) const {
  if (!windows()) {
    auto at = path.rfind('/');
    if (at == std::string_view::npos) return ".";
    return CleanPath(path.substr(0, at + 1), false);
  }
  std::size_t vol = WinVolumeLength(path);
  std::size_t at = path.find_last_of("\\/");
  if (at == std::string_view::npos || at < vol) return std::string(path.substr(0, vol)) + ".";
  std::string rest = CleanPath(path.substr(vol, at + 1 - vol), true);
  return std::string(path.substr(0, vol)) + rest;
}

Result<std::string> env::read(std::string_view path) const {
  auto f = hostFile::Open(abs(path));
  if (!f) return Wrap("open " + std::string(path), std::move(f).error());
  auto st = f->Stat();
  if (!st) return Wrap("stat " + std::string(path), std::move(st).error());
  if (st->dir) return i18n::E("err.scan.is_dir", path);
  // The size of the opened file, so a swap after a check cannot slip past it.
  if (st->size > kMaxReadBytes) return i18n::E("err.scan.too_large", path, kMaxReadBytes);
  std::string out;
  out.resize(std::min<std::size_t>(static_cast<std::size_t>(st->size) + 1, kMaxReadBytes));
  std::size_t have = 0;
  // A file that grows while it is read still gives at most the limit.
  while (have < kMaxReadBytes) {
    if (have == out.size()) out.resize(std::min(kMaxReadBytes, out.size() * 2 + 4096));
    auto n = f->Read(out.data() + have, out.size() - have);
    if (!n) return Wrap("read " + std::string(path), std::move(n).error());
    if (*n == 0) break;
    have += *n;
  }
  out.resize(have);
  return out;
}

bool env::exists(std::string_view path) const { return statHost(abs(path), true).has_value(); }

bool env::isDir(std::string_view path) const {
  auto st = statHost(abs(path), true);
  return st && st->dir;
}

Result<std::string> env::readlink(std::string_view path) const {
  auto target = readHostLink(abs(path));
  if (!target) return Wrap("readlink " + std::string(path), std::move(target).error());
  return rel(*target);
}

std::optional<Cert> env::certFile(std::string_view path) const {
  auto data = read(path);
  if (!data) return std::nullopt;
  return parseCert(*data);
}

bool env::execTrusted(std::string_view program) {
  return !trust || !trust->check(*this, program, {});
}

std::string env::walkPath(std::string_view path) const {
  std::string p = abs(path);
  // The walks split on "/"; Windows takes either separator.
  if (windows()) std::replace(p.begin(), p.end(), '\\', '/');
  return p;
}

std::vector<std::string> env::glob(std::string_view pattern) const {
  const bool fold = windows();
  const std::string full_pattern = walkPath(pattern);
  // The walk starts at the root: the folders above it are no part of the
  // scanned system and are neither matched nor counted.
  const std::string top = root.empty() ? "" : CleanPath(root, false);
  std::string_view p(full_pattern);
  std::string start;
  if (top.size() > 1 && p.starts_with(top) && (p.size() == top.size() || p[top.size()] == '/')) {
    start = top;
    p.remove_prefix(top.size());
  }
  // A drive ("C:") is where the walk starts, never a name to match.
  const std::size_t drive = DriveLength(p);
  std::vector<std::string_view> elements;
  for (auto el : base::Split(p.substr(drive), "/")) {
    if (el.empty()) continue;
    if (!globMatch(el, "", fold)) return {};
    elements.push_back(el);
  }
  if (elements.empty()) return {};
  if (start.empty()) start = drive > 0 ? std::string(p.substr(0, drive)) : p.starts_with("/") ? "/" : ".";
  std::vector<std::string> candidates = {start};
  // Every name looked at counts, as in a folder walk: a pattern of many
  // wildcards would otherwise walk much of the file system.
  std::size_t visited = 0;
  const auto visit = [&] { return ++visited <= kMaxWalkEntries; };
  bool cut = false;
  for (std::size_t i = 0; i < elements.size() && !candidates.empty() && !cut; i++) {
    const auto el = elements[i];
    std::vector<std::string> next;
    for (const auto& c : candidates) {
      if (!HasMeta(el)) {
        // A plain name costs one look, also where letter case needs the listing.
        cut = !visit();
        if (cut) break;
        if (!fold) {
          std::string full = JoinFS(c, el);
          if (statHost(full, false)) next.push_back(std::move(full));
        } else if (auto names = ListFolder(c, std::numeric_limits<std::size_t>::max())) {
          for (const auto& n : *names) {
            if (globMatch(el, n.name, fold).value_or(false)) next.push_back(JoinFS(c, n.name));
          }
        }
      } else if (auto names = ListFolder(c, kMaxWalkEntries + 1)) {
        for (const auto& n : *names) {
          cut = !visit();
          if (cut) break;
          if (globMatch(el, n.name, fold).value_or(false)) next.push_back(JoinFS(c, n.name));
        }
      }
      if (cut) break;
    }
    // Folders of a level not walked to its end are no matches of the pattern.
    if (cut && i + 1 < elements.size()) next.clear();
    candidates = std::move(next);
  }
  if (cut) cutGlobs.emplace_back(pattern);
  std::vector<std::string> out;
  out.reserve(candidates.size());
  for (const auto& c : candidates) out.push_back(rel(c));
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> env::files(std::string_view folder) const {
  std::vector<std::string> out;
  const std::string top = walkPath(folder);
  auto st = statHost(top, false);
  if (!st) return out;
  if (!st->dir) return {rel(top)};
  std::function<void(const std::string&)> walk = [&](const std::string& d) {
    auto names = ListFolder(d, kMaxWalkEntries + 1);
    if (!names) return;
    for (const auto& n : *names) {
      if (out.size() > kMaxWalkEntries) return;
      std::string full = JoinFS(d, n.name);
      if (n.folder) {
        walk(full);
      } else {
        out.push_back(rel(full));
      }
    }
  };
  walk(top);
  std::sort(out.begin(), out.end());
  return out;
}

RunOutput env::run(const base::Context& ctx, const std::string& program, const std::vector<std::string>& args) {
  if (runner) return runner(ctx, program, args);
  return runCommand(ctx, *this, program, args);
}

env newEnv(const HostAccess& host) {
  env e;
  e.root = host.root;
  e.goos = host.goos;
  e.hostname = host.hostname;
  e.searchPath = host.path;
  e.pathExt = host.pathext;
  e.runner = host.run;
  e.win = host.win;
  e.probe = host.probe;
  e.trust = host.trust;
  return e;
}

}  // namespace quorvane::discover
