#pragma once

// Included by notify/*.cpp and its tests only.

#include <map>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "notify/event.h"
#include "notify/message.h"
#include "notify/sender.h"

namespace quorvane::notify {

// The value under key, or empty text.
std::string ConfigValue(const Config& cfg, std::string_view key);
// The message of ev for a channel with this configuration, rendered at now.
Message render(const Config& cfg, base::Time now, const Event& ev);
// The values an operator's templates can use.
std::map<std::string, std::string> templateData(const Message& m);
// The template's output with missing keys empty, or the template text itself
// when it does not parse or fails while running.
std::string renderTemplate(std::string_view tmpl, const std::map<std::string, std::string>& data);
// The test message's event at now: an example of an expiry warning.
Event testEvent(base::Time now);
// The display name of a deployment target type in lang.
std::string deployLabel(std::string_view lang, std::string_view type);

}  // namespace quorvane::notify
