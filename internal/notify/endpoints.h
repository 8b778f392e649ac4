#pragma once

#include <string_view>

namespace quorvane::notify {

// Addresses of other parties that the channels name, in one place.

// The public endpoint of the Telegram Bot API, without trailing "/".
inline constexpr std::string_view kTelegramAPI = "https://api.telegram.org";
// The published schema of the Adaptive Card format, written into Teams cards.
inline constexpr std::string_view kAdaptiveCardSchema = "http://adaptivecards.io/schemas/adaptive-card.json";
// An address of the public ntfy service, shown when an ntfy address lacks its topic.
inline constexpr std::string_view kNtfyExample = "https://ntfy.sh/my-topic";
// The placeholder web address of the example webhook payload.
inline constexpr std::string_view kExampleBaseURL = "https://quorvane.example.com";

}  // namespace quorvane::notify
