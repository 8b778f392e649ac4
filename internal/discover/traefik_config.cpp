// Traefik's configuration files, YAML or TOML, read into one flat map of
// dotted lower-case keys, and the instance record the settings are looked
// up in.

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/strings.h"
#include "discover/containers_internal.h"
#include "discover/scan_internal.h"

namespace quorvane::discover {
namespace {

// Aliases let a small file stand for a huge tree; past these the file
// counts as one that does not decode.
constexpr std::size_t kMaxYAMLNodes = 1000000;
constexpr int kMaxYAMLDepth = 256;
constexpr std::size_t kMaxYAMLBytes = 64u << 20;

bool AllOf(std::string_view s, std::string_view chars) {
  if (s.empty()) return false;
  for (char c : s) {
    if (chars.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// The JSON form of a float: whole values up to 1e21 without a fraction,
// others in their shortest exact form.
std::string FloatJSON(double v) {
  if (!std::isfinite(v)) return "";
  if (v == std::floor(v) && std::fabs(v) < 1e21) {
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 0);
    if (ec != std::errc()) return "";
    std::string out(buf, end);
    return out == "-0" ? "0" : out;
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) return "";
  return std::string(buf, end);
}

// A plain scalar by the YAML 1.2 core schema. kind: 's' text, 'n' null,
// 'b' boolean, 'd' number (text then holds its JSON form), 'x' a number
// without JSON form.
struct scalar {
  char kind = 's';
  std::string text;
};

scalar Resolve(const YAML::Node& node) {
  if (node.IsNull()) return {'n', ""};
  const std::string& v = node.Scalar();
  const std::string& tag = node.Tag();
  // Quoted scalars carry the tag "!"; an explicit tag other than the core
  // ones leaves the text as written.
  const bool plain = tag == "?";
  const bool core = tag.starts_with("tag:yaml.org,2002:") &&
                    (tag.ends_with(":int") || tag.ends_with(":float") || tag.ends_with(":bool") ||
                     tag.ends_with(":null"));
  if (!plain && !core) return {'s', v};
  if (v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL") return {'n', ""};
  if (v == "true" || v == "True" || v == "TRUE") return {'b', "true"};
  if (v == "false" || v == "False" || v == "FALSE") return {'b', "false"};
  std::string_view s = v;
  if ((s.starts_with("0x") && AllOf(s.substr(2), "0123456789abcdefABCDEF")) ||
      (s.starts_with("0o") && AllOf(s.substr(2), "01234567"))) {
    const int base = s[1] == 'x' ? 16 : 8;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(s.data() + 2, s.data() + s.size(), n, base);
    if (ec == std::errc()) return {'d', std::to_string(n)};
    // Past 64 bits the value is kept as a float, as the decimal forms are.
    double big = 0;
    for (char c : s.substr(2)) big = big * base + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    return std::isfinite(big) ? scalar{'d', FloatJSON(big)} : scalar{'x', ""};
  }
  std::string_view digits = s;
  if (digits.starts_with('-') || digits.starts_with('+')) digits.remove_prefix(1);
  if (AllOf(digits, "0123456789")) {
    std::int64_t n = 0;
    std::string_view signless = s.starts_with('+') ? s.substr(1) : s;
    auto [end, ec] = std::from_chars(signless.data(), signless.data() + signless.size(), n);
    if (ec == std::errc() && end == signless.data() + signless.size()) return {'d', std::to_string(n)};
    return {'d', FloatJSON(std::strtod(v.c_str(), nullptr))};
  }
  static const std::string_view kSpecial[] = {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF", "-.inf",
                                              "-.Inf", "-.INF", ".nan", ".NaN", ".NAN"};
  for (auto sp : kSpecial) {
    if (s == sp) return {'x', ""};
  }
  // [-+]? ( . digits | digits ( . digits? )? ) ( [eE] [-+]? digits )?
  std::size_t i = s.starts_with('-') || s.starts_with('+') ? 1 : 0;
  auto run = [&](std::size_t& at) {
    std::size_t from = at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') at++;
    return at > from;
  };
  bool mant = run(i);
  if (i < s.size() && s[i] == '.') {
    i++;
    mant = run(i) || mant;
  }
  if (mant && i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) i++;
    if (!run(i)) mant = false;
  }
  if (mant && i == s.size()) {
    const double d = std::strtod(v.c_str(), nullptr);
    return std::isfinite(d) ? scalar{'d', FloatJSON(d)} : scalar{'x', ""};
  }
  return {'s', v};
}

bool TextKeys(const YAML::Node& map) {
  for (const auto& kv : map) {
    if (!kv.first.IsScalar() || Resolve(kv.first).kind != 's') return false;
  }
  return true;
}

// Counts the nodes of the tree and the bytes of the keys and values the
// walk will store, aliases as often as they are used; false past the limits.
struct budget {
  std::size_t nodes = 0;
  std::size_t bytes = 0;
};
bool Bounded(const YAML::Node& node, budget& b, std::size_t prefix, int depth) {
  if (++b.nodes > kMaxYAMLNodes || depth > kMaxYAMLDepth) return false;
  b.bytes += prefix + (node.IsScalar() ? node.Scalar().size() : 0);
  if (b.bytes > kMaxYAMLBytes) return false;
  if (node.IsMap()) {
    for (const auto& kv : node) {
      const std::size_t name = kv.first.IsScalar() ? kv.first.Scalar().size() : 0;
      if (!Bounded(kv.second, b, prefix + 1 + name, depth + 1)) return false;
    }
  } else if (node.IsSequence()) {
    std::size_t j = 0;
    for (const auto& el : node) {
      if (!Bounded(el, b, prefix + 1 + itoa(j++).size(), depth + 1)) return false;
    }
  }
  return true;
}

class yamlWalk {
 public:
  explicit yamlWalk(flatConfig& out) : out_(out) {}

  void walk(const YAML::Node& node, const std::string& prefix) {
    switch (node.Type()) {
      case YAML::NodeType::Map:
        if (!TextKeys(node)) {
          // No JSON form: a mapping with keys that are not all text.
          out_[prefix] = "";
          return;
        }
        if (node.size() == 0) out_[prefix] = "";
        for (const auto& kv : node) walk(kv.second, child(prefix, base::ToLowerASCII(kv.first.Scalar())));
        return;
      case YAML::NodeType::Sequence: {
        std::size_t j = 0;
        for (const auto& el : node) walk(el, child(prefix, itoa(j++)));
        return;
      }
      case YAML::NodeType::Scalar:
        out_[prefix] = Resolve(node).text;
        return;
      default:
        out_[prefix] = "";
    }
  }

 private:
  static std::string child(const std::string& prefix, const std::string& name) {
    return prefix.empty() ? name : prefix + "." + name;
  }
  flatConfig& out_;
};

}  // namespace

std::string itoa(std::size_t n) { return std::to_string(n); }

std::string traefikInstance::get(std::string_view key) const {
  const std::string k(key);
  if (auto it = flags.find(k); it != flags.end()) return it->second;
  if (auto it = staticConfig.find(k); it != staticConfig.end()) return it->second;
  return "";
}

std::string traefikInstance::toHost(std::string_view path) const {
  if (container.empty() || path.empty()) return std::string(path);
  return mountToHost(mounts, path);
}

flatConfig loadTraefikConfig(env& e, std::string_view path) {
  auto text = e.read(path);
  if (!text) return {};
  return flattenConfig(path, *text);
}

flatConfig flattenConfig(std::string_view path, std::string_view content) {
  flatConfig out;
  if (base::ToLowerASCII(path).ends_with(".toml")) {
    for (auto& kv : parseTOML(content)) out[base::ToLowerASCII(kv.key)] = std::move(kv.value);
    return out;
  }
  try {
    const YAML::Node doc = YAML::Load(std::string(content));
    budget b;
    if (!Bounded(doc, b, 0, 0)) return {};
    yamlWalk(out).walk(doc, "");
  } catch (const YAML::Exception&) {
    return {};
  }
  return out;
}

namespace {

std::string_view TrimAll(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

std::string_view TOMLUnquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    return v.substr(1, v.size() - 2);
  }
  return v;
}

std::string FullKey(const std::string& table, std::string_view key) {
  return table.empty() ? std::string(key) : table + "." + std::string(key);
}

}  // namespace

std::vector<tomlKV> parseTOML(std::string_view text) {
  std::vector<tomlKV> out;
  std::string table;
  std::map<std::string, std::size_t> opened;
  for (auto raw : base::Split(text, "\n")) {
    const std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line.starts_with('#')) continue;
    if (line.starts_with('[')) {
      const std::string name(base::TrimSpace(TrimAll(line, "[]")));
      if (line.starts_with("[[")) {
        table = name + "." + itoa(opened[name]++);
      } else {
        table = name;
      }
      continue;
    }
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string key = FullKey(table, TrimAll(base::TrimSpace(line.substr(0, eq)), "\"'"));
    std::string_view value = base::TrimSpace(line.substr(eq + 1));
    if (value.starts_with('[')) {
      std::size_t j = 0;
      for (auto piece : base::Split(TrimAll(value, "[]"), ",")) {
        const std::string_view v = TOMLUnquote(base::TrimSpace(piece));
        if (!v.empty()) out.push_back({key + "." + itoa(j), std::string(v)});
        j++;
      }
      continue;
    }
    if (value.starts_with('"') || value.starts_with('\'')) {
      const auto last = value.rfind(value.front());
      if (last > 0) value = value.substr(0, last + 1);
    } else {
      value = base::TrimSpace(value.substr(0, value.find('#')));
    }
    out.push_back({key, std::string(TOMLUnquote(value))});
  }
  return out;
}

}  // namespace quorvane::discover
