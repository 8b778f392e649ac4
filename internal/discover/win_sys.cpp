#include <algorithm>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/strings.h"
#include "discover/containers_internal.h"
#include "discover/host_fs.h"
#include "discover/scan_internal.h"
#include "i18n/casefold.h"
#include "ossl/ossl.h"

namespace quorvane::discover {
namespace {

constexpr std::string_view kMachineHive = "HKEY_LOCAL_MACHINE";

// UTF-16LE with its byte-order mark (what regedit writes) as UTF-8.
std::string UTF8Of(std::string_view text) {
  if (!(text.size() >= 2 && static_cast<unsigned char>(text[0]) == 0xFF && static_cast<unsigned char>(text[1]) == 0xFE)) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    return std::string(text);
  }
  std::string out;
  std::size_t i = 2;
  auto unit = [&](std::size_t at) {
    return static_cast<char16_t>(static_cast<unsigned char>(text[at]) | static_cast<unsigned char>(text[at + 1]) << 8);
  };
  while (i + 1 < text.size()) {
    char32_t c = unit(i);
    i += 2;
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size()) {
      char32_t low = unit(i);
      if (low >= 0xDC00 && low < 0xE000) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      } else {
        c = 0xFFFD;
      }
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;
    }
    base::AppendUTF8(out, c);
  }
  return out;
}

// The strings of UTF-16LE bytes, split at NUL units.
std::vector<std::string> UTF16Strings(std::string_view bytes) {
  std::string le("\xFF\xFE", 2);
  le.append(bytes.substr(0, bytes.size() & ~std::size_t{1}));
  std::string text = UTF8Of(le);
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == '\0') {
      out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> HexBytes(std::string_view list) {
  std::string out;
  for (auto part : base::Split(list, ",")) {
    auto t = base::TrimSpace(part);
    if (t.empty()) continue;
    if (t.size() > 2) return std::nullopt;
    unsigned v = 0;
    for (char c : t) {
      int d = HexDigit(c);
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<unsigned>(d);
    }
    out.push_back(static_cast<char>(v));
  }
  return out;
}

std::string DwordText(std::string_view le) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4 && i < le.size(); i++) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(le[i])) << (8 * i);
  return std::to_string(v);
}

// A quoted string with \\ and \" escapes; the rest of the line after it.
std::optional<std::pair<std::string, std::string_view>> RegQuoted(std::string_view s) {
  if (!s.starts_with("\"")) return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i < s.size(); i++) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      out.push_back(s[++i]);
    } else if (s[i] == '"') {
      return std::pair{out, s.substr(i + 1)};
    } else {
      out.push_back(s[i]);
    }
  }
  return std::nullopt;
}

// The registry type a value's data stands for: 1 for a quoted string, 4 for
// dword:, 3 for hex:, N for hex(N):.
Result<int> RegValueType(std::string_view data) {
  if (data.starts_with("\"")) return 1;
  if (data.starts_with("dword:")) return 4;
  if (data.starts_with("hex:")) return 3;
  if (data.starts_with("hex(")) {
    auto close = data.find("):");
    if (close == std::string_view::npos || close < 5 || close > 12) return Error("bad hex value");
    int type = 0;
    for (char c : data.substr(4, close - 4)) {
      int d = HexDigit(c);
      if (d < 0 || type > 0xFFFFFF) return Error("bad hex value");
      type = type * 16 + d;
    }
    return type;
  }
  return Error("unknown value type");
}

// The text of one value's data of that type; none for types that read as
// not present.
Result<std::optional<std::string>> RegValueText(std::string_view data, int type) {
  if (data.starts_with("\"")) {
    auto q = RegQuoted(data);
    if (!q || !base::TrimSpace(q->second).empty()) return Error("bad string value");
    return std::optional<std::string>(q->first);
  }
  if (data.starts_with("dword:")) {
    auto digits = base::TrimSpace(data.substr(6));
    if (digits.empty() || digits.size() > 8) return Error("bad dword value");
    std::uint32_t v = 0;
    for (char c : digits) {
      int d = HexDigit(c);
      if (d < 0) return Error("bad dword value");
      v = v * 16 + static_cast<std::uint32_t>(d);
    }
    return std::optional<std::string>(std::to_string(v));
  }
  const std::string_view rest = data.substr(data.find(':') + 1);
  auto bytes = HexBytes(rest);
  if (!bytes) return Error("bad hex bytes");
  switch (type) {
    case 1:  // REG_SZ
    case 2: {  // REG_EXPAND_SZ
      auto parts = UTF16Strings(*bytes);
      return std::optional<std::string>(parts.empty() ? std::string() : parts.front());
    }
    case 3:  // REG_BINARY
      return std::optional<std::string>(ossl::Hex(*bytes, ossl::HexCase::Upper));
    case 4:  // REG_DWORD
      if (bytes->size() != 4) return std::optional<std::string>();
      return std::optional<std::string>(DwordText(*bytes));
    case 7: {  // REG_MULTI_SZ
      auto parts = UTF16Strings(*bytes);
      while (!parts.empty() && parts.back().empty()) parts.pop_back();
      return std::optional<std::string>(base::Join(parts, ","));
    }
    default:
      return std::optional<std::string>();
  }
}

// The text of one value's data (none for types that read as not present)
// and the value's type.
Result<std::pair<std::optional<std::string>, int>> RegValueData(std::string_view data) {
  QV_ASSIGN_OR_RETURN(int type, RegValueType(data));
  QV_ASSIGN_OR_RETURN(std::optional<std::string> text, RegValueText(data, type));
  return std::pair{std::move(text), type};
}

}  // namespace

Result<std::vector<regKeyEntry>> parseRegFile(std::string_view raw) {
  const std::string text = UTF8Of(raw);
  std::vector<std::string> lines;
  // Lines ending in a backslash go on in the next line (long hex lists).
  std::string cur;
  for (auto line : base::Split(text, "\n")) {
    if (line.ends_with("\r")) line.remove_suffix(1);
    if (!cur.empty()) line = base::TrimSpace(line);
    if (line.ends_with("\\")) {
      cur.append(line.substr(0, line.size() - 1));
      continue;
    }
    cur.append(line);
    lines.push_back(std::move(cur));
    cur.clear();
  }
  if (!cur.empty()) lines.push_back(std::move(cur));

  std::vector<regKeyEntry> out;
  bool header = false;
  bool skipping = true;
  bool seen_key = false;
  for (const auto& full : lines) {
    auto line = base::TrimSpace(full);
    if (line.empty() || line.starts_with(";")) continue;
    if (!header) {
      if (line != "Windows Registry Editor Version 5.00" && line != "REGEDIT4") return Error("no registry export");
      header = true;
      continue;
    }
    if (line.starts_with("[")) {
      if (!line.ends_with("]")) return Error("bad key line");
      auto path = line.substr(1, line.size() - 2);
      skipping = true;
      seen_key = true;
      if (path.starts_with("-")) continue;  // a key deletion
      if (!base::EqualFoldASCII(path.substr(0, std::min(path.size(), kMachineHive.size())), kMachineHive)) continue;
      path.remove_prefix(kMachineHive.size());
      if (!path.empty() && path[0] != '\\') continue;
      if (!path.empty()) path.remove_prefix(1);
      skipping = false;
      out.push_back({std::string(path), {}});
      continue;
    }
    std::string name;
    std::string_view rest;
    if (line.starts_with("@=")) {
      rest = line.substr(2);
    } else {
      auto q = RegQuoted(line);
      if (!q || !q->second.starts_with("=")) return Error("bad value line");
      name = q->first;
      rest = q->second.substr(1);
    }
    if (out.empty() && skipping && !seen_key) return Error("value outside any key");
    if (skipping) continue;
    if (rest == "-") continue;  // a value deletion
    auto data = RegValueData(base::TrimSpace(rest));
    if (!data) return Wrap("value " + base::Quote(name), std::move(data).error());
    out.back().values.push_back({std::move(name), std::move(data->first), data->second});
  }
  if (!header) return Error("no registry export");
  return out;
}

std::optional<Cert> winSys::storeCert(std::string_view thumbprint) {
  if (!index_) {
    index_.emplace();
    for (std::string_view store : {"My", "WebHosting"}) {
      for (auto& c : storeCerts(store)) (*index_)[c.Thumbprint] = c;
    }
  }
  auto it = index_->find(base::ToUpperASCII(thumbprint));
  if (it == index_->end()) return std::nullopt;
  return it->second;
}

Result<std::unique_ptr<simWinSys>> simWinSys::Load(std::string_view reg, std::string stores) {
  QV_ASSIGN_OR_RETURN(auto entries, parseRegFile(reg));
  auto sys = std::make_unique<simWinSys>();
  sys->stores_ = std::move(stores);
  auto ensure = [&](const std::string& path) -> key& {
    auto [it, added] = sys->keys_.try_emplace(i18n::ToLower(path));
    if (added) it->second.name = path;
    return it->second;
  };
  for (auto& entry : entries) {
    key& k = ensure(entry.path);
    for (auto& v : entry.values) {
      auto same = std::find_if(k.values.begin(), k.values.end(),
                               [&](const value& have) { return base::EqualFoldASCII(have.name, v.name); });
      if (same != k.values.end()) {
        same->text = std::move(v.text);
      } else {
        k.values.push_back({std::move(v.name), std::move(v.text)});
      }
    }
    // Every key is a subkey of the one above it, written or not.
    std::string child = entry.path;
    while (!child.empty()) {
      auto sep = child.rfind('\\');
      std::string parent = sep == std::string::npos ? "" : child.substr(0, sep);
      std::string name = sep == std::string::npos ? child : child.substr(sep + 1);
      key& p = ensure(parent);
      bool known = false;
      for (const auto& s : p.subkeys) known = known || base::EqualFoldASCII(s, name);
      if (!known) p.subkeys.push_back(name);
      child = parent;
    }
  }
  // The registry enumerates subkeys in alphabetical order, ignoring case.
  for (auto& [path, k] : sys->keys_) {
    std::sort(k.subkeys.begin(), k.subkeys.end(),
              [](const std::string& a, const std::string& b) { return i18n::ToLower(a) < i18n::ToLower(b); });
  }
  return sys;
}

const simWinSys::key* simWinSys::find(std::string_view path) {
  reads_++;
  auto it = keys_.find(i18n::ToLower(path));
  return it == keys_.end() ? nullptr : &it->second;
}

std::pair<std::string, bool> simWinSys::regValue(std::string_view path, std::string_view name) {
  const key* k = find(path);
  if (k == nullptr) return {"", false};
  for (const auto& v : k->values) {
    if (!base::EqualFoldASCII(v.name, name)) continue;
    if (!v.text) return {"", false};
    return {*v.text, true};
  }
  return {"", false};
}

std::vector<std::string> simWinSys::regSubkeys(std::string_view path) {
  const key* k = find(path);
  return k == nullptr ? std::vector<std::string>{} : k->subkeys;
}

std::vector<std::string> simWinSys::regValueNames(std::string_view path) {
  const key* k = find(path);
  std::vector<std::string> out;
  if (k != nullptr) {
    for (const auto& v : k->values) out.push_back(v.name);
  }
  return out;
}

std::vector<Cert> simWinSys::storeCerts(std::string_view store) {
  std::vector<Cert> out;
  const std::string folder = stores_ + "/" + std::string(store);
  std::vector<std::string> names;
  if (!listHostFolder(folder, [&](std::string_view n, entryKind) { names.emplace_back(n); })) return out;
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    auto data = base::ReadFile(folder + "/" + n, kMaxReadBytes);
    if (!data) continue;
    if (auto c = parseCert(*data)) out.push_back(std::move(*c));
  }
  return out;
}

Result<std::vector<listener>> simWinSys::tcpListeners() {
  auto [ls, err] = parseListenerJSON(listeners_);
  if (err) return *err;
  return std::move(ls);
}

}  // namespace quorvane::discover
