#include "config/settings.h"

#include <algorithm>
#include <filesystem>

#include "base/duration.h"
#include "base/hostport.h"
#include "base/strings.h"
#include "config/doc_internal.h"
#include "config/keys_internal.h"
#include "config/settings_internal.h"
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

bool ListenAddr(std::string_view addr) {
  auto hp = base::SplitHostPort(addr);
  if (!hp) return false;
  auto port = base::ParseInt(hp->Port);
  return port && hp->Port.find_first_not_of("0123456789") == std::string::npos && *port >= 1 && *port <= 65535;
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

Result<void> checkSettings(const Config& cfg) {
  const auto& http = cfg.Server.HTTPAddr;
  if (!ListenAddr(http)) return i18n::E("err.cfg.http_addr", http);
  const auto& agent = cfg.Agent.ListenAddr;
  if (!agent.empty() && !ListenAddr(agent)) return i18n::E("err.cfg.listen_addr", agent);
  const auto& after = cfg.Agent.AutoUpdateAfter;
  if (!after.empty() && after != "0") {
    auto d = base::ParseDuration(after);
    if (!d || d->count() < 0) return i18n::E("err.cfg.auto_update_after", after);
  }
  const auto& port = cfg.Server.ChallengeHTTPPort;
  if (!port.empty()) {
    auto n = base::ParseInt(port);
    if (port.find_first_not_of("0123456789") != std::string::npos || !n || *n < 1 || *n > 65535) {
      return i18n::E("err.cfg.challenge_port", port);
    }
  }
  if (cfg.Server.TLSCert.empty() != cfg.Server.TLSKey.empty()) return i18n::E("err.cfg.tls_pair");
  const auto& ttl = cfg.Auth.SessionTTL;
  if (!ttl.empty()) {
    auto d = base::ParseDuration(ttl);
    if (!d || d->count() <= 0) return i18n::E("err.cfg.session_ttl", ttl);
  }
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

Result<SettingsView> LoadSettings(std::string_view path, const Environment& env) {
  auto file = configPath(path);
  QV_ASSIGN_OR_RETURN(auto cfg, Load(file.string(), env));
  SettingsView view;
  std::error_code ec;
  auto abs = std::filesystem::absolute(file, ec);
  view.Path = ec ? file.string() : abs.string();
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

Result<SaveSettingsResult> SaveSettings(std::string_view path, const std::map<std::string, std::string>& submitted,
                                        const Environment& env, const ChangedKeyCheck& check_key) {
  auto file = configPath(path);
  // Checked against the file as it is when written, not as another writer left it before.
  base::MutexLock hold(configFileMutex());
  QV_ASSIGN_OR_RETURN(auto loaded, Load(file.string(), env));
  Config next = loaded;
  auto bound = settings(next);
  SaveSettingsResult result;
  std::vector<std::pair<std::string, std::string>> entries;  // key, rendered YAML

  for (const auto& group : SettingGroups()) {
    for (const auto& field : group.Fields) {
      auto it = submitted.find(field.Key);
      if (it == submitted.end()) continue;
      if (auto source = EnvSource(field.Key, env); !source.empty()) return i18n::E("err.cfg.env", field.Key, source);
      auto value = std::string(base::TrimSpace(it->second));
      // YAML holds Unicode text only: an invalid byte would be read back as another character.
      if (!base::ValidUTF8(value)) return i18n::Wrap(Error("the value is no valid UTF-8 text"), "err.cfg.key", field.Key);
      if (field.Key == "proxy.url") {
        if (auto r = netproxy::Validate(value); !r) return i18n::Wrap(r.error(), "err.cfg.key", field.Key);
        auto split = netproxy::SplitPassword(value);
        value = split.Address;
        if (!split.Password.Empty()) {
          result.ProxyPassword = std::move(split.Password);
          result.PasswordFound = true;
        }
      }
      if (field.Kind == "select" && !value.empty() &&
          std::find(field.Options.begin(), field.Options.end(), value) == field.Options.end()) {
        return i18n::E("err.cfg.option", field.Key, value, base::Join(field.Options, ", "));
      }
      auto s = std::find_if(bound.begin(), bound.end(), [&](const setting& b) { return b.Key == field.Key; });
      QV_CHECK(s != bound.end(), "every page field is an overridable key");
      if (auto r = s->set(value); !r) return i18n::Wrap(r.error(), "err.cfg.key", field.Key);
      entries.emplace_back(field.Key, renderYAML(Get(*s->Desc, next)));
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
    ResolveServerPaths(file.string(), resolved);
    for (const auto& [key, rendered] : entries) QV_RETURN_IF_ERROR(check_key(key, resolved));
  }

  QV_ASSIGN_OR_RETURN(auto doc, readConfigDoc(file));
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
  return result;
}

}  // namespace quorvane::config
