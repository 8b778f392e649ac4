#pragma once

// The update mode and the daily window for automatic installs, over the
// parsers the configuration check uses.

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/timefmt.h"

namespace quorvane::selfupdate {

// "off" (no checks, no installs), "notify" (check and report only) or
// "auto" (check and install automatically).
using Mode = std::string;

// Trimmed and lower-cased; empty text gives "auto". Anything else fails
// with the localisable err.update.mode naming the text as given.
Result<Mode> ParseMode(std::string_view text);

// A daily span of local time; an unset window allows every time of day.
struct Window {
  int From = 0;  // minutes after midnight, 0 to 1439
  int To = 0;    // never equal to From in a set window
  bool Set = false;
  bool operator==(const Window&) const = default;

  // Whether the time of day lies in the window (seconds ignored); a window
  // with From after To wraps past midnight.
  bool Contains(const base::CivilTime& t) const;
  // The same for a point in time, taken in the local zone.
  bool Contains(base::Time t) const;
  // "HH:MM-HH:MM", or empty text for an unset window.
  std::string String() const;
};

// "HH:MM-HH:MM"; empty text gives an unset window. Fails with the
// localisable err.update.window naming the trimmed text.
Result<Window> ParseWindow(std::string_view text);

}  // namespace quorvane::selfupdate
