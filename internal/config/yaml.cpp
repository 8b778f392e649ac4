#include "config/keys_internal.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <yaml-cpp/yaml.h>

#include "base/strings.h"
#include "config/doc_internal.h"

namespace quorvane::config {
namespace {

// Thrown inside DecodeYAML only and turned into an Error there.
struct YAMLTypeError {
  std::string Text;
};

std::string LineOf(const YAML::Node& n) { return "line " + std::to_string(n.Mark().line + 1) + ": "; }

[[noreturn]] void WrongType(const YAML::Node& n, std::string_view key, std::string_view want) {
  std::string got = n.IsSequence() ? "a list" : n.IsMap() ? "a mapping" : base::Quote(n.Scalar());
  throw YAMLTypeError{LineOf(n) + std::string(key) + ": want " + std::string(want) + ", not " + got};
}

// A quoted scalar is always text; only plain ones are numbers or booleans.
bool Plain(const YAML::Node& n) { return n.Tag() == "?"; }

bool ReadBool(const YAML::Node& n, std::string_view key) {
  static constexpr std::string_view kTrue[] = {"true", "True", "TRUE", "y", "Y", "yes", "Yes", "YES", "on", "On", "ON"};
  static constexpr std::string_view kFalse[] = {"false", "False", "FALSE", "n", "N", "no", "No", "NO", "off", "Off", "OFF"};
  if (n.IsScalar()) {
    const auto& s = n.Scalar();
    for (auto t : kTrue) {
      if (s == t) return true;
    }
    for (auto f : kFalse) {
      if (s == f) return false;
    }
  }
  WrongType(n, key, "true or false");
}

std::int64_t ReadInt(const YAML::Node& n, std::string_view key) {
  if (n.IsScalar() && Plain(n)) {
    std::string s;
    for (char c : n.Scalar()) {
      if (c != '_') s += c;
    }
    bool neg = !s.empty() && s[0] == '-';
    std::string_view body = s;
    if (!body.empty() && (body[0] == '-' || body[0] == '+')) body.remove_prefix(1);
    int base = 10;
    if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
      base = body[1] == 'x' ? 16 : body[1] == 'o' ? 8 : 2;
      body.remove_prefix(2);
    }
    if (!body.empty()) {
      std::uint64_t v = 0;
      bool ok = true;
      for (char c : body) {
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 99;
        if (d >= base || v > (UINT64_MAX - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) {
          ok = false;
          break;
        }
        v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
      }
      constexpr auto kMax = static_cast<std::uint64_t>(INT64_MAX);
      if (ok && v <= kMax) return neg ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v);
      if (ok && neg && v == kMax + 1) return INT64_MIN;
    }
  }
  WrongType(n, key, "a whole number");
}

std::string ReadText(const YAML::Node& n, std::string_view key) {
  if (!n.IsScalar()) WrongType(n, key, "a text");
  return n.Scalar();
}

std::vector<std::string> ReadList(const YAML::Node& n, std::string_view key) {
  if (!n.IsSequence()) WrongType(n, key, "a list");
  std::vector<std::string> out;
  for (const auto& item : n) {
    if (item.IsNull()) {
      out.emplace_back();
    } else {
      out.push_back(ReadText(item, key));
    }
  }
  return out;
}

// The node at the dotted key, or nullopt when a part is absent or null. A
// part that is there but no mapping is a type error.
std::optional<YAML::Node> Find(const YAML::Node& root, std::string_view key) {
  YAML::Node node = root;
  std::string path;
  for (auto part : base::Split(key, ".")) {
    if (!node.IsDefined() || node.IsNull()) return std::nullopt;
    if (!node.IsMap()) WrongType(node, path.empty() ? "the file" : path, "a mapping of keys");
    path += path.empty() ? std::string(part) : "." + std::string(part);
    // Through a const node, so a missing key is not added; reset rebinds
    // instead of assigning into the tree.
    const YAML::Node& parent = node;
    YAML::Node child = parent[std::string(part)];
    if (!child.IsDefined()) return std::nullopt;  // a missing key: reset refuses such a node
    node.reset(child);
  }
  return node;
}

// YAML breaks lines at a lone CR too, which the parser does not know: it
// reads CR LF and LF only.
std::string LoneCRAsLF(std::string_view yaml) {
  std::string out(yaml);
  for (std::size_t i = 0; i < out.size(); i++) {
    if (out[i] == '\r' && (i + 1 == out.size() || out[i + 1] != '\n')) out[i] = '\n';
  }
  return out;
}

// The top of a parsed document, or an error naming the parser's complaint.
Result<YAML::Node> ParseDocument(std::string_view yaml) {
  try {
    return YAML::Load(LoneCRAsLF(yaml));
  } catch (const YAML::Exception& e) {
    return Error(e.what());
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

// A node's value in one comparable text: kinds, tags and texts with their
// lengths, so no two different values give the same text.
std::string Canonical(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Undefined: return "!";
    case YAML::NodeType::Null: return "~";
    case YAML::NodeType::Scalar:
      return "s" + std::to_string(n.Tag().size()) + ":" + n.Tag() + std::to_string(n.Scalar().size()) + ":" +
             n.Scalar();
    case YAML::NodeType::Sequence: {
      std::string out = "[";
      for (const auto& item : n) out += Canonical(item) + ",";
      return out + "]";
    }
    case YAML::NodeType::Map: {
      std::string out = "{";
      for (const auto& kv : n) out += Canonical(kv.first) + ":" + Canonical(kv.second) + ",";
      return out + "}";
    }
  }
  return "?";
}

// For humans: the value as the file would give it.
std::string Shown(const YAML::Node& n) {
  if (!n.IsDefined()) return "nothing";
  if (n.IsNull()) return "no value";
  if (n.IsScalar()) return base::Quote(n.Scalar());
  return n.IsSequence() ? "a list" : "a mapping";
}

constexpr char kPathSep = '\x1f';

// Every leaf of the mapping under its path of keys joined by kPathSep; of
// keys given twice the first counts, as for the reader.
void Leaves(const YAML::Node& map, const std::string& prefix, std::map<std::string, std::string>& out) {
  std::set<std::string> seen;
  for (const auto& kv : map) {
    std::string key = kv.first.IsScalar() ? kv.first.Scalar() : Canonical(kv.first);
    if (!seen.insert(key).second) continue;
    std::string path = prefix.empty() ? key : prefix + kPathSep + key;
    if (kv.second.IsMap() && kv.second.size() > 0) {
      Leaves(kv.second, path, out);
    } else {
      out.emplace(path, Canonical(kv.second));
    }
  }
}

std::string Dotted(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), kPathSep, '.');
  return out;
}

}  // namespace

Result<void> checkEdits(std::string_view before, std::string_view after, const std::vector<docEdit>& edits) {
  auto old_root = ParseDocument(before);
  if (!old_root) return Ok();
  auto new_root = ParseDocument(after);
  if (!new_root) return Error("the result would be no valid YAML (" + new_root.error().Message() + ")");
  if (!(new_root->IsMap() || (new_root->IsNull() && edits.empty()))) {
    return Error("the file holds no mapping of sections");
  }
  std::vector<std::string> edited;
  for (const auto& e : edits) {
    YAML::Node node = *new_root;
    std::string path;
    bool found = true;
    for (const auto& part : e.Path) {
      path += path.empty() ? part : kPathSep + part;
      const YAML::Node& parent = node;
      YAML::Node child = found && node.IsMap() ? parent[part] : YAML::Node();
      found = found && node.IsMap() && child.IsDefined();
      if (found) node.reset(child);
    }
    edited.push_back(path);
    auto want = ParseDocument(e.Value);
    if (!want || !found || Canonical(node) != Canonical(*want)) {
      return Error(Dotted(path) + " would read " + (found ? Shown(node) : std::string("nothing")) +
                   " instead of the saved value");
    }
  }
  auto touched = [&](const std::string& path) {
    for (const auto& e : edited) {
      if (path == e || path.starts_with(e + kPathSep)) return true;
    }
    return false;
  };
  auto opened = [&](const std::string& path) {  // a section without keys that an edit filled
    for (const auto& e : edited) {
      if (e.starts_with(path + kPathSep)) return true;
    }
    return false;
  };
  std::map<std::string, std::string> was, is;
  if (old_root->IsMap()) Leaves(*old_root, "", was);
  Leaves(*new_root, "", is);
  for (const auto& [path, value] : was) {
    if (touched(path)) continue;
    auto it = is.find(path);
    if (it == is.end() && opened(path) && (value == "~" || value == "{}")) continue;
    if (it == is.end() || it->second != value) return Error(Dotted(path) + " would change");
  }
  for (const auto& [path, value] : is) {
    if (!touched(path) && !was.contains(path)) return Error(Dotted(path) + " would be added");
  }
  return Ok();
}

Result<void> DecodeYAML(std::string_view yaml, Config& cfg) {
  QV_ASSIGN_OR_RETURN(YAML::Node root, ParseDocument(yaml));
  if (!root.IsDefined() || root.IsNull()) return Ok();
  Config next = cfg;
  try {
    if (!root.IsMap()) WrongType(root, "the file", "a mapping of sections");
    for (const auto& d : Keys()) {
      auto found = Find(root, d.Key);
      if (!found) continue;
      const YAML::Node& n = *found;
      switch (d.ValueKind()) {
        case Kind::Bool:
          if (!n.IsNull()) Put(d, next, ReadBool(n, d.Key));
          break;
        case Kind::Int:
          if (!n.IsNull()) Put(d, next, ReadInt(n, d.Key));
          break;
        case Kind::List:
          // Written without a value, a list is emptied.
          Put(d, next, n.IsNull() ? std::vector<std::string>{} : ReadList(n, d.Key));
          break;
        case Kind::String:
          if (!n.IsNull()) Put(d, next, ReadText(n, d.Key));
          break;
      }
    }
  } catch (const YAMLTypeError& e) {
    return Error(e.Text);
  } catch (const YAML::Exception& e) {
    return Error(e.what());
  }
  cfg = std::move(next);
  return Ok();
}

Result<std::string> textInFile(std::string_view yaml, std::string_view key) {
  QV_ASSIGN_OR_RETURN(YAML::Node root, ParseDocument(yaml));
  try {
    auto n = Find(root, key);
    if (!n || n->IsNull()) return std::string();
    return ReadText(*n, key);
  } catch (const YAMLTypeError& e) {
    return Error(e.Text);
  } catch (const YAML::Exception& e) {
    return Error(e.what());
  }
}

bool httpAddrInFile(std::string_view yaml) {
  auto addr = textInFile(yaml, "server.http_addr");
  return addr && !addr->empty();
}

}  // namespace quorvane::config
