// The notifications page and the forms that save and delete a channel.

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "base/strings.h"
#include "httpd/request.h"
#include "httpd/response.h"
#include "httpd/values.h"
#include "i18n/message.h"
#include "logging/logging.h"
#include "notify/channels.h"
#include "notify/dispatcher.h"
#include "store/channel_repo.h"
#include "store/rule_repo.h"
#include "web/admin/notification_pages.h"
#include "web/admin/notifications_internal.h"
#include "web/core/http.h"
#include "web/views/notifications.h"
#include "web/views/text.h"

namespace quorvane::web {

namespace {

// Any https address of a web interface, shown as an example.
constexpr std::string_view kBaseURLExample = "https://certs.example.com";
// The channel form's own limit on the name.
constexpr std::size_t kMaxChannelNameChars = 80;

// "renewed" is offered and counted as "issued".
std::string shownTrigger(std::string_view trigger) {
  return trigger == "renewed" ? std::string("issued") : std::string(trigger);
}

}  // namespace

// What no browser sends: text that is not UTF-8, or a name past the form's
// limit or with control characters.
bool channelFormReadable(const httpd::Request& r) {
  if (!formIsUTF8(r)) return false;
  std::string_view name = base::TrimSpace(r.PostForm().Get("name"));
  return charCount(name) <= kMaxChannelNameChars && !hasControl(name);
}

NotificationPages::NotificationPages(core::Deps& deps, crypto::Cipher* cipher, notify::Dispatcher* notifier,
                                     httpd::Handler not_found)
    : core::Wing(deps), cipher_(cipher), notifier_(notifier), notFound_(std::move(not_found)) {}

bool NotificationPages::notificationsReady() const {
  return deps_.channels != nullptr && deps_.rules != nullptr && cipher_ != nullptr && notifier_ != nullptr;
}

Result<storedChannel> NotificationPages::storedTarget(const base::Context& ctx, std::string_view id) const {
  storedChannel out;
  if (id.empty()) return out;
  auto got = deps_.channels->Get(ctx, id);
  if (!got) return Error::Wrap("get channel", std::move(got).error());
  if (!got->has_value()) return Error(store::ErrNoRows);
  auto cfg = notifier_->DecodeConfig((*got)->ConfigEnc);
  if (!cfg) return std::move(cfg).error();
  out.Channel = std::move(**got);
  out.Config = std::move(*cfg);
  return out;
}

Result<void> NotificationPages::saveTarget(const base::Context& ctx, const store::NotificationChannel* stored, targetRead& read) {
  QV_ASSIGN_OR_RETURN(std::string sealed, notifier_->EncodeConfig(read.Config));
  store::NotificationChannel ch;
  if (stored != nullptr) {
    ch = *stored;
  } else {
    ch.Type = read.Form.Type;
  }
  ch.Name = read.Form.Name;
  ch.ConfigEnc = std::move(sealed);
  ch.Enabled = read.Form.Enabled;
  // The channel, its rules and the audit entry, all of them or none.
  auto written = writeInTransaction(ctx, "save channel", [&](store::Tx& tx) -> Result<void> {
    if (stored != nullptr) {
      QV_ASSIGN_OR_RETURN(bool found, deps_.channels->Update(tx, ch));
      if (!found) return Error(store::ErrNoRows);
    } else {
      QV_RETURN_IF_ERROR(deps_.channels->Create(tx, ch));
    }
    QV_RETURN_IF_ERROR(deps_.rules->ReplaceForChannel(tx, ch.ID, read.Triggers));
    return recordAuditIn(tx, ctx, stored != nullptr ? "channel_update" : "channel_create", read.Form.Name,
                         read.Form.Type);
  });
  if (!written) {
    if (base::ToLowerASCII(written.error().Message()).find("unique") != std::string::npos) {
      return i18n::E("err.notif.name_taken", ch.Name);
    }
    return written;
  }
  read.Form.ID = ch.ID;
  return Ok();
}

std::optional<views::TargetForm> NotificationPages::loadTargetForm(httpd::Response& w, httpd::Request& r, std::string_view id) {
  if (id.empty() || !notificationsReady()) return newTargetForm(r);
  const base::Context& ctx = r.Context();
  auto got = deps_.channels->Get(ctx, id);
  if (!got) {
    deps_.logger->Error("get channel", {{"error", got.error()}});
    uiError(w, r, 500, "err.internal");
    return std::nullopt;
  }
  if (!got->has_value()) return newTargetForm(r);
  const store::NotificationChannel& ch = **got;
  channelConfig cfg;
  if (auto decoded = notifier_->DecodeConfig(ch.ConfigEnc)) {
    cfg = std::move(*decoded);
  } else {
    deps_.logger->Error("decode channel", {{"channel", ch.ID}, {"error", decoded.error()}});
  }
  views::TargetForm form;
  form.ID = ch.ID;
  form.Type = ch.Type;
  form.Name = ch.Name;
  form.Enabled = ch.Enabled;
  form.New = false;
  auto lang = cfg.find("language");
  form.Language = lang != cfg.end() && lang->second == "de" ? "de" : "en";
  if (auto base = cfg.find("base_url"); base != cfg.end()) form.BaseURL = base->second;
  fillTargetValues(form, cfg);
  auto rules = deps_.rules->List(ctx);
  if (!rules) {
    deps_.logger->Error("list rules", {{"error", rules.error()}});
    uiError(w, r, 500, "err.internal");
    return std::nullopt;
  }
  for (const auto& rule : *rules) {
    if (rule.ChannelID == ch.ID) form.Events[shownTrigger(rule.Trigger)] = true;
  }
  return form;
}

void NotificationPages::renderNotifications(httpd::Response& w, httpd::Request& r, const views::TargetForm& form, int status) {
  views::NotificationsData data;
  if (deps_.channels != nullptr && deps_.rules != nullptr) {
    const base::Context& ctx = r.Context();
    auto channels = deps_.channels->List(ctx);
    if (!channels) {
      deps_.logger->Error("list channels", {{"error", channels.error()}});
      return uiError(w, r, 500, "err.internal");
    }
    auto rules = deps_.rules->List(ctx);
    if (!rules) {
      deps_.logger->Error("list rules", {{"error", rules.error()}});
      return uiError(w, r, 500, "err.internal");
    }
    std::map<std::string, std::map<std::string, bool>> triggers;
    for (const auto& rule : *rules) triggers[rule.ChannelID][shownTrigger(rule.Trigger)] = true;
    for (const auto& ch : *channels) {
      views::TargetRow row{.ID = ch.ID,
                           .Name = ch.Name,
                           .Type = ch.Type,
                           .Enabled = ch.Enabled,
                           .LastSent = ch.LastSentAt,
                           .LastError = ch.LastError,
                           .LastErrorAt = ch.LastErrorAt};
      const auto& events = triggers[ch.ID];
      row.Preset = std::string(views::TriggerPreset(events));
      row.Events = static_cast<std::int64_t>(events.size());
      if (ch.Type == "prtg" && notifier_ != nullptr) {
        auto cfg = notifier_->DecodeConfig(ch.ConfigEnc);
        row.Pull = cfg && cfg->contains("mode") && cfg->at("mode") == "pull";
      }
      data.Targets.push_back(std::move(row));
    }
  }
  data.Form = form;
  data.BaseURLExample = std::string(kBaseURLExample);
  data.WebhookExample = notify::ExampleWebhookJSON();
  auto key = form.Values.find("prtg.pull_key");
  data.PullURL = std::string(requestIsTLS(r) ? "https://" : "http://") + r.Host() + "/prtg/" +
                 (key == form.Values.end() ? "" : key->second);
  base::Context ctx = langContext(w, r);
  CurrentUser user = userFrom(r.Context()).value_or(CurrentUser{});
  views::User frame = viewUser(ctx, user.Username, user.Role, user.CSRF);
  renderPageStatus(w, ctx, status, [frame, data = std::move(data)](const base::Context& c, html::Writer& out) {
    views::NotificationsPage(c, frame, data)(out);
  });
}

void NotificationPages::handleNotificationsPage(httpd::Request& r, httpd::Response& w) {
  auto form = loadTargetForm(w, r, r.Query().Get("edit"));
  if (!form) return;
  if (!r.Query().Get("saved").empty()) form->Flash = views::T(uiContext(r), "notif.saved");
  renderNotifications(w, r, *form, 200);
}

void NotificationPages::handleSaveChannelForm(httpd::Request& r, httpd::Response& w) {
  if (!notificationsReady()) return uiError(w, r, 503, "err.notifications_unavailable");
  if (!parseFormBody(r) || !channelFormReadable(r)) return uiError(w, r, 400, "err.invalid_form");
  const base::Context& ctx = r.Context();
  std::string id(r.PathValue("id"));
  auto stored = storedTarget(ctx, id);
  if (!stored) {
    deps_.logger->Error("load channel", {{"error", stored.error()}});
    return uiError(w, r, 404, "err.channel_not_found");
  }
  const store::NotificationChannel* ch = stored->Channel ? &*stored->Channel : nullptr;
  std::string type = ch != nullptr ? ch->Type : std::string(base::TrimSpace(r.PostForm().Get("type")));
  targetRead read = readTargetForm(r, id, type, stored->Config);
  if (!read.Err) {
    if (auto saved = saveTarget(ctx, ch, read); !saved) read.Err = std::move(saved).error();
  }
  if (read.Err) {
    read.Form.Error = errText(r, *read.Err);
    return renderNotifications(w, r, read.Form, 422);
  }
  notify::PushStatusSoon(notifier_);
  httpd::Redirect(r, w, "/notifications?saved=1&edit=" + httpd::QueryEscape(read.Form.ID), 303);
}

// A failed delete answers as one and leaves no audit entry: the entry
// would tell of a deletion that did not happen.
void NotificationPages::handleDeleteChannelForm(httpd::Request& r, httpd::Response& w) {
  if (deps_.channels == nullptr) return uiError(w, r, 503, "err.notifications_unavailable");
  const base::Context& ctx = r.Context();
  std::string id(r.PathValue("id"));
  auto got = deps_.channels->Get(ctx, id);
  if (!got) {
    deps_.logger->Error("get channel", {{"error", got.error()}});
    return uiError(w, r, 500, "err.internal");
  }
  // The address's ID is shown as the logs show typed names.
  std::string name = got->has_value() ? (*got)->Name : logName(id);
  auto deleted = writeInTransaction(ctx, "delete channel", [&](store::Tx& tx) -> Result<void> {
    QV_RETURN_IF_ERROR(deps_.channels->Delete(tx, id));
    return recordAuditIn(tx, ctx, "channel_delete", name, "");
  });
  if (!deleted) {
    deps_.logger->Error("delete channel", {{"error", deleted.error()}});
    return uiError(w, r, 500, "err.internal");
  }
  httpd::Redirect(r, w, "/notifications", 303);
}

}  // namespace quorvane::web
