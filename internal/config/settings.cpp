#include "config/settings.h"

#include <algorithm>
#include <filesystem>

#include "base/duration.h"
#include "base/file.h"
#include "base/strings.h"
#include "config/doc_internal.h"
#include "config/keys_internal.h"
#include "config/settings_internal.h"
#include "config/writer.h"
#include "i18n/message.h"
#include "netproxy/proxy.h"

namespace quorvane::config {
namespace {

constexpr std::string_view kGroupOrder[] = {"web", "server", "challenge", "auth", "ldap", "agents", "proxy", "update",
                                            "logging"};

std::vector<SettingGroup> BuildGroups() {
  std::vector<SettingGroup> groups;
  for (auto id : kGroupOrder) {
    std::vector<const KeyDesc*> keys;
    for (const auto& d : Keys()) {
      if (d.Page && d.Page->Group == id) keys.push_back(&d);
    }
    std::sort(keys.begin(), keys.end(), [](const KeyDesc* a, const KeyDesc* b) { return a->Page->Order < b->Page->Order; });
    SettingGroup g{.ID = std::string(id), .Fields = {}};
    for (const auto* d : keys) {
      g.Fields.push_back({.Key = std::string(d->Key), .Kind = std::string(d->Page->Kind), .Options = d->Page->Options});
    }
    groups.push_back(std::move(g));
  }
  return groups;
}

}  // namespace

const std::vector<SettingGroup>& SettingGroups() {
  static const std::vector<SettingGroup> groups = BuildGroups();
  return groups;
}

std::string renderForm(const Value& v) { return ValueText(v, ", "); }

std::string renderYAML(const Value& v) {
  struct {
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::int64_t n) const { return std::to_string(n); }
    std::string operator()(const std::vector<std::string>& l) const { return renderList(l); }
    std::string operator()(const std::string& s) const { return renderText(s); }
  } yaml;
  return std::visit(yaml, v);
}

// The rules of challenge_http_port and session_ttl are the load's own
// (validate), which every save runs first.
Result<void> checkSettings(const Config& cfg) {
  QV_RETURN_IF_ERROR(CheckHTTPAddr(cfg.Server.HTTPAddr));
  QV_RETURN_IF_ERROR(CheckAgentListenAddr(cfg.Agent.ListenAddr));
  const auto& after = cfg.Agent.AutoUpdateAfter;
  if (!after.empty() && after != "0") {
    auto d = base::ParseDuration(after);
    if (!d || d->count() < 0) return i18n::E("err.cfg.auto_update_after", after);
  }
  if (cfg.Server.TLSCert.empty() != cfg.Server.TLSKey.empty()) return i18n::E("err.cfg.tls_pair");
  if (cfg.Auth.LocalAdminUser.empty()) return i18n::E("err.cfg.admin_user");
  return Ok();
}

SettingValuesResult SettingValues(const Config& cfg) {
  SettingValuesResult out;
  for (const auto& group : SettingGroups()) {
    for (const auto& field : group.Fields) {
      const KeyDesc* d = FindKey(field.Key);
      if (d == nullptr || !d->Overridable) continue;
      auto v = Get(*d, cfg);
      if (field.Kind == "secret") {
        out.SecretSet[field.Key] = !std::get<std::string>(v).empty();
      } else {
        out.Values[field.Key] = renderForm(v);
      }
    }
  }
  if (auto it = out.Values.find("proxy.url"); it != out.Values.end() && !it->second.empty()) {
    it->second = netproxy::SplitPassword(it->second).Address;
  }
  return out;
}

namespace {

SettingsView ViewOf(const std::filesystem::path& file, const Config& cfg, const Environment& env) {
  SettingsView view;
  std::error_code ec;
  auto abs = std::filesystem::absolute(file, ec);
  view.Path = base::UTF8Of(ec ? file : abs);
  view.MasterKeySet = !cfg.Server.MasterKey.empty();
  auto values = SettingValues(cfg);
  view.Values = std::move(values.Values);
  view.SecretSet = std::move(values.SecretSet);
  for (const auto& group : SettingGroups()) {
    for (const auto& field : group.Fields) {
      auto source = EnvSource(field.Key, env);
      if (!source.empty()) view.Env[field.Key] = source;
    }
  }
  return view;
}

// Checks one submitted value and stores it with its setting; returns the
// value as the file will hold it.
Result<std::string> ApplyField(const SettingField& field, std::string_view submitted, const setting& s,
                               const Config& next, const Environment& env, SaveSettingsResult& result) {
  if (auto source = EnvSource(field.Key, env); !source.empty()) return i18n::E("err.cfg.env", field.Key, source);
  auto value = std::string(base::TrimSpace(submitted));
  if (field.Key == "proxy.url") {
    auto split_or = ProxyURLInput(value);
    if (!split_or) return i18n::Wrap(std::move(split_or).error(), "err.cfg.key", field.Key);
    auto split = std::move(*split_or);
    value = std::move(split.Address);
    if (!split.Password.Empty()) {
      result.ProxyPassword = std::move(split.Password);
      result.PasswordFound = true;
    }
  }
  // YAML holds Unicode text only: an invalid byte would be read back as another character.
  if (!base::ValidUTF8(value)) return i18n::Wrap(Error("the value is no valid UTF-8 text"), "err.cfg.key", field.Key);
  if (field.Kind == "select" && !value.empty() &&
      std::find(field.Options.begin(), field.Options.end(), value) == field.Options.end()) {
    return i18n::E("err.cfg.option", field.Key, value, base::Join(field.Options, ", "));
  }
  if (auto r = s.set(value); !r) return i18n::Wrap(r.error(), "err.cfg.key", field.Key);
  return renderYAML(Get(*s.Desc, next));
}

// Replaces the file with the entries set in doc, in one write.
Result<void> WriteEntries(configDoc& doc, const std::filesystem::path& file,
                          const std::vector<std::pair<std::string, std::string>>& entries) {
  for (const auto& [key, rendered] : entries) {
    auto parts = base::Split(key, ".");
    if (parts.size() == 2) {
      doc.setSectionValues(parts[0], {{std::string(parts[1]), rendered}});
    } else {
      doc.setNestedValue(parts[0], parts[1], parts[2], rendered);
    }
  }
  if (auto written = doc.write(file); !written) {
    if (written.error().Is(ErrNotEditable)) {
      std::vector<std::string> keys;
      for (const auto& [key, rendered] : entries) keys.push_back(key);
      return i18n::Wrap(std::move(written).error(), "err.cfg.key", base::Join(keys, ", "));
    }
    return std::move(written).error();
  }
  return Ok();
}

}  // namespace

Result<SettingsView> LoadSettings(std::string_view path, const Environment& env) {
  auto file = configPath(path);
  QV_ASSIGN_OR_RETURN(auto cfg, Load(base::UTF8Of(file), env));
  return ViewOf(file, cfg, env);
}

namespace {

enum class NoChange { Checked, Skipped };

Result<SaveSettingsResult> Save(std::string_view path, const SettingsChanges& choose, const Environment& env,
                                const ChangedKeyCheck& check_key, NoChange none) {
  auto file = configPath(path);
  // Checked against the file as it is when written, not as another writer
  // left it before; read once, for the checks and the line edit alike.
  base::MutexLock hold(configFileMutex());
  auto text = base::ReadFile(file);
  if (!text) return Wrap("read config " + base::Quote(base::UTF8Of(file)), text.error());
  QV_ASSIGN_OR_RETURN(auto loaded, loadText(base::UTF8Of(file), *text, env));
  SaveSettingsResult result;
  result.Written = choose(ViewOf(file, loaded, env));
  if (result.Written.empty() && none == NoChange::Skipped) return result;
  const auto& submitted = result.Written;
  Config next = loaded;
  auto bound = settings(next);
  std::vector<std::pair<std::string, std::string>> entries;  // key, rendered YAML

  for (const auto& group : SettingGroups()) {
    for (const auto& field : group.Fields) {
      auto it = submitted.find(field.Key);
      if (it == submitted.end()) continue;
      auto s = std::find_if(bound.begin(), bound.end(), [&](const setting& b) { return b.Key == field.Key; });
      QV_CHECK(s != bound.end(), "every page field is an overridable key");
      QV_ASSIGN_OR_RETURN(auto rendered, ApplyField(field, it->second, *s, next, env, result));
      entries.emplace_back(field.Key, std::move(rendered));
    }
  }
  for (const auto& [key, value] : submitted) {
    const KeyDesc* d = FindKey(key);
    if (d == nullptr || !d->Page) return i18n::E("err.cfg.not_editable", key);
  }
  QV_RETURN_IF_ERROR(validate(next));
  QV_RETURN_IF_ERROR(checkSettings(next));
  if (check_key) {
    Config resolved = next;
    ResolveServerPaths(base::UTF8Of(file), resolved);
    for (const auto& [key, rendered] : entries) QV_RETURN_IF_ERROR(check_key(key, resolved));
  }
  auto doc = parseConfigDoc(*text);
  QV_RETURN_IF_ERROR(WriteEntries(doc, file, entries));
  return result;
}

}  // namespace

Result<SaveSettingsResult> SaveSettings(std::string_view path, const std::map<std::string, std::string>& submitted,
                                        const Environment& env, const ChangedKeyCheck& check_key) {
  return Save(path, [&](const SettingsView&) { return submitted; }, env, check_key, NoChange::Checked);
}

Result<SaveSettingsResult> SaveChangedSettings(std::string_view path, const SettingsChanges& choose,
                                               const Environment& env, const ChangedKeyCheck& check_key) {
  return Save(path, choose, env, check_key, NoChange::Skipped);
}

}  // namespace quorvane::config
