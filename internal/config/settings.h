#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/secret.h"
#include "config/config.h"

// The model of the configuration page and the directory page: which keys
// they show, how, and how a submitted form is checked and written back.
namespace quorvane::config {

// One field: a dotted key, its kind ("listen", "text", "int", "list",
// "secret", "bool" or "select") and, for "select", its options. Labels are
// the catalogue entries "cfg.f." + key (help "cfg.h.", placeholder "cfg.p.",
// option "cfg.o." + key + "." + option).
struct SettingField {
  std::string Key;
  std::string Kind;
  std::vector<std::string> Options;
};

// A group of fields; title and intro are "cfg.g." and "cfg.i." + ID. The
// group "ldap" has neither: the directory page shows it.
struct SettingGroup {
  std::string ID;
  std::vector<SettingField> Fields;
};

// The groups in page order. Built once; read-only and safe from any thread.
const std::vector<SettingGroup>& SettingGroups();

// What the page shows of a config file.
struct SettingsView {
  std::string Path;                          // the file's absolute path
  std::map<std::string, std::string> Values; // shown value of each non-secret field
  std::map<std::string, bool> SecretSet;     // whether each secret field has a value
  std::map<std::string, std::string> Env;    // the variable that sets a field, for locked fields
  bool MasterKeySet = false;
};

// Loads the file as the start-up does (env overrides included) and builds
// the view. An empty path means "config.yaml". Fails with Load's error.
Result<SettingsView> LoadSettings(std::string_view path, const Environment& env);

// The shown values and secret flags of cfg. Secrets are never shown, and
// proxy.url is shown without its password.
struct SettingValuesResult {
  std::map<std::string, std::string> Values;
  std::map<std::string, bool> SecretSet;
};
SettingValuesResult SettingValues(const Config& cfg);

struct SaveSettingsResult {
  base::Secret ProxyPassword;  // split off a submitted proxy.url, for the caller to keep encrypted
  bool PasswordFound = false;
  std::map<std::string, std::string> Written;  // the keys submitted, all written
};

// Writes the submitted keys (key to text; empty text empties a key) into the
// file. Nothing is written unless every submitted value and the resulting
// configuration pass: keys set by the environment (err.cfg.env), unknown
// options (err.cfg.option), values that do not parse (err.cfg.key), keys
// the page does not edit (err.cfg.not_editable), then the load rules and
// the page's own checks, then check_key (when set) for each submitted key
// with the resulting configuration, its paths resolved as the start
// resolves them. All keys are written in one replacement of the file. An
// empty path means "config.yaml".
using ChangedKeyCheck = std::function<Result<void>(std::string_view key, const Config& next)>;
Result<SaveSettingsResult> SaveSettings(std::string_view path, const std::map<std::string, std::string>& submitted,
                                        const Environment& env, const ChangedKeyCheck& check_key = {});

// SaveSettings with the keys chosen from the file as this save reads it
// (the view LoadSettings would give), so a page that writes only what
// changed reads the file once per save. Choosing no key writes nothing and
// checks nothing.
using SettingsChanges = std::function<std::map<std::string, std::string>(const SettingsView& current)>;
Result<SaveSettingsResult> SaveChangedSettings(std::string_view path, const SettingsChanges& choose,
                                               const Environment& env, const ChangedKeyCheck& check_key = {});

}  // namespace quorvane::config
