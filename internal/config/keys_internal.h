#pragma once

// The one table of configuration keys and what is built on it. Included by
// the .cpp files and tests of package config only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/config.h"

namespace quorvane::config {

// The kinds of values; the order matches the alternatives of Value and FieldRef.
enum class Kind { Bool, Int, List, String };

using Value = std::variant<bool, std::int64_t, std::vector<std::string>, std::string>;
using FieldRef = std::variant<bool*, std::int64_t*, std::vector<std::string>*, std::string*>;

// Where a key appears on the configuration page.
struct PagePlace {
  std::string_view Group;   // SettingGroup ID
  int Order = 0;            // position within the group
  std::string_view Kind;    // "listen", "text", "int", "list", "secret", "bool", "select"
  std::vector<std::string> Options;  // for "select"
};

// One configuration key.
struct KeyDesc {
  std::string_view Key;           // dotted YAML path
  FieldRef (*Ref)(Config&);       // the field it is stored in
  Value Default;                  // its built-in default; its kind is the key's kind
  bool Overridable = true;        // the environment may set it
  std::string_view FormerEnv;     // former short variable name, if any
  std::optional<PagePlace> Page;  // shown on the configuration page

  Kind ValueKind() const { return static_cast<Kind>(Default.index()); }
  // "QUORVANE_" + the key in upper case with "." as "_".
  std::string Env() const;
};

// Every key of the model, in the record's order. Built once; read-only.
const std::vector<KeyDesc>& Keys();
// The key's descriptor, or nullptr.
const KeyDesc* FindKey(std::string_view key);

// The value of desc's field in cfg (a copy).
Value Get(const KeyDesc& desc, const Config& cfg);
// Stores v (of desc's kind) into desc's field of cfg.
void Put(const KeyDesc& desc, Config& cfg, Value v);

// One overridable key bound to one configuration.
struct setting {
  const KeyDesc* Desc;
  std::string Key;
  std::string Env;
  FieldRef Field;
  // Parses value by the field's kind and stores it. Errors name Env:
  // "QUORVANE_X: want true or false", "QUORVANE_X: want a whole number".
  Result<void> set(std::string_view value) const;
};
std::vector<setting> settings(Config& cfg);

// Cuts text at blanks, tabs, line ends and commas, keeping non-empty pieces.
std::vector<std::string> splitList(std::string_view text);

// Applies env to cfg after the file was read; returns the warnings in order.
std::vector<std::string> applyEnvOverrides(Config& cfg, const Environment& env);

// Load with the file's text already read (none: no file); path only names
// the file in errors.
Result<Config> loadText(std::string_view path, const std::optional<std::string>& text, const Environment& env);

// The first failed check of cfg, in the order of the model's rules.
Result<void> validate(const Config& cfg);

// Whether the YAML text parses and sets server.http_addr to a non-empty value.
bool httpAddrInFile(std::string_view yaml);

// The text at the dotted key of a YAML document; empty text when absent.
// Parse failures and a value that is no text fail.
Result<std::string> textInFile(std::string_view yaml, std::string_view key);

// Whether the DSN names a plain file.
bool isFileDSN(std::string_view dsn);

// Reads YAML text into cfg: keys present replace what cfg holds, absent
// and unknown keys change nothing. Wrong value types fail naming the key.
Result<void> DecodeYAML(std::string_view yaml, Config& cfg);

// A value as plain text: true/false, decimal, list items joined by
// list_separator, texts as they are.
std::string ValueText(const Value& v, std::string_view list_separator);

// The default as text, the way the key reference shows it.
std::string DefaultText(const KeyDesc& desc);

}  // namespace quorvane::config
