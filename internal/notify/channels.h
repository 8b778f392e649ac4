#pragma once

#include <string>

namespace quorvane::notify {

// A chat that a Telegram bot can write to, as TelegramChats finds it.
struct TelegramChat {
  std::string ID;     // the chat ID in decimal (negative for groups)
  std::string Title;  // the chat's title, else the person's name, else the user name
  std::string Kind;   // Telegram's chat type: "private", "group", "supergroup", "channel"
};

// The generic webhook format for a fixed example event, indented by two
// blanks; empty text if it cannot be encoded. Never fails otherwise.
std::string ExampleWebhookJSON();

}  // namespace quorvane::notify
