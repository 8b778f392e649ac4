#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/strings.h"
#include "discover/containers_internal.h"
#include "discover/scan_internal.h"

namespace quorvane::discover {
namespace {

constexpr int kMaxLinkDepth = 16;
constexpr int kMaxOwnerLinks = 17;

// A decimal number that fits in 32 bits, nothing else.
std::optional<std::uint32_t> Decimal32(std::string_view s) {
  if (s.empty() || s.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// Each meaningful line of an account file split at ":".
template <class F>
void EachRecord(std::string_view text, F&& f) {
  std::vector<std::string_view> fields;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto t = base::TrimSpace(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (t.empty() || t.starts_with("#")) continue;
    fields.clear();
    for (std::size_t at = 0;;) {
      auto colon = t.find(':', at);
      fields.push_back(t.substr(at, colon == std::string_view::npos ? std::string_view::npos : colon - at));
      if (colon == std::string_view::npos) break;
      at = colon + 1;
    }
    f(fields);
  }
}

// "." and ".." resolved, repeated "/" merged; the path begins with "/".
std::string CleanAbs(std::string_view path) {
  std::vector<std::string_view> out;
  for (auto el : base::Split(path, "/")) {
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(el);
  }
  std::string joined;
  for (auto el : out) {
    joined += "/";
    joined += el;
  }
  return joined.empty() ? "/" : joined;
}

bool Has(const std::vector<std::uint32_t>& list, std::uint32_t v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

distrust Writable(std::string_view path, const std::string& by) {
  return {i18n::TextOf("msg.scan.untrusted.writable", path, by)};
}

std::uint32_t LE32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

}  // namespace

unixUsers parseUnixUsers(std::string_view passwd, std::string_view group, std::string_view login_defs) {
  unixUsers u;
  EachRecord(passwd, [&](const std::vector<std::string_view>& f) {
    if (f.size() < 4) return;
    auto uid = Decimal32(f[2]);
    auto gid = Decimal32(f[3]);
    if (!uid || !gid) return;
    u.uid.try_emplace(std::string(f[0]), *uid);
    u.name.try_emplace(*uid, f[0]);
    u.primary[*gid].push_back(*uid);
  });
  EachRecord(group, [&](const std::vector<std::string_view>& f) {
    if (f.size() < 4) return;
    auto gid = Decimal32(f[2]);
    if (!gid) return;
    u.group[*gid] = std::string(f[0]);
    for (auto m : base::Split(f[3], ",")) {
      auto name = base::TrimSpace(m);
      if (!name.empty()) u.members[*gid].emplace_back(name);
    }
  });
  for (auto line : base::Split(login_defs, "\n")) {
    auto words = base::Fields(line);
    if (words.size() != 2 || words[0] != "UID_MIN") continue;
    auto v = Decimal32(words[1]);
    if (v && *v != 0) u.uidMin = *v;
  }
  return u;
}

void parseAccessACL(std::string_view xattr, unixStat& st) {
  // Version 2: a 4-byte header, then entries of tag, permissions and id,
  // little-endian.
  if (xattr.size() < 4 || (xattr.size() - 4) % 8 != 0 || LE32(xattr, 0) != 2) return;
  constexpr unsigned kUser = 0x02, kGroup = 0x08, kMask = 0x10, kWrite = 0x2;
  unsigned mask = 7;
  for (std::size_t at = 4; at < xattr.size(); at += 8) {
    const std::uint32_t tag_perm = LE32(xattr, at);
    if ((tag_perm & 0xFFFF) == kMask) mask = (tag_perm >> 16) & 7;
  }
  for (std::size_t at = 4; at < xattr.size(); at += 8) {
    const std::uint32_t tag_perm = LE32(xattr, at);
    const unsigned tag = tag_perm & 0xFFFF, perm = (tag_perm >> 16) & mask;
    if ((perm & kWrite) == 0) continue;
    if (tag == kUser) st.aclUsers.push_back(LE32(xattr, at + 4));
    if (tag == kGroup) st.aclGroups.push_back(LE32(xattr, at + 4));
  }
}

unixTrust::unixTrust(lstatFunc lstat, readlinkFunc readlink)
    : lstat_(std::move(lstat)), readlink_(std::move(readlink)) {}

std::shared_ptr<unixTrust> unixTrust::ForEnv() { return std::make_shared<unixTrust>(nullptr, nullptr); }

Result<unixStat> unixTrust::lstat(env& e, const std::string& path) {
  if (lstat_) return lstat_(path);
  return sysLstat(e.abs(path));
}

Result<std::string> unixTrust::readlink(env& e, const std::string& path) {
  if (readlink_) return readlink_(path);
  return e.readlink(path);
}

const unixUsers& unixTrust::accounts(env& e) {
  if (!users_) {
    auto text = [&](std::string_view p) { return e.read(p).value_or(std::string()); };
    users_ = parseUnixUsers(text("/etc/passwd"), text("/etc/group"), text("/etc/login.defs"));
  }
  return *users_;
}

std::vector<std::uint32_t> unixTrust::allowed(env& e, const std::vector<std::string>& accounts_in) {
  std::vector<std::uint32_t> ok = {0};
  const auto& u = accounts(e);
  for (const auto& a : accounts_in) {
    if (a.starts_with("uid:")) {
      if (auto v = Decimal32(std::string_view(a).substr(4))) ok.push_back(*v);
      continue;
    }
    if (auto it = u.uid.find(a); it != u.uid.end()) ok.push_back(it->second);
  }
  return ok;
}

std::string unixTrust::userName(env& e, std::uint32_t uid) {
  const auto& u = accounts(e);
  if (auto it = u.name.find(uid); it != u.name.end()) return it->second;
  return "uid:" + std::to_string(uid);
}

bool unixTrust::closedGroup(env& e, std::uint32_t gid, const std::vector<std::uint32_t>& ok) {
  const auto& u = accounts(e);
  if (auto it = u.primary.find(gid); it != u.primary.end()) {
    for (auto uid : it->second) {
      if (!Has(ok, uid)) return false;
    }
  }
  if (auto it = u.members.find(gid); it != u.members.end()) {
    for (const auto& m : it->second) {
      auto uid = u.uid.find(m);
      if (uid == u.uid.end() || !Has(ok, uid->second)) return false;
    }
  }
  return true;
}

std::optional<distrust> unixTrust::verdict(env& e, const std::string& path, const unixStat& st,
                                           const std::vector<std::uint32_t>& ok) {
  if (!Has(ok, st.uid)) return distrust{i18n::TextOf("msg.scan.untrusted.owner", path, userName(e, st.uid))};
  if (st.perm & 0002) return Writable(path, i18n::MsgArg("msg.scan.untrusted.everyone"));
  auto group = [&](std::uint32_t gid) {
    const auto& names = accounts(e).group;
    auto it = names.find(gid);
    return i18n::MsgArg("msg.scan.untrusted.group", it != names.end() ? it->second : std::to_string(gid));
  };
  if ((st.perm & 0020) && !closedGroup(e, st.gid, ok)) return Writable(path, group(st.gid));
  for (auto uid : st.aclUsers) {
    if (!Has(ok, uid)) return Writable(path, i18n::MsgArg("msg.scan.untrusted.user", userName(e, uid)));
  }
  for (auto gid : st.aclGroups) {
    if (!closedGroup(e, gid, ok)) return Writable(path, group(gid));
  }
  return std::nullopt;
}

std::optional<distrust> unixTrust::walk(env& e, const std::string& path, const std::vector<std::uint32_t>& ok,
                                        int depth) {
  if (depth > kMaxLinkDepth) return distrust{i18n::TextOf("msg.scan.untrusted.links", path)};
  if (auto root = lstat(e, "/")) {
    if (auto f = verdict(e, "/", *root, ok)) return f;
  }
  std::vector<std::string_view> elements;
  for (auto el : base::Split(path, "/")) {
    if (!el.empty()) elements.push_back(el);
  }
  std::string reached;
  for (std::size_t i = 0; i < elements.size(); i++) {
    std::string joined = reached + "/" + std::string(elements[i]);
    auto st = lstat(e, joined);
    if (!st) {
      if (st.error().Is(errNotExist)) return std::nullopt;
      return distrust{i18n::TextOf("msg.scan.untrusted.unreadable", joined)};
    }
    if (st->link) {
      auto target = readlink(e, joined);
      if (!target) return distrust{i18n::TextOf("msg.scan.untrusted.unreadable", joined)};
      std::string next = target->starts_with("/") ? *target : (reached.empty() ? "" : reached) + "/" + *target;
      for (std::size_t j = i + 1; j < elements.size(); j++) next += "/" + std::string(elements[j]);
      return walk(e, CleanAbs(next), ok, depth + 1);
    }
    if (auto f = verdict(e, joined, *st, ok)) return f;
    reached = std::move(joined);
  }
  return std::nullopt;
}

std::optional<distrust> unixTrust::check(env& e, std::string_view path, const std::vector<std::string>& accounts_in) {
  if (!path.starts_with("/")) return std::nullopt;
  std::string key(path);
  for (const auto& a : accounts_in) {
    key += '\0';
    key += a;
  }
  if (!cached_) cached_.emplace();
  if (auto it = cached_->find(key); it != cached_->end()) return it->second;
  auto answer = walk(e, CleanAbs(path), allowed(e, accounts_in), 0);
  cached_->emplace(std::move(key), answer);
  return answer;
}

std::string unixTrust::owner(env& e, std::string_view path_in) {
  std::string path = CleanAbs(path_in);
  for (int i = 0; i < kMaxOwnerLinks; i++) {
    auto st = lstat(e, path);
    if (!st) return "";
    if (!st->link) return "uid:" + std::to_string(st->uid);
    auto target = readlink(e, path);
    if (!target) return "";
    if (!target->starts_with("/")) {
      auto at = path.rfind('/');
      *target = path.substr(0, at) + "/" + *target;
    }
    path = CleanAbs(*target);
  }
  return "";
}

std::pair<std::string, bool> unixTrust::process(env& e, const listener& l) {
  if (l.PID > 0) {
    if (auto st = lstat(e, "/proc/" + std::to_string(l.PID))) {
      if (st->uid == 0) return {"root", true};
      if (st->uid >= accounts(e).uidMin) return {userName(e, st->uid), false};
      return {"uid:" + std::to_string(st->uid), true};
    }
  }
  return {i18n::MsgArg("msg.scan.untrusted.unknown_account"), false};
}

}  // namespace quorvane::discover
