// The channel form's inputs and the configuration keys they become: the
// field kinds, the blank and the stored form, reading a posted form and the
// checks before a save or a test.

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/hostport.h"
#include "base/strings.h"
#include "httpd/request.h"
#include "i18n/message.h"
#include "notify/email.h"
#include "notify/message.h"
#include "notify/status.h"
#include "web/admin/notifications_internal.h"
#include "web/core/http.h"
#include "web/views/text.h"

namespace quorvane::web {

namespace {

constexpr std::array kFieldKinds{
    channelField{"email", "provider", fieldKind::Text, "own"},
    channelField{"email", "host", fieldKind::Text, ""},
    channelField{"email", "port", fieldKind::Text, "25"},
    channelField{"email", "tls", fieldKind::Text, "auto"},
    channelField{"email", "from", fieldKind::Text, ""},
    channelField{"email", "to", fieldKind::Text, ""},
    channelField{"email", "username", fieldKind::Text, ""},
    channelField{"email", "password", fieldKind::Secret, ""},
    channelField{"email", "insecure", fieldKind::Switch, ""},
    channelField{"teams", "webhook_url", fieldKind::Address, ""},
    channelField{"teams", "no_logo", fieldKind::Switch, ""},
    channelField{"telegram", "bot_token", fieldKind::Secret, ""},
    channelField{"telegram", "chat_id", fieldKind::Text, ""},
    channelField{"telegram", "chat_name", fieldKind::Text, ""},
    channelField{"webhook", "url", fieldKind::Address, ""},
    channelField{"webhook", "format", fieldKind::Text, "generic"},
    channelField{"webhook", "secret", fieldKind::Secret, ""},
    channelField{"webhook", "header_name", fieldKind::Text, ""},
    channelField{"webhook", "header_value", fieldKind::Secret, ""},
    channelField{"prtg", "pull_key", fieldKind::Text, ""},
    channelField{"prtg", "domains", fieldKind::Switch, "true"},
    channelField{"prtg", "agents", fieldKind::Switch, ""},
    channelField{"prtg", "warn_days", fieldKind::Text, "14"},
    channelField{"prtg", "error_days", fieldKind::Text, "7"},
};

constexpr std::array<std::string_view, 8> kRuleOrder{"renew_failed", "deploy_failed", "expiring",      "crl_failed",
                                                     "agent_offline", "update_failed", "issued", "renewed"};

std::string ConfigOf(const channelConfig& cfg, std::string_view key) {
  auto it = cfg.find(std::string(key));
  return it == cfg.end() ? "" : it->second;
}

void SetOrErase(channelConfig& cfg, std::string_view key, std::string_view value) {
  if (value.empty()) {
    cfg.erase(std::string(key));
  } else {
    cfg[std::string(key)] = std::string(value);
  }
}

std::string Posted(const httpd::Request& r, std::string_view name) {
  return std::string(base::TrimSpace(r.PostForm().Get(name)));
}

// Trimmed, every trailing "/" removed.
std::string BaseURLOf(std::string_view text) {
  std::string_view v = base::TrimSpace(text);
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  return std::string(v);
}

std::string FormLanguage(std::string_view lang) { return lang == "de" ? "de" : "en"; }

// An absolute http or https address with a host.
bool WebAddress(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return false;
  std::string scheme = base::ToLowerASCII(std::string_view(parsed->scheme()));
  return (scheme == "http" || scheme == "https") && parsed->has_authority() && !parsed->encoded_host().empty();
}

bool PortNumber(std::string_view text) { return base::ParsePort(text).has_value(); }

// A bot token is one word: blanks and control characters never belong to one.
bool BotToken(std::string_view token) {
  return !token.empty() && std::ranges::none_of(token, [](char c) { return c == ' ' || isControlByte(c); });
}

Result<void> CheckTemplates(const channelConfig& cfg) {
  for (std::string_view key : {"subject_template", "body_template"}) {
    if (auto checked = notify::CheckTemplate(ConfigOf(cfg, key)); !checked) {
      return i18n::E("err.notif.template", checked.error().Message());
    }
  }
  return Ok();
}

Result<void> ValidateEmail(const channelConfig& cfg) {
  if (ConfigOf(cfg, "host").empty()) return i18n::E("err.notif.email_host");
  if (std::string port = ConfigOf(cfg, "port"); !port.empty() && !PortNumber(port)) {
    return i18n::E("err.notif.email_port");
  }
  if (!notify::ParseMailbox(ConfigOf(cfg, "from"))) return i18n::E("err.notif.email_from");
  auto recipients = notify::Recipients(ConfigOf(cfg, "to"));
  if (recipients.empty()) return i18n::E("err.notif.email_to");
  for (const auto& rcpt : recipients) {
    if (!notify::ParseMailbox(rcpt)) return i18n::E("err.notif.email_to_invalid", rcpt);
  }
  return Ok();
}

}  // namespace

std::span<const channelField> fieldKinds() { return kFieldKinds; }

std::vector<channelField> fieldsOf(std::string_view type) {
  std::vector<channelField> out;
  for (const auto& f : kFieldKinds) {
    if (f.Type == type) out.push_back(f);
  }
  return out;
}

std::string inputName(const channelField& f) { return std::string(f.Type) + "." + std::string(f.Key); }

bool requestIsTLS(const httpd::Request& r) {
  return r.TLS() || base::EqualFoldASCII(r.Header().Get("X-Forwarded-Proto"), "https");
}

std::string maskAddress(std::string_view address) {
  auto parsed = boost::urls::parse_uri(address);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) return "…";
  return std::string(parsed->scheme()) + "://" + std::string(parsed->encoded_host_and_port()) + "/…";
}

views::TargetForm newTargetForm(const httpd::Request& r) {
  views::TargetForm f;
  f.New = true;
  f.Type = "email";
  f.Enabled = true;
  f.Language = FormLanguage(views::uiLang(uiContext(r)));
  f.BaseURL = std::string(requestIsTLS(r) ? "https://" : "http://") + r.Host();
  for (const auto& field : kFieldKinds) {
    std::string value(field.NewValue);
    if (field.Type == "prtg" && field.Key == "pull_key") value = notify::NewPullKey();
    if (!value.empty()) f.Values[inputName(field)] = value;
  }
  f.Values["teams.logo"] = "true";
  f.Values["prtg.mode"] = "pull";
  for (auto e : views::kProblemEvents) f.Events[std::string(e)] = true;
  return f;
}

void fillTargetValues(views::TargetForm& form, const channelConfig& cfg) {
  for (const auto& field : fieldsOf(form.Type)) {
    std::string name = inputName(field);
    std::string value = ConfigOf(cfg, field.Key);
    switch (field.Kind) {
      case fieldKind::Secret:
        if (!value.empty()) form.Stored[name] = true;
        break;
      case fieldKind::Address:
        if (!value.empty()) {
          form.Stored[name] = true;
          form.Masks[name] = maskAddress(value);
        }
        break;
      case fieldKind::Text:
      case fieldKind::Switch:
        form.Values[name] = value;
        break;
    }
  }
  form.Values["subject_template"] = ConfigOf(cfg, "subject_template");
  form.Values["body_template"] = ConfigOf(cfg, "body_template");
  auto& v = form.Values;
  if (form.Type == "email") {
    if (!ConfigOf(cfg, "username").empty()) v["email.auth"] = "true";
    std::string tls = ConfigOf(cfg, "tls");
    std::string port = ConfigOf(cfg, "port");
    v["email.tls"] = tls == "implicit" || (tls.empty() && port == "465") ? "implicit"
                     : tls == "starttls"                                  ? "starttls"
                                                                          : "auto";
    if (port.empty()) v["email.port"] = "587";
    if (ConfigOf(cfg, "provider").empty()) v["email.provider"] = "other";
  } else if (form.Type == "teams") {
    v["teams.logo"] = ConfigOf(cfg, "no_logo") == "true" ? "" : "true";
  } else if (form.Type == "webhook") {
    if (ConfigOf(cfg, "format").empty()) v["webhook.format"] = "generic";
  } else if (form.Type == "prtg") {
    // A push channel is shown as one; saving it turns it into a pull channel.
    v["prtg.mode"] = ConfigOf(cfg, "mode") == "pull" ? "pull" : "push";
    if (!notify::ValidPullKey(ConfigOf(cfg, "pull_key"))) v["prtg.pull_key"] = notify::NewPullKey();
    if (ConfigOf(cfg, "warn_days").empty()) v["prtg.warn_days"] = "14";
    if (ConfigOf(cfg, "error_days").empty()) v["prtg.error_days"] = "7";
  }
}

targetRead readTargetForm(const httpd::Request& r, std::string_view id, std::string_view type,
                          const channelConfig& stored) {
  targetRead out;
  views::TargetForm& f = out.Form;
  f.ID = std::string(id);
  f.Type = std::string(type);
  f.New = id.empty();
  f.Name = Posted(r, "name");
  f.Enabled = !r.PostForm().Get("enabled").empty();
  f.Language = FormLanguage(r.PostForm().Get("language"));
  f.BaseURL = BaseURLOf(r.PostForm().Get("base_url"));
  const auto fields = fieldsOf(type);
  if (fields.empty()) {
    out.Err = i18n::E("err.notif.type");
    return out;
  }

  channelConfig& cfg = out.Config;
  cfg = stored;
  for (const auto& field : fields) {
    std::string name = inputName(field);
    std::string v = Posted(r, name);
    switch (field.Kind) {
      case fieldKind::Text:
        f.Values[name] = v;
        SetOrErase(cfg, field.Key, v);
        break;
      case fieldKind::Switch:
        f.Values[name] = v.empty() ? "" : "true";
        SetOrErase(cfg, field.Key, v.empty() ? "" : "true");
        break;
      case fieldKind::Address:
        if (!v.empty()) f.Values[name] = v;
        [[fallthrough]];
      case fieldKind::Secret:
        // An empty input keeps what is stored.
        SetOrErase(cfg, field.Key, v.empty() ? ConfigOf(stored, field.Key) : v);
        break;
    }
  }
  for (std::string_view key : {"subject_template", "body_template"}) {
    std::string v = Posted(r, key);
    f.Values[std::string(key)] = v;
    SetOrErase(cfg, key, v);
  }
  cfg["language"] = f.Language;
  SetOrErase(cfg, "base_url", f.BaseURL);
  for (const auto& e : r.PostForm().All("event")) f.Events[e] = true;

  auto& v = f.Values;
  if (type == "email") {
    if (!r.PostForm().Get("email.auth").empty()) {
      v["email.auth"] = "true";
    } else {
      cfg.erase("username");
      cfg.erase("password");
    }
    if (ConfigOf(cfg, "tls") == "auto") cfg.erase("tls");
    SetOrErase(cfg, "to", base::Join(notify::Recipients(ConfigOf(cfg, "to")), ", "));
  } else if (type == "teams") {
    cfg.erase("no_logo");
    if (r.PostForm().Get("teams.logo").empty()) {
      cfg["no_logo"] = "true";
    } else {
      v["teams.logo"] = "true";
    }
  } else if (type == "webhook") {
    if (!r.PostForm().Get("webhook.secret_clear").empty()) cfg.erase("secret");
    if (ConfigOf(cfg, "header_name").empty()) cfg.erase("header_value");
    if (ConfigOf(cfg, "format").empty()) {
      cfg["format"] = "generic";
      v["webhook.format"] = "generic";
    }
  } else if (type == "prtg") {
    for (std::string_view key : {"base_url", "subject_template", "body_template", "url", "sensor"}) {
      cfg.erase(std::string(key));
    }
    cfg["mode"] = "pull";
    if (!notify::ValidPullKey(ConfigOf(cfg, "pull_key"))) cfg["pull_key"] = notify::NewPullKey();
    v["prtg.mode"] = "pull";
    v["prtg.pull_key"] = cfg["pull_key"];
  }
  // What is stored is what an empty input keeps; a typed or removed secret is not.
  for (const auto& field : fields) {
    if (field.Kind != fieldKind::Secret && field.Kind != fieldKind::Address) continue;
    std::string name = inputName(field);
    std::string kept = Posted(r, name).empty() ? ConfigOf(cfg, field.Key) : "";
    if (kept.empty()) continue;
    f.Stored[name] = true;
    if (field.Kind == fieldKind::Address) f.Masks[name] = maskAddress(kept);
  }

  if (type != "prtg") {
    for (std::string_view trigger : kRuleOrder) {
      if (f.Events.contains(std::string(trigger)) || (trigger == "renewed" && f.Events.contains("issued"))) {
        out.Triggers.emplace_back(trigger);
      }
    }
  }
  if (f.Name.empty()) f.Name = views::T(uiContext(r), "notif.type." + std::string(type));
  if (auto valid = validateTarget(type, cfg); !valid) out.Err = std::move(valid).error();
  return out;
}

Result<void> validateTarget(std::string_view type, const channelConfig& cfg) {
  if (type == "email") {
    QV_RETURN_IF_ERROR(ValidateEmail(cfg));
  } else if (type == "teams") {
    if (!WebAddress(ConfigOf(cfg, "webhook_url"))) return i18n::E("err.notif.teams_url");
  } else if (type == "webhook") {
    if (!WebAddress(ConfigOf(cfg, "url"))) return i18n::E("err.notif.url");
  } else if (type == "telegram") {
    if (!BotToken(ConfigOf(cfg, "bot_token"))) return i18n::E("err.notif.telegram_token");
    if (ConfigOf(cfg, "chat_id").empty()) return i18n::E("err.notif.telegram_chat");
  }
  if (std::string base = ConfigOf(cfg, "base_url"); !base.empty() && !WebAddress(base)) {
    return i18n::E("err.notif.base_url");
  }
  return CheckTemplates(cfg);
}

void withholdMovedSecrets(const httpd::Request& r, std::string_view type, const channelConfig& stored,
                          channelConfig& cfg) {
  auto same = [&](std::string_view key) { return ConfigOf(cfg, key) == ConfigOf(stored, key); };
  // A typed secret is the user's own choice for the typed address.
  auto withhold = [&](std::string_view key) {
    bool kept = Posted(r, std::string(type) + "." + std::string(key)).empty() && !ConfigOf(stored, key).empty();
    if (kept) cfg.erase(std::string(key));
    return kept;
  };
  if (type == "email") {
    // The sender connects to 587 when no port is stored, as the form shows.
    auto port = [](const channelConfig& c) {
      std::string p = ConfigOf(c, "port");
      return p.empty() ? std::string("587") : p;
    };
    // Without its password the user name stays out too: a sign-in with an
    // empty password would still tell the other server who is asking.
    if ((!same("host") || port(cfg) != port(stored) || !same("username")) && withhold("password")) {
      cfg.erase("username");
    }
  } else if (type == "webhook") {
    if (!same("url")) {
      withhold("secret");
      withhold("header_value");
    }
  }
}

}  // namespace quorvane::web
