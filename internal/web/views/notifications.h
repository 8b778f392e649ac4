#pragma once

// The notification channels page and the two fragments its form asks for:
// the outcome of a test message and the chats a Telegram bot has seen.
// Every text comes from the catalogue in ctx's UI language; every value is
// escaped. The components hold their arguments, so they may outlive them.

#include <string>
#include <vector>

#include "base/context.h"
#include "html/writer.h"
#include "web/views/frame.h"
#include "web/views/notify.h"

namespace quorvane::web::views {

// The whole page: the channel list beside the channel form, inside the
// page frame with the title "Notifications", then the form's script.
html::Component NotificationsPage(const base::Context& ctx, User user, NotificationsData data);

// A green box with text when ok; else a red box with text and, when not
// empty, the raw detail under it. text is already in the UI language.
html::Component ChannelTestResult(bool ok, std::string text, std::string detail);

// The answer to the chat search: the failure as a red ChannelTestResult when
// err is not empty, else the bot's name and one button per chat, in order.
html::Component TelegramChatResults(const base::Context& ctx, std::string err, std::string detail, std::string bot,
                                    std::vector<TelegramChatRow> chats);

}  // namespace quorvane::web::views
