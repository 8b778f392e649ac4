#include "config/doc_internal.h"

#include <algorithm>
#include <optional>
#include <system_error>

#include "base/file.h"
#include "base/strings.h"
#include "config/keys_internal.h"

namespace quorvane::config {
namespace {

bool BlankOrTab(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimRightBlanks(std::string_view s) {
  while (!s.empty() && BlankOrTab(s.back())) s.remove_suffix(1);
  return s;
}

// Blank lines and comment lines belong to no key.
bool Neutral(std::string_view line) {
  auto t = base::TrimSpace(line);
  return t.empty() || t.front() == '#';
}

// The key of a mapping line (after its indentation) and where its value
// starts: a plain key, or one in double or single quotes without escapes.
// nullopt for anything else (a list item, a comment, a flow collection, a
// plain text that merely holds a colon).
struct KeyAt {
  std::string Key;
  std::size_t ValueStart = 0;
};
std::optional<KeyAt> KeyOf(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::size_t colon = 0;
  std::string key;
  if (text[0] == '"' || text[0] == '\'') {
    auto close = text.find(text[0], 1);
    if (close == std::string_view::npos) return std::nullopt;
    key = std::string(text.substr(1, close - 1));
    if (key.find('\\') != std::string::npos || key.find('\'') != std::string::npos) return std::nullopt;
    colon = close + 1;
    while (colon < text.size() && BlankOrTab(text[colon])) colon++;
    if (colon >= text.size() || text[colon] != ':') return std::nullopt;
  } else {
    if (std::string_view("-[]{}#&*!|>%@`,?").find(text[0]) != std::string_view::npos) return std::nullopt;
    colon = 0;
    while (true) {
      colon = text.find(':', colon);
      if (colon == std::string_view::npos) return std::nullopt;
      if (colon + 1 == text.size() || BlankOrTab(text[colon + 1])) break;
      colon++;
    }
    key = std::string(TrimRightBlanks(text.substr(0, colon)));
  }
  if (colon + 1 < text.size() && !BlankOrTab(text[colon + 1])) return std::nullopt;
  return KeyAt{.Key = std::move(key), .ValueStart = colon + 1};
}

}  // namespace

std::size_t indentOf(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && BlankOrTab(line[n])) n++;
  return n;
}

bool isKeyLine(std::string_view line, std::string_view key) {
  auto k = KeyOf(line.substr(indentOf(line)));
  return k && k->Key == key;
}

bool secretKey(std::string_view key) {
  // Secrets the program itself writes that no page shows.
  static constexpr std::string_view kSecrets[] = {"server.master_key", "auth.local_admin_password_hash",
                                                  "auth.local_admin_password"};
  for (auto s : kSecrets) {
    if (s == key) return true;
  }
  const KeyDesc* d = FindKey(key);
  return d != nullptr && d->Page && d->Page->Kind == "secret";
}

std::string inlineComment(std::string_view text) {
  bool in_double = false, in_single = false;
  for (std::size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (in_double) {
      if (c == '\\') {
        i++;
      } else if (c == '"') {
        in_double = false;
      }
      continue;
    }
    if (in_single) {
      if (c == '\'') in_single = false;
      continue;
    }
    if (c == '"') {
      in_double = true;
    } else if (c == '\'') {
      in_single = true;
    } else if (c == '#' && i >= 1 && BlankOrTab(text[i - 1])) {
      auto start = i;
      while (start > 0 && BlankOrTab(text[start - 1])) start--;
      return std::string(text.substr(start));
    }
  }
  return "";
}

std::string renderText(std::string_view text) { return base::Quote(text); }

std::string renderList(const std::vector<std::string>& items) {
  std::vector<std::string> quoted;
  for (const auto& item : items) quoted.push_back(renderText(item));
  return "[" + base::Join(quoted, ", ") + "]";
}

std::filesystem::path configPath(std::string_view path) {
  return path.empty() ? std::filesystem::path("config.yaml") : base::PathFromUTF8(path);
}

Result<configDoc> readConfigDoc(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::not_found) return configDoc{};
  QV_ASSIGN_OR_RETURN(auto text, base::ReadFile(path));
  return parseConfigDoc(text);
}

configDoc parseConfigDoc(std::string_view text) {
  configDoc doc;
  doc.original = std::string(text);
  doc.crlf = text.find("\r\n") != std::string::npos;
  if (text.empty()) return doc;
  // YAML breaks lines at CR LF, LF and a lone CR alike.
  std::size_t lone_cr = 0, lf = 0;
  std::string line;
  for (std::size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
        i++;
      } else {
        (c == '\r' ? lone_cr : lf)++;
      }
      doc.lines.push_back(std::move(line));
      line.clear();
      continue;
    }
    line += c;
  }
  doc.lines.push_back(std::move(line));
  doc.cr = !doc.crlf && lone_cr > lf;
  return doc;
}

std::string configDoc::text() const {
  std::string_view eol = crlf ? "\r\n" : cr ? "\r" : "\n";
  std::string out;
  for (std::size_t i = 0; i < lines.size(); i++) {
    if (i > 0) out += eol;
    out += lines[i];
  }
  return out;
}

Result<void> configDoc::write(const std::filesystem::path& path) const {
  auto refuse = [&](std::string why) {
    return Error("cannot change " + base::Join(editedKeys(), ", ") + " in " + base::Quote(base::UTF8Of(path)) +
                 " in place: " + why + "; the file was left as it was")
        .Tag(ErrNotEditable);
  };
  if (!problem.empty()) return refuse(problem);
  std::string fresh = text();
  if (auto checked = checkEdits(original, fresh, edits); !checked) return refuse(checked.error().Message());
  // A link to the config file stays a link; the file it names is replaced.
  std::filesystem::path target = path;
  std::error_code ec;
  if (std::filesystem::is_symlink(path, ec)) {
    auto resolved = std::filesystem::canonical(path, ec);
    if (!ec) target = resolved;
  }
  bool secret = std::any_of(edits.begin(), edits.end(), [](const docEdit& e) { return e.Secret; });
  if (secret) return base::WriteFileAtomic(target, fresh, base::FileMode::OwnerOnly);
  return base::ReplaceFileKeepingMode(target, fresh, base::FileMode::OwnerOnly);
}

std::vector<std::string> configDoc::editedKeys() const {
  std::vector<std::string> keys;
  for (const auto& e : edits) {
    std::string dotted = base::Join(e.Path, ".");
    if (std::find(keys.begin(), keys.end(), dotted) == keys.end()) keys.push_back(std::move(dotted));
  }
  if (keys.empty()) keys.emplace_back("nothing");
  return keys;
}

void configDoc::record(std::vector<std::string> path, std::string_view value) {
  bool secret = secretKey(base::Join(path, "."));
  edits.push_back({.Path = std::move(path), .Value = std::string(value), .Secret = secret});
}

void configDoc::refuse(std::string why) {
  if (problem.empty()) problem = std::move(why);
}

bool configDoc::flowDocument() {
  for (const auto& l : lines) {
    if (Neutral(l)) continue;
    auto t = base::TrimSpace(l);
    if (t == "---") continue;
    if (t.front() == '{' || t.front() == '[') {
      refuse("the file is written in flow style (JSON)");
      return true;
    }
    return false;
  }
  return false;
}

std::size_t configDoc::topIndent() const {
  for (const auto& l : lines) {
    if (Neutral(l) || base::TrimSpace(l) == "---") continue;
    return indentOf(l);
  }
  return 0;
}

int configDoc::sectionStart(std::string_view section) const {
  const auto top = topIndent();
  for (std::size_t i = 0; i < lines.size(); i++) {
    if (Neutral(lines[i]) || indentOf(lines[i]) != top) continue;
    auto k = KeyOf(std::string_view(lines[i]).substr(top));
    if (k && k->Key == section) return static_cast<int>(i);
  }
  return -1;
}

std::size_t configDoc::sectionEnd(std::size_t header) const {
  const auto top = indentOf(lines[header]);
  for (std::size_t i = header + 1; i < lines.size(); i++) {
    if (!Neutral(lines[i]) && indentOf(lines[i]) <= top) return i;
  }
  return lines.size();
}

std::size_t configDoc::childIndent(std::size_t header, std::size_t end) const {
  auto own = indentOf(lines[header]);
  for (std::size_t i = header + 1; i < end; i++) {
    if (Neutral(lines[i])) continue;
    if (indentOf(lines[i]) > own) return indentOf(lines[i]);
    break;
  }
  return own + indentUnit();
}

std::size_t configDoc::indentUnit() const {
  // How much deeper than the top level the file's first nested line is;
  // two blanks in a file that has none.
  const auto top = topIndent();
  for (std::size_t i = 0; i + 1 < lines.size(); i++) {
    if (Neutral(lines[i]) || indentOf(lines[i]) != top) continue;
    for (std::size_t j = i + 1; j < lines.size(); j++) {
      if (Neutral(lines[j])) continue;
      if (auto n = indentOf(lines[j]); n > top && lines[j][top] == ' ') return n - top;
      break;
    }
  }
  return 2;
}

std::optional<std::size_t> configDoc::findKey(std::size_t from, std::size_t end, std::size_t indent,
                                              std::string_view key) const {
  for (std::size_t i = from; i < end; i++) {
    if (indentOf(lines[i]) == indent && isKeyLine(lines[i], key)) return i;
  }
  return std::nullopt;
}

bool configDoc::blockHeader(std::size_t index, std::string_view what) {
  auto text = std::string_view(lines[index]).substr(indentOf(lines[index]));
  if (auto k = KeyOf(text)) {
    auto rest = text.substr(k->ValueStart);
    if (base::TrimSpace(rest.substr(0, rest.size() - inlineComment(rest).size())).empty()) return true;
  }
  refuse(std::string(what) + " is written on one line (flow style)");
  return false;
}

void configDoc::insert(std::size_t index, std::string line) {
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(std::min(index, lines.size())), std::move(line));
}

void configDoc::appendSection(std::string_view section, const std::vector<std::string>& body) {
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (!lines.empty() && !base::TrimSpace(lines.back()).empty()) lines.emplace_back();
  // At the depth of the file's other sections: a key in another column
  // would be no part of the document's mapping.
  const std::string top(topIndent(), ' ');
  lines.push_back(top + std::string(section) + ":");
  for (const auto& l : body) lines.push_back(top + l);
  lines.emplace_back();
}

std::optional<std::pair<std::size_t, std::size_t>> configDoc::flowEnd(std::size_t index, std::size_t column) const {
  int depth = 0;
  bool in_double = false, in_single = false;
  for (std::size_t li = index; li < lines.size(); li++) {
    std::string_view l = lines[li];
    for (std::size_t i = li == index ? column : 0; i < l.size(); i++) {
      char c = l[i];
      if (in_double) {
        if (c == '\\') {
          i++;
        } else if (c == '"') {
          in_double = false;
          if (depth == 0) return std::pair{li, i + 1};
        }
      } else if (in_single) {
        if (c == '\'' && i + 1 < l.size() && l[i + 1] == '\'') {
          i++;
        } else if (c == '\'') {
          in_single = false;
          if (depth == 0) return std::pair{li, i + 1};
        }
      } else if (c == '"') {
        in_double = true;
      } else if (c == '\'') {
        in_single = true;
      } else if (c == '[' || c == '{') {
        depth++;
      } else if (c == ']' || c == '}') {
        if (--depth <= 0) return std::pair{li, i + 1};
      } else if (c == '#' && (i == 0 || BlankOrTab(l[i - 1]))) {
        break;
      }
    }
  }
  return std::nullopt;
}

void configDoc::replaceEntry(std::size_t index, std::size_t bound, std::string_view entry) {
  const std::string old = lines[index];
  auto indent = indentOf(old);
  auto text = std::string_view(old).substr(indent);
  auto k = KeyOf(text);
  QV_CHECK(k.has_value(), "callers pass the index of a key line");
  auto value_at = indent + k->ValueStart;
  auto rest = std::string_view(old).substr(value_at);
  auto comment = inlineComment(rest);
  auto value = base::TrimSpace(rest.substr(0, rest.size() - comment.size()));

  bound = std::min(bound, lines.size());
  auto list_item = [&](std::string_view line) {
    return indentOf(line) >= indent && line.substr(indentOf(line)).starts_with("-");
  };
  std::size_t last = index;  // the old value's last line
  if (value.empty() || value.front() == '|' || value.front() == '>') {
    // The old value is written below the key: a block list, a nested
    // mapping or a block scalar. All of it goes, so the file stays valid
    // YAML; comments and blank lines after it stay.
    for (std::size_t j = index + 1; j < bound; j++) {
      if (Neutral(lines[j])) continue;
      if (indentOf(lines[j]) > indent || list_item(lines[j])) {
        last = j;
        continue;
      }
      break;
    }
  } else if (std::string_view("\"'[{").find(value.front()) != std::string_view::npos) {
    // A quoted text or a flow collection may go on over several lines.
    auto end = flowEnd(index, old.find_first_not_of(" \t", value_at));
    if (!end || end->first >= bound) {
      refuse("the old value of " + k->Key + " does not end where it should");
      return;
    }
    last = end->first;
    if (last != index) {
      // The comment after the value's closing quote or bracket stays.
      auto after = std::string_view(lines[last]).substr(end->second);
      comment = base::TrimSpace(after).starts_with("#") ? std::string(after) : std::string();
    }
  } else {
    // A plain text goes on over deeper lines up to a comment line or a key
    // at the same depth; list items a careless hand put after it go too.
    for (std::size_t j = index + 1; j < bound; j++) {
      if (base::TrimSpace(lines[j]).empty()) continue;
      if (Neutral(lines[j])) break;
      if (indentOf(lines[j]) > indent || list_item(lines[j])) {
        last = j;
        continue;
      }
      break;
    }
  }
  auto fresh = std::string_view(entry).substr(indentOf(entry));
  lines[index] = old.substr(0, indent) + std::string(fresh) + comment;
  lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(index + 1),
              lines.begin() + static_cast<std::ptrdiff_t>(last + 1));
}

void configDoc::setValue(std::string_view section, std::string_view key, std::string_view value) {
  setSectionValues(section, {{std::string(key), std::string(value)}});
}

void configDoc::setSectionValues(std::string_view section, const Pairs& pairs) {
  for (const auto& [key, value] : pairs) record({std::string(section), key}, value);
  if (flowDocument()) return;
  int h = sectionStart(section);
  if (h >= 0 && !blockHeader(static_cast<std::size_t>(h), section)) return;
  std::vector<std::string> fresh;
  if (h < 0) {
    // A new section at the file's own depth.
    std::string pad(indentUnit(), ' ');
    for (const auto& [key, value] : pairs) fresh.push_back(pad + key + ": " + value);
    appendSection(section, fresh);
    return;
  }
  auto header = static_cast<std::size_t>(h);
  std::size_t inserted = 0;
  for (const auto& [key, value] : pairs) {
    auto entry = key + ": " + value;
    auto end = sectionEnd(header);
    auto indent = childIndent(header, end);
    if (auto found = findKey(header + 1, end, indent, key)) {
      replaceEntry(*found, end, entry);
    } else {
      insert(header + 1 + inserted, std::string(indent, ' ') + entry);
      inserted++;
    }
  }
}

void configDoc::setNestedValue(std::string_view section, std::string_view sub, std::string_view key,
                               std::string_view value) {
  record({std::string(section), std::string(sub), std::string(key)}, value);
  if (flowDocument()) return;
  auto entry = std::string(key) + ": " + std::string(value);
  auto sub_header = std::string(sub) + ":";
  auto unit = indentUnit();
  int h = sectionStart(section);
  if (h < 0) {
    appendSection(section, {std::string(unit, ' ') + sub_header, std::string(2 * unit, ' ') + entry});
    return;
  }
  auto header = static_cast<std::size_t>(h);
  if (!blockHeader(header, section)) return;
  auto end = sectionEnd(header);
  auto section_indent = childIndent(header, end);
  auto sub_at = findKey(header + 1, end, section_indent, sub);
  if (!sub_at) {
    // After the section's last key, ahead of trailing blank lines and comments.
    auto at = end;
    while (at > header + 1 && Neutral(lines[at - 1])) at--;
    insert(at, std::string(section_indent, ' ') + sub_header);
    insert(at + 1, std::string(section_indent + unit, ' ') + entry);
    return;
  }
  if (!blockHeader(*sub_at, std::string(section) + "." + std::string(sub))) return;
  auto sub_indent = indentOf(lines[*sub_at]);
  auto sub_end = end;
  for (std::size_t i = *sub_at + 1; i < end; i++) {
    if (!Neutral(lines[i]) && indentOf(lines[i]) <= sub_indent) {
      sub_end = i;
      break;
    }
  }
  auto child_indent = childIndent(*sub_at, sub_end);
  if (auto found = findKey(*sub_at + 1, sub_end, child_indent, key)) {
    replaceEntry(*found, sub_end, entry);
    return;
  }
  insert(*sub_at + 1, std::string(child_indent, ' ') + entry);
}

namespace {

template <class Edit>
Result<void> EditFile(std::string_view path, Edit edit) {
  auto p = configPath(path);
  base::MutexLock hold(configFileMutex());
  QV_ASSIGN_OR_RETURN(auto doc, readConfigDoc(p));
  edit(doc);
  return doc.write(p);
}

// YAML holds Unicode text only: renderText would write an invalid byte as an
// escape that reads back as another character.
Result<void> checkUTF8(std::string_view section, std::string_view key, const std::vector<std::string>& texts) {
  for (const auto& t : texts) {
    if (!base::ValidUTF8(t)) {
      return Error(std::string(section) + "." + std::string(key) + ": the value is no valid UTF-8 text");
    }
  }
  return Ok();
}

Pairs Rendered(const Pairs& pairs) {
  Pairs out;
  for (const auto& [k, v] : pairs) out.emplace_back(k, renderText(v));
  return out;
}

}  // namespace

base::Mutex& configFileMutex() {
  static base::Mutex mu;
  return mu;
}

Result<void> writeConfigValue(std::string_view path, std::string_view section, std::string_view key,
                              std::string_view value) {
  return EditFile(path, [&](configDoc& d) { d.setValue(section, key, value); });
}

Result<void> writeConfigEntry(std::string_view path, std::string_view section, std::string_view key,
                              std::string_view text) {
  QV_RETURN_IF_ERROR(checkUTF8(section, key, {std::string(text)}));
  return writeConfigValue(path, section, key, renderText(text));
}

Result<void> writeConfigList(std::string_view path, std::string_view section, std::string_view key,
                             const std::vector<std::string>& list) {
  QV_RETURN_IF_ERROR(checkUTF8(section, key, list));
  return writeConfigValue(path, section, key, renderList(list));
}

Result<void> writeSectionValues(std::string_view path, std::string_view section, const Pairs& pairs) {
  return EditFile(path, [&](configDoc& d) { d.setSectionValues(section, pairs); });
}

Result<void> writeSectionEntries(std::string_view path, std::string_view section, const Pairs& pairs) {
  for (const auto& [key, text] : pairs) QV_RETURN_IF_ERROR(checkUTF8(section, key, {text}));
  return writeSectionValues(path, section, Rendered(pairs));
}

Result<void> writeNestedValue(std::string_view path, std::string_view section, std::string_view sub,
                              std::string_view key, std::string_view value) {
  return EditFile(path, [&](configDoc& d) { d.setNestedValue(section, sub, key, value); });
}

}  // namespace quorvane::config
