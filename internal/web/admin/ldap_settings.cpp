// The directory section of the settings: the live directory client, the
// page's values, and the save, test, group search and user check of what
// the form holds.

#include <chrono>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "auth/ldap.h"
#include "base/process.h"
#include "base/strings.h"
#include "config/config.h"
#include "config/settings.h"
#include "html/writer.h"
#include "httpd/request.h"
#include "httpd/response.h"
#include "i18n/message.h"
#include "logging/logging.h"
#include "store/session_repo.h"
#include "web/admin/admin.h"
#include "web/admin/settings_internal.h"
#include "web/core/account.h"
#include "web/core/http.h"
#include "web/signin/signin.h"
#include "web/views/settings.h"
#include "web/views/text.h"

namespace quorvane::web {

namespace {

constexpr auto kDirectoryLimit = std::chrono::seconds(20);
constexpr std::string_view kBindPasswordKey = "auth.ldap.bind_password";

// The ten directory keys of the settings catalogue, in page order.
std::vector<config::SettingField> DirectoryFields() {
  for (const auto& group : config::SettingGroups()) {
    if (group.ID == "ldap") return group.Fields;
  }
  return {};
}

// The directory settings that tests, group searches and user checks use:
// the stored reader password only goes to the address and reader it was
// saved for.
config::LDAP ForProbe(const ldapForm& form) {
  config::LDAP record = form.record;
  if (!form.secrets.contains(std::string(kBindPasswordKey)) && !form.savedReader) record.BindPassword.clear();
  return record;
}

// Runs a test, search or check of what the form holds with a client for
// it, within the limit on top of parent.
template <class T, class F>
Result<T> Probe(const Result<ldapForm>& form, const base::Context& parent, F&& run) {
  if (!form) return form.error();
  auto client = ldapFor(ForProbe(*form));
  if (!client) return client.error();
  auto [ctx, cancel] = base::WithTimeout(parent, kDirectoryLimit);
  Result<T> out = run(**client, ctx);
  cancel();
  return out;
}

}  // namespace

Result<std::shared_ptr<auth::LDAP>> ldapFor(const config::LDAP& record) {
  if (base::TrimSpace(record.URL).empty()) return Error(errNoDirectoryAddress);
  auto client = auth::NewLDAP({.URL = record.URL,
                               .StartTLS = record.StartTLS,
                               .InsecureSkipVerify = record.InsecureSkipVerify,
                               .BindDN = record.BindDN,
                               .BindPassword = base::Secret(record.BindPassword),
                               .BaseDN = record.BaseDN,
                               .UserFilter = record.UserFilter,
                               .AdminGroup = record.AdminGroup,
                               .ViewerGroup = record.ViewerGroup,
                               .DefaultRole = record.DefaultRole});
  if (!client) return std::move(client).error();
  return std::make_shared<auth::LDAP>(std::move(*client));
}

std::string ldapError(const base::Context& ctx, const Error& err) {
  if (err.Is(errNoDirectoryAddress)) return views::T(ctx, "ldap.not_configured");
  return views::ErrText(ctx, &err);
}

std::map<std::string, std::string> Admin::configEnv() const {
  if (config_ && config_->Env) return *config_->Env;
  return base::CurrentEnvironment();
}

views::LDAPPageData Admin::ldapPageData(const base::Context& ctx, const std::map<std::string, std::string>* form) {
  views::LDAPPageData data;
  auto live = signIn_.directory();
  data.Active = live != nullptr;
  data.Editable = config_.has_value();
  if (config_) {
    auto view = config::LoadSettings(config_->Path, configEnv());
    if (!view) {
      data.Error = views::ErrText(ctx, &view.error());
      return data;
    }
    for (const auto& field : DirectoryFields()) {
      bool secret = field.Kind == "secret";
      auto value = view->Values.find(field.Key);
      data.Values[field.Key] = secret || value == view->Values.end() ? "" : value->second;
      if (form != nullptr && !secret) {
        if (auto typed = form->find(field.Key); typed != form->end()) data.Values[field.Key] = typed->second;
      }
      if (auto env = view->Env.find(field.Key); env != view->Env.end()) data.Env[field.Key] = env->second;
    }
    auto set = view->SecretSet.find(std::string(kBindPasswordKey));
    data.BindPasswordSet = set != view->SecretSet.end() && set->second;
  } else if (live) {
    const auth::LDAPConfig& cfg = live->Config();
    data.Values = {{"auth.ldap.url", cfg.URL},           {"auth.ldap.base_dn", cfg.BaseDN},
                   {"auth.ldap.bind_dn", cfg.BindDN},     {"auth.ldap.admin_group", cfg.AdminGroup},
                   {"auth.ldap.viewer_group", cfg.ViewerGroup}, {"auth.ldap.default_role", cfg.DefaultRole}};
  }
  if (auto& role = data.Values["auth.ldap.default_role"]; role.empty()) role = "viewer";
  return data;
}

Result<ldapForm> Admin::ldapFromRequest(httpd::Request& r) {
  if (auto parsed = parseFormBody(r); !parsed) return std::move(parsed).error();
  config::Environment env = configEnv();
  auto view = config::LoadSettings(config_->Path, env);
  if (!view) return std::move(view).error();
  configFormResult typed = configForm(r.PostForm(), *view, "ldap");
  auto loaded = config::Load(config_->Path, env);
  if (!loaded) return std::move(loaded).error();
  // The section offers no removal of the reader password: a posted
  // "clear:" leaves the stored one as an empty field does.
  std::erase_if(typed.secrets, [](const auto& entry) { return entry.second.empty(); });
  ldapForm form{.values = std::move(typed.values), .secrets = std::move(typed.secrets), .record = loaded->Auth.LDAP};
  const config::LDAP saved = loaded->Auth.LDAP;
  config::LDAP& rec = form.record;
  const std::pair<std::string_view, std::string config::LDAP::*> kTexts[] = {
      {"auth.ldap.url", &config::LDAP::URL},
      {"auth.ldap.bind_dn", &config::LDAP::BindDN},
      {"auth.ldap.base_dn", &config::LDAP::BaseDN},
      {"auth.ldap.user_filter", &config::LDAP::UserFilter},
      {"auth.ldap.admin_group", &config::LDAP::AdminGroup},
      {"auth.ldap.viewer_group", &config::LDAP::ViewerGroup},
      {"auth.ldap.default_role", &config::LDAP::DefaultRole},
  };
  for (const auto& [key, member] : kTexts) {
    if (auto v = form.values.find(std::string(key)); v != form.values.end()) rec.*member = v->second;
  }
  if (auto v = form.values.find("auth.ldap.start_tls"); v != form.values.end()) rec.StartTLS = v->second == "true";
  if (auto v = form.values.find("auth.ldap.insecure_skip_verify"); v != form.values.end()) {
    rec.InsecureSkipVerify = v->second == "true";
  }
  if (auto v = form.secrets.find(std::string(kBindPasswordKey)); v != form.secrets.end()) rec.BindPassword = v->second;
  form.savedReader = base::TrimSpace(rec.URL) == base::TrimSpace(saved.URL) && rec.BindDN == saved.BindDN;
  return form;
}

void Admin::renderLDAP(httpd::Response& w, const settingsRequest& q, views::LDAPPageData page) {
  views::SettingsData data = settingsData(q, "ldap");
  data.LDAP = std::move(page);
  renderSettings(w, q, data);
}

void Admin::renderLDAPError(httpd::Response& w, const settingsRequest& q, const std::map<std::string, std::string>* form,
                             const Error& err) {
  views::LDAPPageData page = ldapPageData(q.ctx, form);
  page.Error = views::ErrText(q.ctx, &err);
  renderLDAP(w, q, std::move(page));
}

void Admin::handleLDAPSave(httpd::Request& r, httpd::Response& w) {
  if (!config_) return pageNotFound(r, w);
  settingsRequest q = settingsRequestOf(w, r);
  auto form = ldapFromRequest(r);
  if (!form) return renderLDAPError(w, q, nullptr, form.error());
  // The stored reader password was given for the saved address and reader:
  // the next sign-in would send it to another server. It stays only when
  // it is entered again.
  if (!form->savedReader && !form->secrets.contains(std::string(kBindPasswordKey)) &&
      !form->record.BindPassword.empty() && !base::TrimSpace(form->record.URL).empty()) {
    return renderLDAPError(w, q, &form->values, i18n::E("err.ldap.bind_password_again"));
  }
  std::shared_ptr<auth::LDAP> client;
  if (!base::TrimSpace(form->record.URL).empty()) {
    auto made = ldapFor(form->record);
    if (!made) return renderLDAPError(w, q, &form->values, made.error());
    client = std::move(*made);
  }
  config::Environment env = configEnv();
  std::vector<std::string> changed_keys;
  {
    // One save at a time: the file, the live client and the running values
    // must all come from the same save.
    base::MutexLock saving(ldapSaveMu_);
    auto choose = [&](const config::SettingsView& current) {
      return changedValues(form->values, form->secrets, current);
    };
    auto saved = config::SaveChangedSettings(config_->Path, choose, env);
    if (!saved) return renderLDAPError(w, q, &form->values, saved.error());
    const std::map<std::string, std::string>& changes = saved->Written;
    signIn_.setDirectory(client);
    if (auto shown = config::LoadSettings(config_->Path, env)) {
      base::MutexLock lock(configMu_);
      for (const auto& field : DirectoryFields()) {
        auto value = shown->Values.find(field.Key);
        config_->Running[field.Key] =
            field.Kind == "secret" || value == shown->Values.end() ? "" : value->second;
      }
      configSecrets_.erase(std::string(kBindPasswordKey));
    }
    for (const auto& [key, value] : changes) changed_keys.push_back(key);
  }
  recordAudit(q.ctx, "ldap_save", "config.yaml", base::Join(changed_keys, ", "));
  if (!changed_keys.empty() && deps_.sessions != nullptr) {
    auto ended = deps_.sessions->DeleteAllExcept(q.ctx, deps_.account->auth.LocalAdminUser, q.token);
    if (!ended) {
      deps_.logger->Error("end sessions of directory accounts", {{"error", ended.error()}});
    } else if (*ended > 0) {
      deps_.logger->Info("sessions of directory accounts ended after a change of the directory sign-in",
                    {{"count", *ended}});
    }
  }
  deps_.logger->Info("directory sign-in saved in the web UI and applied", {{"enabled", client != nullptr}});
  w.Header().Set("Location", "/settings/ldap?saved=1");
  w.WriteHeader(303);
}

void Admin::handleLDAPTest(httpd::Request& r, httpd::Response& w) {
  if (!config_) return pageNotFound(r, w);
  settingsRequest q = settingsRequestOf(w, r);
  auto form = ldapFromRequest(r);
  views::LDAPPageData page = ldapPageData(q.ctx, form ? &form->values : nullptr);
  Result<void> tested = Probe<void>(form, r.Context(), [](const auth::LDAP& client, const base::Context& ctx) {
    return client.TestConnection(ctx);
  });
  page.Test = views::LDAPOutcome{.OK = tested.has_value(),
                                 .Message = tested ? views::T(q.ctx, "ldap.test_ok") : ldapError(q.ctx, tested.error())};
  renderLDAP(w, q, std::move(page));
}

void Admin::handleLDAPGroups(httpd::Request& r, httpd::Response& w) {
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  base::Context lang = langContext(w, r);
  if (!config_) return pageNotFound(r, w);
  auto form = ldapFromRequest(r);
  std::string query(r.PostForm().Get("q"));
  auto found = Probe<std::vector<auth::Group>>(
      form, r.Context(), [&](const auth::LDAP& client, const base::Context& ctx) { return client.SearchGroups(ctx, query); });
  std::string error;
  std::vector<views::LDAPGroupResult> hits;
  if (!found) {
    error = ldapError(lang, found.error());
  } else {
    for (auto& g : *found) hits.push_back({.DN = std::move(g.DN), .Name = std::move(g.Name), .OU = g.OU});
  }
  renderPageStatus(w, lang, 200, [&](const base::Context& ctx, html::Writer& out) {
    views::LDAPGroupResults(ctx, error, hits)(out);
  });
}

void Admin::handleLDAPCheck(httpd::Request& r, httpd::Response& w) {
  if (!config_) return pageNotFound(r, w);
  settingsRequest q = settingsRequestOf(w, r);
  auto form = ldapFromRequest(r);
  views::LDAPPageData page = ldapPageData(q.ctx, form ? &form->values : nullptr);
  std::string user(base::TrimSpace(r.PostForm().Get("check_user")));
  page.CheckUser = user;
  base::Secret password(r.PostForm().Get("check_password"));
  auto checked = Probe<auth::CheckResult>(
      form, r.Context(), [&](const auth::LDAP& client, const base::Context& ctx) { return client.Check(ctx, user, password); });
  views::LDAPOutcome outcome;
  if (!checked) {
    outcome.Message = ldapError(q.ctx, checked.error());
  } else if (checked->Accepted) {
    outcome = {.OK = true,
               .Message = views::T(q.ctx, "ldap.check_ok", views::T(q.ctx, "role." + checked->User.Role)),
               .DN = checked->User.DN,
               .Groups = checked->User.Groups,
               .Via = checked->User.Via};
  } else {
    outcome.Message = views::T(q.ctx, "ldap.check_failed");
  }
  recordAuditMsg(q.ctx, "ldap_check", user,
                 {i18n::M(outcome.OK ? "msg.audit.ldap_check_true" : "msg.audit.ldap_check_false")});
  page.Check = std::move(outcome);
  renderLDAP(w, q, std::move(page));
}

}  // namespace quorvane::web
