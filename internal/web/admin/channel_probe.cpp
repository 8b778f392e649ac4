// The test message of the channel form and the Telegram chat lookup: both
// answer a fragment into the form, failures included, and change no
// stored channel.

#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "httpd/request.h"
#include "httpd/response.h"
#include "i18n/message.h"
#include "logging/logging.h"
#include "notify/dispatcher.h"
#include "notify/explain.h"
#include "store/channel_repo.h"
#include "web/admin/notification_pages.h"
#include "web/admin/notifications_internal.h"
#include "web/core/http.h"
#include "web/views/notifications.h"
#include "web/views/text.h"

namespace quorvane::web {

std::pair<std::string, std::string> explainSendError(const base::Context& ctx, const Error& err) {
  // A failure of the connection has its hint whatever steps are written
  // around it (the HTTP client's own are in the catalogue too); the steps
  // follow as the detail, in the reader's language.
  if (std::string hint = notify::Explain(err); !hint.empty()) {
    return {views::T(ctx, "notif.err." + hint), i18n::ErrorIn(views::uiLang(ctx), err)};
  }
  if (const Error* localized = i18n::FirstLocalized(err)) {
    return {i18n::ErrorNodeIn(*localized, views::uiLang(ctx)), ""};
  }
  return {views::T(ctx, "notif.test_failed"), err.Message()};
}

namespace {

// Fragments answer 200 whatever they tell: the form shows them in place.
void WriteFragment(httpd::Response& w, const httpd::Request& r, const html::Component& fragment) {
  base::Context ctx = langContext(w, r);
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  std::string out;
  html::StringSink sink(out);
  html::Writer writer(sink, ctx);
  fragment(writer);
  if (writer.Finish()) w.Write(out);
}

void TestFailure(httpd::Response& w, const httpd::Request& r, std::string text, std::string detail = "") {
  WriteFragment(w, r, views::ChannelTestResult(false, std::move(text), std::move(detail)));
}

void ChatsFailure(httpd::Response& w, const httpd::Request& r, std::string text, std::string detail = "") {
  WriteFragment(w, r, views::TelegramChatResults(uiContext(r), std::move(text), std::move(detail), "", {}));
}

}  // namespace

void NotificationPages::handleTestTarget(httpd::Request& r, httpd::Response& w) {
  base::Context ctx = uiContext(r);
  if (!notificationsReady()) return TestFailure(w, r, views::T(ctx, "err.notifications_unavailable"));
  if (!parseFormBody(r) || !channelFormReadable(r)) return TestFailure(w, r, views::T(ctx, "err.invalid_form"));
  std::string id(base::TrimSpace(r.PostForm().Get("id")));
  auto stored = storedTarget(r.Context(), id);
  if (!stored) return TestFailure(w, r, views::T(ctx, "err.channel_not_found"));
  std::string type = stored->Channel ? stored->Channel->Type : std::string(base::TrimSpace(r.PostForm().Get("type")));
  targetRead read = readTargetForm(r, id, type, stored->Config);
  if (read.Err) return TestFailure(w, r, errText(r, *read.Err));
  withholdMovedSecrets(r, type, stored->Config, read.Config);
  auto sealed = notifier_->EncodeConfig(read.Config);
  if (!sealed) {
    deps_.logger->Error("seal test channel", {{"error", sealed.error()}});
    return TestFailure(w, r, views::T(ctx, "err.internal"));
  }
  // No ID: the outcome is recorded on no stored channel. The request's own
  // context bounds the send, so a closed tab ends it.
  store::NotificationChannel unsaved{.Name = read.Form.Name, .Type = type, .ConfigEnc = *sealed, .Enabled = true};
  auto sent = notify::SendTest(notifier_, r.Context(), unsaved);
  if (!sent) {
    recordAuditMsg(r.Context(), "channel_test", read.Form.Name, {i18n::M("msg.audit.test_failed", sent.error())});
    deps_.logger->Warn("notify: test message failed", {{"channel", read.Form.Name}, {"type", type}, {"error", sent.error()}});
    auto [text, detail] = explainSendError(ctx, sent.error());
    return TestFailure(w, r, std::move(text), std::move(detail));
  }
  recordAuditMsg(r.Context(), "channel_test", read.Form.Name, {i18n::M("msg.audit.test_ok")});
  std::string key = type == "prtg" ? "notif.test_ok.prtg_pull" : "notif.test_ok." + type;
  WriteFragment(w, r, views::ChannelTestResult(true, views::T(ctx, key), ""));
}

void NotificationPages::handleTelegramChats(httpd::Request& r, httpd::Response& w) {
  base::Context ctx = uiContext(r);
  if (!notificationsReady()) return ChatsFailure(w, r, views::T(ctx, "err.notifications_unavailable"));
  if (!parseFormBody(r) || !channelFormReadable(r)) return ChatsFailure(w, r, views::T(ctx, "err.invalid_form"));
  std::string token(base::TrimSpace(r.PostForm().Get("telegram.bot_token")));
  if (token.empty()) {
    auto stored = storedTarget(r.Context(), base::TrimSpace(r.PostForm().Get("id")));
    if (stored && stored->Channel) {
      if (auto it = stored->Config.find("bot_token"); it != stored->Config.end()) token = it->second;
    }
  }
  if (token.empty()) return ChatsFailure(w, r, views::T(ctx, "err.notif.telegram_token"));
  auto bot = notifier_->TelegramBot(r.Context(), token);
  if (!bot) {
    auto [text, detail] = explainSendError(ctx, bot.error());
    return ChatsFailure(w, r, std::move(text), std::move(detail));
  }
  auto chats = notifier_->TelegramChats(r.Context(), token);
  if (!chats) {
    auto [text, detail] = explainSendError(ctx, chats.error());
    return ChatsFailure(w, r, std::move(text), std::move(detail));
  }
  std::vector<views::TelegramChatRow> rows;
  for (const auto& chat : *chats) {
    std::string kind = chat.Kind == "private" || chat.Kind == "channel" ? chat.Kind : "group";
    rows.push_back({.ID = chat.ID, .Title = chat.Title, .Kind = std::move(kind)});
  }
  const auto& [first_name, user_name] = *bot;
  std::string label = user_name.empty() ? first_name : first_name + " (@" + user_name + ")";
  WriteFragment(w, r, views::TelegramChatResults(ctx, "", "", std::move(label), std::move(rows)));
}

}  // namespace quorvane::web
