#include "config/update_parsers.h"

#include <optional>

#include "base/strings.h"
#include "i18n/message.h"

namespace quorvane::config {
namespace {

std::optional<int> ClockTime(std::string_view part) {
  auto t = base::TrimSpace(part);
  auto colon = t.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto hour = base::ParseInt(t.substr(0, colon));
  auto minute = base::ParseInt(t.substr(colon + 1));
  if (!hour || !minute || *hour < 0 || *hour > 23 || *minute < 0 || *minute > 59) return std::nullopt;
  return static_cast<int>(*hour * 60 + *minute);
}

}  // namespace

Result<std::string> ParseMode(std::string_view text) {
  auto mode = base::ToLowerASCII(base::TrimSpace(text));
  if (mode.empty()) return std::string("auto");
  if (mode == "auto" || mode == "notify" || mode == "off") return mode;
  return i18n::E("err.update.mode", text);
}

Result<Window> ParseWindow(std::string_view text) {
  auto t = base::TrimSpace(text);
  if (t.empty()) return Window{};
  auto dash = t.find('-');
  if (dash != std::string_view::npos) {
    auto start = ClockTime(t.substr(0, dash));
    auto end = ClockTime(t.substr(dash + 1));
    if (start && end && *start != *end) return Window{.Start = *start, .End = *end, .Set = true};
  }
  return i18n::E("err.update.window", t);
}

}  // namespace quorvane::config
