#pragma once

// The line editor behind every config writer. Included by the .cpp files
// and tests of package config only.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"

namespace quorvane::config {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Refusal of an edit the line editor cannot make in place (flow style,
// JSON, a layout it does not follow): nothing was written.
inline constexpr Sentinel ErrNotEditable{"config: not editable in place"};

// One key an edit set: its path of section names and key, its new value as
// YAML text, and whether that value is a secret.
struct docEdit {
  std::vector<std::string> Path;
  std::string Value;
  bool Secret = false;
};

// A config file as lines without their line ends. A file that ends with a
// line end has an empty last line, so joining restores it.
struct configDoc {
  std::vector<std::string> lines;
  bool crlf = false;  // the file used CR LF (anywhere): it is written with CR LF throughout
  bool cr = false;    // without CR LF, mostly lone CRs: written with CR
  std::string original;          // the file's text as read; empty for a new file
  std::vector<docEdit> edits;    // what the setters below set, in order
  std::string problem;           // the first edit that could not be made in place

  // The lines joined with the file's line end.
  std::string text() const;

  // Joins the lines and replaces the file: written to a temporary file in
  // the same folder and renamed over it, so a crash leaves the old or the new
  // file and never a part; an existing file keeps its mode, a new one is 0600,
  // and a file a secret was written into ends 0600 whatever it was. Before
  // that the new text is read back as YAML: it must hold every edit's value
  // and every other key as the old text did. Otherwise, or when an edit could
  // not be made (problem), nothing is written and the error (ErrNotEditable)
  // names the keys and the reason.
  Result<void> write(const std::filesystem::path& path) const;

  // The index of the section's header line (a key at the top level's
  // indentation, plain or quoted), or -1.
  int sectionStart(std::string_view section) const;
  // The first line after the header, other than a blank or comment line,
  // that is indented no deeper than the header; the number of lines when
  // there is none.
  std::size_t sectionEnd(std::size_t header) const;
  // Puts line before index (at the end when index is the number of lines).
  void insert(std::size_t index, std::string line);
  // Appends "section:", body and a final line end, after one blank line,
  // all indented as the top level is.
  void appendSection(std::string_view section, const std::vector<std::string>& body);
  // Replaces the key line at index with entry, keeping its indentation and
  // inline comment, and drops the old value's continuation lines before
  // bound: the items of a block list, for a key written without a value or
  // with a block scalar every deeper-indented line of that value, the further
  // lines of a quoted text or flow collection, and the deeper lines a plain
  // text goes on over.
  void replaceEntry(std::size_t index, std::size_t bound, std::string_view entry);

  // The edits of the writers below, on the document alone. A key is looked
  // for only among its section's (or subsection's) own keys; a new one takes
  // their indentation, a new section the file's.
  void setValue(std::string_view section, std::string_view key, std::string_view value);
  void setSectionValues(std::string_view section, const Pairs& pairs);
  void setNestedValue(std::string_view section, std::string_view sub, std::string_view key, std::string_view value);

 private:
  void record(std::vector<std::string> path, std::string_view value);
  void refuse(std::string why);
  std::vector<std::string> editedKeys() const;
  // Whether the file is one flow collection (JSON); records the problem.
  bool flowDocument();
  // Whether the key line at index has its value below it; records the problem if not.
  bool blockHeader(std::size_t index, std::string_view what);
  // The indentation of the keys below the header line up to end, or the
  // header's plus the file's unit when there are none.
  std::size_t childIndent(std::size_t header, std::size_t end) const;
  std::size_t indentUnit() const;
  // The indentation of the file's top-level keys: that of its first line
  // that is no blank line, comment or document start; zero for none.
  std::size_t topIndent() const;
  // The key line with exactly this indentation in [from, end).
  std::optional<std::size_t> findKey(std::size_t from, std::size_t end, std::size_t indent, std::string_view key) const;
  // Where the quoted text or flow collection starting at the line and column
  // ends: its line and the column after its closing character.
  std::optional<std::pair<std::size_t, std::size_t>> flowEnd(std::size_t index, std::size_t column) const;
};

// Whether the dotted key holds a secret (the master key, tokens, passwords
// and their hashes).
bool secretKey(std::string_view key);

// Reads before and after as YAML and checks that after holds every edit's
// value and every other key as before did. A before that is no YAML (the
// program would not start with it) is not judged: the line edit leaves its
// other lines as they were.
Result<void> checkEdits(std::string_view before, std::string_view after, const std::vector<docEdit>& edits);

// The document of the file at path; an empty one when the file does not exist.
Result<configDoc> readConfigDoc(const std::filesystem::path& path);
// The document of a file's text as read.
configDoc parseConfigDoc(std::string_view text);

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

// Held around every read-modify-replace of a configuration file, so each
// change is applied to the file as the last writer left it: the console, the
// web layer and start-up write the same file from their own threads.
base::Mutex& configFileMutex();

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
