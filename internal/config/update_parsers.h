#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

// The self-update package reads the same two keys with these parsers; they
// live here because configuration validation needs them and the self-update
// package builds on this one.
namespace quorvane::config {

// The update mode: trimmed and lower-cased; empty text gives "auto".
// Anything but auto, notify or off fails with err.update.mode, whose
// argument is text as passed.
Result<std::string> ParseMode(std::string_view text);

// A daily span of local time for automatic installs.
struct Window {
  int Start = 0;  // minutes after midnight
  int End = 0;
  bool Set = false;  // false: no restriction
  bool operator==(const Window&) const = default;
};

// "HH:MM-HH:MM" (white space around each part allowed); empty text gives a
// window that is not set. Fails with err.update.window and the trimmed text.
Result<Window> ParseWindow(std::string_view text);

}  // namespace quorvane::config
