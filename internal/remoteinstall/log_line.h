#pragma once

// One line of a remote installation's log, kept as a stored message so each
// page can render it in its own language.

#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "i18n/message.h"

namespace quorvane::remoteinstall {

struct LogLine {
  base::Time At;             // when it was written, by the server's clock
  i18n::Msg Msg;             // what happened; an empty key means the arguments are literal words
  std::optional<Error> Err;  // the failure the line reports, if any

  // "15:04:05  text": the time of day in the server's local zone, two
  // blanks, then the message in lang. With Err the message is rendered as a
  // localisable error whose last argument is the cause (in lang where the
  // cause is itself localisable, else in its own words).
  std::string In(std::string_view lang) const;
};

}  // namespace quorvane::remoteinstall
