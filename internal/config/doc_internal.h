#pragma once

// The line editor behind every config writer. Included by the .cpp files
// and tests of package config only.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace quorvane::config {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A config file as lines without their line ends. A file that ends with a
// line end has an empty last line, so joining restores it.
struct configDoc {
  std::vector<std::string> lines;
  bool crlf = false;  // the file used CR LF (anywhere): it is written with CR LF throughout

  // Joins the lines and replaces the file: written to a temporary file in
  // the same folder and renamed over it, so a crash leaves the old or the new
  // file and never a part; an existing file keeps its mode, a new one is 0600.
  Result<void> write(const std::filesystem::path& path) const;

  // The index of the section's header line ("server:" in the first column,
  // an inline comment allowed), or -1.
  int sectionStart(std::string_view section) const;
  // The first line after the header that starts in the first column with
  // anything but "#"; the number of lines when there is none.
  std::size_t sectionEnd(std::size_t header) const;
  // Puts line before index (at the end when index is the number of lines).
  void insert(std::size_t index, std::string line);
  // Appends "section:", body and a final line end, after one blank line.
  void appendSection(std::string_view section, const std::vector<std::string>& body);
  // Replaces the key line at index with entry, keeping its indentation and
  // inline comment, and drops the old value's continuation lines before
  // bound: the items of a block list, and for a key written without a value
  // or with a block scalar, every deeper-indented line of that value.
  void replaceEntry(std::size_t index, std::size_t bound, std::string_view entry);

  // The edits of the writers below, on the document alone.
  void setValue(std::string_view section, std::string_view key, std::string_view value);
  void setSectionValues(std::string_view section, const Pairs& pairs);
  void setNestedValue(std::string_view section, std::string_view sub, std::string_view key, std::string_view value);
};

// The document of the file at path; an empty one when the file does not exist.
Result<configDoc> readConfigDoc(const std::filesystem::path& path);

// Whether line, after its leading blanks and tabs, starts with key and ":".
bool isKeyLine(std::string_view line, std::string_view key);
// The inline comment of a line without its indentation, with the blanks and
// tabs before "#"; empty text when there is none. Quotes are respected.
std::string inlineComment(std::string_view text);
// The number of leading blanks and tabs.
std::size_t indentOf(std::string_view line);

// A text value in YAML's double-quoted form with backslash escapes.
std::string renderText(std::string_view text);
// A flow list of double-quoted texts: ["a", "b"]; [] when empty.
std::string renderList(const std::vector<std::string>& items);

// The file the writers use: path, or config.yaml when it is empty.
std::filesystem::path configPath(std::string_view path);

// Read-modify-write of one file; values are YAML text as given (the Entry
// and List forms render texts and lists first).
Result<void> writeConfigValue(std::string_view path, std::string_view section, std::string_view key,
                              std::string_view value);
Result<void> writeConfigEntry(std::string_view path, std::string_view section, std::string_view key,
                              std::string_view text);
Result<void> writeConfigList(std::string_view path, std::string_view section, std::string_view key,
                             const std::vector<std::string>& list);
Result<void> writeSectionValues(std::string_view path, std::string_view section, const Pairs& pairs);
Result<void> writeSectionEntries(std::string_view path, std::string_view section, const Pairs& pairs);
Result<void> writeNestedValue(std::string_view path, std::string_view section, std::string_view sub,
                              std::string_view key, std::string_view value);

}  // namespace quorvane::config
