#include "config/doc_internal.h"

#include <optional>
#include <system_error>

#include "base/file.h"
#include "base/strings.h"

namespace quorvane::config {
namespace {

bool BlankOrTab(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimRightBlanks(std::string_view s) {
  while (!s.empty() && BlankOrTab(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view CutComment(std::string_view s) { return s.substr(0, s.find('#')); }

// Blank lines and comment lines belong to no key.
bool Neutral(std::string_view line) {
  auto t = base::TrimSpace(line);
  return t.empty() || t.front() == '#';
}

// The value text of a key line without indentation: after the first ":",
// without inline comment, trimmed.
std::string_view ValueOf(std::string_view text, std::string_view comment) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return "";
  auto value = text.substr(colon + 1);
  value.remove_suffix(std::min(comment.size(), value.size()));
  return base::TrimSpace(value);
}

}  // namespace

std::size_t indentOf(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && BlankOrTab(line[n])) n++;
  return n;
}

bool isKeyLine(std::string_view line, std::string_view key) {
  auto text = line.substr(indentOf(line));
  return text.size() > key.size() && text.starts_with(key) && text[key.size()] == ':';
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
  return path.empty() ? std::filesystem::path("config.yaml") : std::filesystem::path(path);
}

Result<configDoc> readConfigDoc(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::not_found) return configDoc{};
  QV_ASSIGN_OR_RETURN(auto text, base::ReadFile(path));
  configDoc doc;
  doc.crlf = text.find("\r\n") != std::string::npos;
  std::string lf;
  lf.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); i++) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    lf += text[i];
  }
  if (lf.empty()) return doc;
  for (auto line : base::Split(lf, "\n")) doc.lines.emplace_back(line);
  return doc;
}

Result<void> configDoc::write(const std::filesystem::path& path) const {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); i++) {
    if (i > 0) text += crlf ? "\r\n" : "\n";
    text += lines[i];
  }
  // A link to the config file stays a link; the file it names is replaced.
  std::filesystem::path target = path;
  std::error_code ec;
  if (std::filesystem::is_symlink(path, ec)) {
    auto resolved = std::filesystem::canonical(path, ec);
    if (!ec) target = resolved;
  }
  return base::ReplaceFileKeepingMode(target, text, base::FileMode::OwnerOnly);
}

int configDoc::sectionStart(std::string_view section) const {
  for (std::size_t i = 0; i < lines.size(); i++) {
    auto head = TrimRightBlanks(CutComment(lines[i]));
    if (head.size() == section.size() + 1 && head.starts_with(section) && head.back() == ':') {
      return static_cast<int>(i);
    }
  }
  return -1;
}

std::size_t configDoc::sectionEnd(std::size_t header) const {
  for (std::size_t i = header + 1; i < lines.size(); i++) {
    const auto& l = lines[i];
    if (!l.empty() && !BlankOrTab(l[0]) && l[0] != '#') return i;
  }
  return lines.size();
}

void configDoc::insert(std::size_t index, std::string line) {
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(std::min(index, lines.size())), std::move(line));
}

void configDoc::appendSection(std::string_view section, const std::vector<std::string>& body) {
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (!lines.empty() && !base::TrimSpace(lines.back()).empty()) lines.emplace_back();
  lines.push_back(std::string(section) + ":");
  lines.insert(lines.end(), body.begin(), body.end());
  lines.emplace_back();
}

void configDoc::replaceEntry(std::size_t index, std::size_t bound, std::string_view entry) {
  const std::string old = lines[index];
  auto indent = indentOf(old);
  auto text = std::string_view(old).substr(indent);
  auto comment = inlineComment(text);
  auto value = ValueOf(text, comment);
  auto fresh = std::string_view(entry).substr(indentOf(entry));
  lines[index] = old.substr(0, indent) + std::string(fresh) + comment;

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
  } else {
    for (std::size_t j = index + 1; j < bound && list_item(lines[j]); j++) last = j;
  }
  lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(index + 1),
              lines.begin() + static_cast<std::ptrdiff_t>(last + 1));
}

void configDoc::setValue(std::string_view section, std::string_view key, std::string_view value) {
  auto entry = std::string(key) + ": " + std::string(value);
  for (std::size_t i = 0; i < lines.size(); i++) {
    if (isKeyLine(lines[i], key)) {
      replaceEntry(i, lines.size(), entry);
      return;
    }
  }
  int header = sectionStart(section);
  if (header >= 0) {
    insert(static_cast<std::size_t>(header) + 1, "  " + entry);
  } else {
    appendSection(section, {"  " + entry});
  }
}

void configDoc::setSectionValues(std::string_view section, const Pairs& pairs) {
  int h = sectionStart(section);
  if (h < 0) {
    appendSection(section, {});
    h = sectionStart(section);
  }
  auto header = static_cast<std::size_t>(h);
  std::size_t inserted = 0;
  for (const auto& [key, value] : pairs) {
    auto entry = key + ": " + value;
    auto end = sectionEnd(header);
    std::optional<std::size_t> found;
    for (std::size_t i = header + 1; i < end; i++) {
      if (isKeyLine(lines[i], key)) {
        found = i;
        break;
      }
    }
    if (found) {
      replaceEntry(*found, end, entry);
    } else {
      insert(header + 1 + inserted, "  " + entry);
      inserted++;
    }
  }
}

void configDoc::setNestedValue(std::string_view section, std::string_view sub, std::string_view key,
                               std::string_view value) {
  auto entry = std::string(key) + ": " + std::string(value);
  auto sub_header = std::string(sub) + ":";
  int h = sectionStart(section);
  if (h < 0) {
    appendSection(section, {"  " + sub_header, "    " + entry});
    return;
  }
  auto header = static_cast<std::size_t>(h);
  auto end = sectionEnd(header);
  std::optional<std::size_t> sub_at;
  for (std::size_t i = header + 1; i < end; i++) {
    if (indentOf(lines[i]) >= 1 && base::TrimSpace(CutComment(lines[i])) == sub_header) {
      sub_at = i;
      break;
    }
  }
  if (!sub_at) {
    // After the section's last key, ahead of trailing blank lines and comments.
    auto at = end;
    while (at > header + 1 && Neutral(lines[at - 1])) at--;
    insert(at, "  " + sub_header);
    insert(at + 1, "    " + entry);
    return;
  }
  auto sub_indent = indentOf(lines[*sub_at]);
  auto sub_end = end;
  for (std::size_t i = *sub_at + 1; i < end; i++) {
    if (!Neutral(lines[i]) && indentOf(lines[i]) <= sub_indent) {
      sub_end = i;
      break;
    }
  }
  auto child_indent = sub_indent + 2;
  for (std::size_t i = *sub_at + 1; i < sub_end; i++) {
    if (!Neutral(lines[i])) {
      child_indent = indentOf(lines[i]);
      break;
    }
  }
  for (std::size_t i = *sub_at + 1; i < sub_end; i++) {
    if (indentOf(lines[i]) == child_indent && isKeyLine(lines[i], key)) {
      replaceEntry(i, sub_end, entry);
      return;
    }
  }
  insert(*sub_at + 1, std::string(child_indent, ' ') + entry);
}

namespace {

template <class Edit>
Result<void> EditFile(std::string_view path, Edit edit) {
  auto p = configPath(path);
  QV_ASSIGN_OR_RETURN(auto doc, readConfigDoc(p));
  edit(doc);
  return doc.write(p);
}

Pairs Rendered(const Pairs& pairs) {
  Pairs out;
  for (const auto& [k, v] : pairs) out.emplace_back(k, renderText(v));
  return out;
}

}  // namespace

Result<void> writeConfigValue(std::string_view path, std::string_view section, std::string_view key,
                              std::string_view value) {
  return EditFile(path, [&](configDoc& d) { d.setValue(section, key, value); });
}

Result<void> writeConfigEntry(std::string_view path, std::string_view section, std::string_view key,
                              std::string_view text) {
  return writeConfigValue(path, section, key, renderText(text));
}

Result<void> writeConfigList(std::string_view path, std::string_view section, std::string_view key,
                             const std::vector<std::string>& list) {
  return writeConfigValue(path, section, key, renderList(list));
}

Result<void> writeSectionValues(std::string_view path, std::string_view section, const Pairs& pairs) {
  return EditFile(path, [&](configDoc& d) { d.setSectionValues(section, pairs); });
}

Result<void> writeSectionEntries(std::string_view path, std::string_view section, const Pairs& pairs) {
  return writeSectionValues(path, section, Rendered(pairs));
}

Result<void> writeNestedValue(std::string_view path, std::string_view section, std::string_view sub,
                              std::string_view key, std::string_view value) {
  return EditFile(path, [&](configDoc& d) { d.setNestedValue(section, sub, key, value); });
}

}  // namespace quorvane::config
