// The configuration editor of the settings dialog: the file's values with
// their sources and pending marks, the save of one section, the proxy test
// of what the form holds, and the restart that applies it all.

#include <algorithm>
#include <chrono>
#include <optional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/strings.h"
#include "config/settings.h"
#include "html/writer.h"
#include "httpd/request.h"
#include "httpd/response.h"
#include "i18n/message.h"
#include "logging/logging.h"
#include "netproxy/proxy.h"
#include "startcheck/startcheck.h"
#include "web/admin/admin.h"
#include "web/admin/settings_internal.h"
#include "web/core/http.h"
#include "web/views/settings.h"
#include "web/views/text.h"

namespace quorvane::web {

namespace {

constexpr auto kProxyPasswordLimit = std::chrono::seconds(10);
constexpr auto kProxyTestLimit = std::chrono::seconds(30);
// Long enough for the browser to have the restarting page before the server goes.
constexpr auto kRestartDelay = std::chrono::seconds(1);

std::string ValueOf(const std::map<std::string, std::string>& values, const std::string& key) {
  auto it = values.find(key);
  return it == values.end() ? std::string() : it->second;
}

bool IsWide(const config::SettingField& field) {
  return field.Kind == "list" || field.Kind == "listen" || field.Key == "auth.ldap.url" ||
         field.Key == "auth.ldap.user_filter";
}

std::vector<std::string> ProxyExceptions(std::string_view text) {
  std::vector<std::string> out;
  std::string joined = normalizeForm(text);
  for (auto piece : base::Split(joined, ",")) {
    if (!piece.empty()) out.emplace_back(piece);
  }
  return out;
}

}  // namespace

std::string configSection(const httpd::Request& r) {
  std::string section(r.PostForm().Get("s"));
  if (section == "ldap" || !isConfigSection(section)) return "";
  return section;
}

std::string proxyCheckDetail(const base::Context& ctx, const ProxyCheck& check) {
  std::string via = check.Via.empty() ? views::T(ctx, "cfg.proxy_direct") : check.Via;
  if (check.OK && check.Took > base::Duration::zero()) {
    auto took = std::chrono::round<std::chrono::milliseconds>(check.Took);
    return views::T(ctx, "cfg.proxy_answered", base::FormatDuration(took), via);
  }
  if (check.OK || !check.Err) return check.Detail;
  return views::T(ctx, "cfg.proxy_failed", views::ErrText(ctx, check.Err), via);
}

views::ConfigPageData Admin::configPageData(const base::Context& ctx,
                                            const std::map<std::string, std::string>* submitted) {
  views::ConfigPageData data;
  data.Path = config_->Path;
  data.CanRestart = static_cast<bool>(config_->Restart);
  auto view = config::LoadSettings(config_->Path, configEnv());
  if (!view) {
    data.Error = views::ErrText(ctx, &view.error());
    return data;
  }
  std::set<std::string> pending;
  {
    base::MutexLock lock(configMu_);
    for (const auto& [key, value] : view->Values) {
      auto running = config_->Running.find(key);
      if (running != config_->Running.end() && running->second != value) pending.insert(key);
    }
    pending.insert(configSecrets_.begin(), configSecrets_.end());
  }
  bool password_set = false;
  if (config_->ProxyPassword) {
    auto stored = config_->ProxyPassword(ctx);
    password_set = stored && !stored->Empty();
  }
  for (const auto& group : config::SettingGroups()) {
    if (group.ID == "ldap") continue;
    views::ConfigGroup shown{.ID = group.ID, .Fields = {}};
    for (const auto& field : group.Fields) {
      bool secret = field.Kind == "secret";
      views::ConfigField f{.Key = field.Key,
                           .Kind = field.Kind,
                           .Value = secret ? "" : ValueOf(view->Values, field.Key),
                           .Options = field.Options,
                           .Env = ValueOf(view->Env, field.Key),
                           .SecretSet = view->SecretSet.contains(field.Key) && view->SecretSet.at(field.Key),
                           .Pending = pending.contains(field.Key),
                           .Wide = IsWide(field)};
      if (submitted != nullptr && !secret) {
        if (auto typed = submitted->find(field.Key); typed != submitted->end()) {
          f.Value = typed->second;
        } else if (field.Kind == "bool" && f.Env.empty()) {
          f.Value = "false";
        }
      }
      shown.Fields.push_back(std::move(f));
      if (field.Key == "proxy.url" && config_->SaveProxyPassword) {
        shown.Fields.push_back({.Key = std::string(kProxyPasswordKey),
                                .Kind = "secret",
                                .Env = ValueOf(view->Env, "proxy.url"),
                                .SecretSet = password_set,
                                .Pending = pending.contains(std::string(kProxyPasswordKey))});
      }
    }
    data.Groups.push_back(std::move(shown));
  }
  data.Pending.assign(pending.begin(), pending.end());
  return data;
}

void Admin::renderConfig(httpd::Response& w, const settingsRequest& q, std::string_view section,
                         views::ConfigPageData page) {
  std::string_view shown = isConfigSection(section) ? section : "server";
  views::SettingsData data = settingsData(q, shown);
  data.Config = std::move(page);
  renderSettings(w, q, data);
}

void Admin::recordConfigSave(const base::Context& ctx, const std::map<std::string, std::string>& written,
                             bool password) {
  std::vector<std::string> keys;
  {
    base::MutexLock lock(configMu_);
    for (const auto& group : config::SettingGroups()) {
      for (const auto& field : group.Fields) {
        if (!written.contains(field.Key)) continue;
        keys.push_back(field.Key);
        if (field.Kind == "secret") configSecrets_.insert(field.Key);
      }
    }
    if (password) {
      keys.emplace_back(kProxyPasswordKey);
      configSecrets_.emplace(kProxyPasswordKey);
    }
  }
  std::sort(keys.begin(), keys.end());
  recordAudit(ctx, "config_save", "config.yaml", base::Join(keys, ", "));
  deps_.logger->Info("configuration saved in the web UI; applies after a restart",
                     {{"keys", base::Join(keys, ",")}, {"path", config_->Path}});
}

void Admin::handleConfigSave(httpd::Request& r, httpd::Response& w) {
  if (!config_) return pageNotFound(r, w);
  if (!parseFormBody(r)) return uiError(w, r, 400, "err.invalid_form");
  settingsRequest q = settingsRequestOf(w, r);
  std::string section = configSection(r);
  config::Environment env = configEnv();
  // The form is read against the file as the save reads it: once per save.
  configFormResult form;
  std::string file_proxy_url;
  bool loaded = false;
  auto choose = [&](const config::SettingsView& view) {
    loaded = true;
    form = configForm(r.PostForm(), view, section);
    file_proxy_url = ValueOf(view.Values, "proxy.url");
    return changedValues(form.values, form.secrets, view);
  };
  auto show_again = [&](auto&& set) {
    views::ConfigPageData page = configPageData(q.ctx, &form.values);
    set(page);
    renderConfig(w, q, section, std::move(page));
  };
  auto written = config::SaveChangedSettings(config_->Path, choose, env, startcheck::CheckChangedKey);
  if (!written && !loaded) {
    // The file did not load: there is no form to show again.
    return renderConfig(w, q, section,
                        views::ConfigPageData{.Path = config_->Path, .Error = views::ErrText(q.ctx, &written.error())});
  }
  if (!written) {
    return show_again([&](views::ConfigPageData& page) { page.Error = views::ErrText(q.ctx, &written.error()); });
  }
  config::SaveSettingsResult saved = std::move(*written);
  const std::map<std::string, std::string>& changes = saved.Written;
  auto typed_password = form.secrets.find(std::string(kProxyPasswordKey));
  if (changes.empty() && typed_password == form.secrets.end()) {
    return show_again([&](views::ConfigPageData& page) { page.Flash = views::T(q.ctx, "cfg.nothing"); });
  }
  std::optional<base::Secret> password;
  if (saved.PasswordFound) {
    password = std::move(saved.ProxyPassword);
  } else if (typed_password != form.secrets.end()) {
    password = base::Secret(typed_password->second);
  } else if (auto url = form.values.find("proxy.url");
             url != form.values.end() && url->second.empty() && !file_proxy_url.empty()) {
    password = base::Secret(std::string());
  }
  bool password_stored = false;
  if (password && config_->SaveProxyPassword) {
    auto [limited, cancel] = base::WithTimeout(q.ctx, kProxyPasswordLimit);
    auto stored = config_->SaveProxyPassword(limited, *password);
    cancel();
    if (!stored) {
      // The file already holds the other keys: they are audited all the same.
      if (!changes.empty()) recordConfigSave(q.ctx, changes, false);
      return show_again([&](views::ConfigPageData& page) {
        page.Error = views::T(q.ctx, "cfg.proxy_password_error", views::ErrText(q.ctx, &stored.error()));
      });
    }
    password_stored = true;
  }
  recordConfigSave(q.ctx, changes, password_stored);
  w.Header().Set("Location", section.empty() ? "/settings/config?saved=1" : "/settings/config?s=" + section + "&saved=1");
  w.WriteHeader(303);
}

void Admin::handleConfigTestProxy(httpd::Request& r, httpd::Response& w) {
  if (!config_ || !config_->TestProxy) return pageNotFound(r, w);
  if (!parseFormBody(r)) return uiError(w, r, 400, "err.invalid_form");
  settingsRequest q = settingsRequestOf(w, r);
  std::string section = configSection(r);
  auto view = config::LoadSettings(config_->Path, configEnv());
  if (!view) {
    return renderConfig(w, q, section,
                        views::ConfigPageData{.Path = config_->Path, .Error = views::ErrText(q.ctx, &view.error())});
  }
  configFormResult form = configForm(r.PostForm(), *view, section);
  auto chosen = [&](const std::string& key) {
    return view->Env.contains(key) ? ValueOf(view->Values, key) : ValueOf(form.values, key);
  };
  std::string url = chosen("proxy.url");
  std::string exceptions = chosen("proxy.no_proxy");
  views::ConfigPageData page = configPageData(q.ctx, &form.values);
  if (auto valid = netproxy::Validate(url); !valid) {
    page.ProxyTest = views::ProxyTestResult{.OK = false, .Detail = views::ErrText(q.ctx, &valid.error())};
    return renderConfig(w, q, section, std::move(page));
  }
  if (!netproxy::Redact(url).empty() && netproxy::SplitPassword(url).Password.Empty()) {
    auto typed = form.secrets.find(std::string(kProxyPasswordKey));
    if (typed != form.secrets.end() && !typed->second.empty()) {
      url = netproxy::WithPassword(url, typed->second);
    } else if (url == ValueOf(view->Values, "proxy.url") && config_->ProxyPassword) {
      // Only to the proxy it was saved for: a changed address gets none.
      if (auto stored = config_->ProxyPassword(q.ctx); stored && !stored->Empty()) {
        url = netproxy::WithPassword(url, stored->View());
      }
    }
  }
  auto [limited, cancel] = base::WithTimeout(q.ctx, kProxyTestLimit);
  ProxyCheck check = config_->TestProxy(limited, url, ProxyExceptions(exceptions));
  cancel();
  page.ProxyTest = views::ProxyTestResult{.OK = check.OK, .Detail = proxyCheckDetail(q.ctx, check)};
  renderConfig(w, q, section, std::move(page));
}

void Admin::handleConfigRestart(httpd::Request& r, httpd::Response& w) {
  if (!config_) return pageNotFound(r, w);
  if (!config_->Restart) {
    w.Header().Set("Location", "/settings/config?restart=failed");
    w.WriteHeader(303);
    return;
  }
  settingsRequest q = settingsRequestOf(w, r);
  recordAuditMsg(q.ctx, "service_restart", "quorvane-server", {i18n::M("msg.audit.from_settings")});
  deps_.logger->Info("restart requested in the web UI to apply the configuration");
  auto stamp = std::chrono::duration_cast<std::chrono::seconds>(timeNow().time_since_epoch()).count();
  views::User frame = viewUser(q.ctx, q.user.Username, q.user.Role, q.user.CSRF);
  renderPageStatus(w, q.ctx, 200, [&](const base::Context& ctx, html::Writer& out) {
    views::RestartingPage(ctx, std::to_string(stamp), frame)(out);
  });
  scheduleRestart(config_->Restart);
}

void Admin::scheduleRestart(std::function<Result<void>()> restart) {
  restartTasks_.Go([this, restart = std::move(restart)] {
    if (!base::Sleep(restartCtx_, now(), kRestartDelay)) return;
    if (auto done = restart(); !done) {
      deps_.logger->Error("restart from the web UI", {{"error", done.error()}});
    }
  });
}

void Admin::handleConfigBack(httpd::Request& r, httpd::Response& w) {
  if (!config_) return pageNotFound(r, w);
  std::int64_t since = base::ParseInt(r.Query().Get("since")).value_or(0);
  auto started = std::chrono::duration_cast<std::chrono::seconds>(startedAt_.time_since_epoch()).count();
  if (since < started) w.Header().Set("HX-Redirect", "/settings/config");
  w.WriteHeader(204);
}

}  // namespace quorvane::web
