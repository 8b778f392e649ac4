// The settings dialog's frame: which section a request opens, the data of
// the account section, and the answer as the dialog's body or as the
// stand-alone settings page. Also the form helpers of the sections.

#include <algorithm>
#include <array>
#include <map>
#include <string>

#include "base/strings.h"
#include "config/settings.h"
#include "html/writer.h"
#include "httpd/request.h"
#include "httpd/response.h"
#include "i18n/message.h"
#include "logging/logging.h"
#include "web/admin/admin.h"
#include "web/admin/settings_internal.h"
#include "web/core/account.h"
#include "web/core/http.h"
#include "web/signin/signin.h"
#include "web/views/settings.h"
#include "web/views/text.h"

namespace quorvane::web {

namespace {

// The 2fa values that end in an error of the account section, and those that end in a notice.
constexpr std::pair<std::string_view, std::string_view> kTwoFactorErrors[] = {
    {"wait", "settings.flash.2fa_wait"},
    {"denied", "settings.flash.2fa_denied"},
    {"expired", "settings.flash.2fa_expired"},
    {"invalid", "settings.flash.2fa_invalid"},
};
constexpr std::pair<std::string_view, std::string_view> kTwoFactorNotices[] = {
    {"enabled", "settings.flash.2fa_enabled"},
    {"disabled", "settings.flash.2fa_disabled"},
};
constexpr std::pair<std::string_view, std::string_view> kHTTPSNotices[] = {
    {"set", "settings.flash.https_set"},
    {"invalid", "settings.flash.https_invalid"},
};
constexpr std::pair<std::string_view, std::string_view> kDNSNotices[] = {
    {"saved", "settings.flash.dns_saved"},
    {"invalid", "settings.flash.dns_invalid"},
};
constexpr std::pair<std::string_view, std::string_view> kCRLNotices[] = {
    {"saved", "settings.flash.crl_saved"},
};

std::string_view KeyFor(std::span<const std::pair<std::string_view, std::string_view>> table, std::string_view value) {
  for (const auto& [v, key] : table) {
    if (v == value) return key;
  }
  return {};
}

bool Shown(std::string_view section, bool has_config) {
  auto rows = views::SettingsSections(has_config);
  return std::any_of(rows.begin(), rows.end(), [&](const views::SettingsSection& s) { return s.ID == section; });
}

bool IsSplit(char c) { return c == ',' || c == ' ' || c == '\t'; }

// A typed secret is new; an empty one with "clear:KEY" ticked clears it;
// otherwise the stored one stays and nothing is read.
void readSecret(const httpd::Values& form, const std::string& key, std::map<std::string, std::string>& secrets) {
  if (!form.Get(key).empty()) {
    secrets[key] = std::string(form.Get(key));
  } else if (form.Get("clear:" + key) == "1") {
    secrets[key] = "";
  }
}

// The section of a settings request: "s", else what the query's notices
// belong to, else the route's own; one the dialog does not show becomes its
// first section.
std::string SettingsSectionOf(const httpd::Values& query, std::string_view fallback, bool has_config) {
  // A notice's parameter picks its section only with a value: "?2fa=" is no notice.
  constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kNoticeSections{
      {{"2fa", "account"}, {"dns", "dns"}, {"https", "https"}, {"crl", "crl"}}};
  std::string section(query.Get("s"));
  for (const auto& [param, notice_section] : kNoticeSections) {
    if (!section.empty()) break;
    if (!query.Get(param).empty()) section = std::string(notice_section);
  }
  if (section.empty()) section = std::string(fallback);
  if (!Shown(section, has_config)) section = std::string(views::SettingsSections(has_config).front().ID);
  return section;
}

}  // namespace

bool isConfigSection(std::string_view section) {
  return std::any_of(views::kSettingsSections.begin(), views::kSettingsSections.end(),
                     [&](const views::SettingsSection& s) { return s.Config && s.ID == section; });
}

std::map<std::string, std::string> changedValues(const std::map<std::string, std::string>& values,
                                                 const std::map<std::string, std::string>& secrets,
                                                 const config::SettingsView& current) {
  std::map<std::string, std::string> changes;
  for (const auto& [key, value] : values) {
    auto was = current.Values.find(key);
    if (normalizeForm(value) != normalizeForm(was == current.Values.end() ? "" : was->second)) changes[key] = value;
  }
  for (const auto& [key, value] : secrets) {
    if (key != kProxyPasswordKey) changes[key] = value;
  }
  return changes;
}

std::string normalizeForm(std::string_view value) {
  std::string out;
  std::size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && IsSplit(value[i])) i++;
    std::size_t start = i;
    while (i < value.size() && !IsSplit(value[i])) i++;
    if (i > start) {
      if (!out.empty()) out.push_back(',');
      out.append(value.substr(start, i - start));
    }
  }
  return out;
}

configFormResult configForm(const httpd::Values& form, const config::SettingsView& view, std::string_view section) {
  configFormResult out;
  for (const auto& group : config::SettingGroups()) {
    if (section.empty() ? group.ID == "ldap" : group.ID != section) continue;
    for (const auto& field : group.Fields) {
      if (view.Env.contains(field.Key)) continue;
      if (field.Kind == "bool") {
        out.values[field.Key] = form.Get(field.Key) == "true" ? "true" : "false";
      } else if (field.Kind == "secret") {
        readSecret(form, field.Key, out.secrets);
      } else if (field.Kind == "listen") {
        if (!form.Has(field.Key + ":port")) continue;
        std::string host(form.Get(field.Key + ":host"));
        if (host.find(':') != std::string::npos) host = "[" + host + "]";
        out.values[field.Key] = host + ":" + std::string(base::TrimSpace(form.Get(field.Key + ":port")));
      } else if (form.Has(field.Key)) {
        out.values[field.Key] = std::string(base::TrimSpace(form.Get(field.Key)));
      }
    }
  }
  if ((section.empty() || section == "proxy") && !view.Env.contains("proxy.url")) {
    readSecret(form, std::string(kProxyPasswordKey), out.secrets);
  }
  return out;
}

settingsRequest Admin::settingsRequestOf(httpd::Response& w, httpd::Request& r) {
  settingsRequest q;
  q.ctx = langContext(w, r);
  q.user = userFrom(r.Context()).value_or(CurrentUser{});
  q.bodyOnly = r.Header().Get("HX-Target") == "set-body";
  q.query = r.Query();
  q.remote = r.RemoteAddr();
  q.token = r.Cookie(sessionCookieName()).value_or("");
  return q;
}

views::SettingsData Admin::settingsData(const settingsRequest& q, std::string_view section) {
  views::SettingsData data;
  data.Section = std::string(section);
  data.HasConfig = config_.has_value();
  data.Version = deps_.version;
  std::string_view two_factor = q.query.Get("2fa");
  // One notice: the first of these the query carries.
  for (auto key : {KeyFor(kTwoFactorNotices, two_factor), KeyFor(kDNSNotices, q.query.Get("dns")),
                   KeyFor(kHTTPSNotices, q.query.Get("https")), KeyFor(kCRLNotices, q.query.Get("crl"))}) {
    if (key.empty()) continue;
    data.Flash = views::T(q.ctx, key);
    break;
  }
  if (section == "update") data.Update = updateStatus();
  if (section == "dns") data.DNS = dnsSettings(nullptr, nullptr);
  if (section == "https") data.HTTPS = httpsSettings(q.ctx);
  if (section == "crl" && crlSettings_) data.CRL = crlSettings_(q.ctx);
  if (section == "account") {
    data.LocalAdminUser = deps_.account->auth.LocalAdminUser;
    data.TwoFactorEnabled = signIn_.twoFactorEnabled(q.ctx);
    data.TwoFactorPending = signIn_.pendingTwoFactorSecret(q.ctx).has_value();
    if (auto key = KeyFor(kTwoFactorErrors, two_factor); !key.empty()) data.Error = views::T(q.ctx, key);
  }
  return data;
}

void Admin::renderSettings(httpd::Response& w, const settingsRequest& q, const views::SettingsData& data) {
  w.Header().Add("Vary", "HX-Target");
  views::User frame = viewUser(q.ctx, q.user.Username, q.user.Role, q.user.CSRF);
  renderPageStatus(w, q.ctx, 200, [&](const base::Context& ctx, html::Writer& out) {
    if (q.bodyOnly) {
      views::SettingsBody(ctx, frame, data)(out);
    } else {
      views::SettingsPage(ctx, frame, data)(out);
    }
  });
}

void Admin::renderCRLSettings(httpd::Request& r, httpd::Response& w, views::CRLSettings crl) {
  settingsRequest q = settingsRequestOf(w, r);
  views::SettingsData data = settingsData(q, "crl");
  data.CRL = std::move(crl);
  renderSettings(w, q, data);
}

void Admin::writeSettingsError(httpd::Response& w, const settingsRequest& q, int status) {
  httpd::TextError(w, views::T(q.ctx, "err.internal"), status);
}

void Admin::showSettings(httpd::Response& w, const settingsRequest& q, std::string_view section) {
  if (section == "ldap") {
    views::LDAPPageData page = ldapPageData(q.ctx, nullptr);
    if (q.query.Get("saved") == "1") page.Flash = views::T(q.ctx, "ldap.saved");
    renderLDAP(w, q, std::move(page));
    return;
  }
  if (config_ && isConfigSection(section)) {
    views::ConfigPageData page = configPageData(q.ctx, nullptr);
    if (q.query.Get("saved") == "1") {
      page.Flash = views::T(q.ctx, "cfg.saved");
    } else if (q.query.Get("restart") == "failed") {
      page.Error = views::T(q.ctx, "cfg.restart_failed");
    }
    renderConfig(w, q, section, std::move(page));
    return;
  }
  renderSettings(w, q, settingsData(q, section));
}

void Admin::handleSettingsPage(httpd::Request& r, httpd::Response& w) {
  settingsRequest q = settingsRequestOf(w, r);
  showSettings(w, q, SettingsSectionOf(q.query, "", config_.has_value()));
}

void Admin::handleLDAPSettingsPage(httpd::Request& r, httpd::Response& w) {
  settingsRequest q = settingsRequestOf(w, r);
  showSettings(w, q, SettingsSectionOf(q.query, "ldap", config_.has_value()));
}

void Admin::handleConfigPage(httpd::Request& r, httpd::Response& w) {
  if (!config_) return pageNotFound(r, w);
  settingsRequest q = settingsRequestOf(w, r);
  showSettings(w, q, SettingsSectionOf(q.query, "server", true));
}

}  // namespace quorvane::web
