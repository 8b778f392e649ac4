#include "remoteinstall/log_line.h"

#include <fmt/format.h>

#include <vector>

#include "base/strings.h"
#include "base/timefmt.h"
#include "i18n/format.h"

namespace quorvane::remoteinstall {

std::string LogLine::In(std::string_view lang) const {
  std::string text;
  if (!Err) {
    text = Msg.In(lang);
  } else if (Msg.Key.empty()) {
    // Literal words have no catalogue text to carry the cause; it follows them.
    std::string words = base::Join(Msg.Args, " ");
    std::string cause = i18n::ErrorIn(lang, *Err);
    text = words.empty() ? cause : words + ": " + cause;
  } else {
    std::vector<i18n::Arg> args(Msg.Args.begin(), Msg.Args.end());
    text = i18n::ErrorIn(lang, i18n::WrapArgs(*Err, Msg.Key, std::move(args)));
  }
  auto c = base::ToLocal(At);
  return fmt::format("{:02d}:{:02d}:{:02d}  {}", c.Hour, c.Minute, c.Second, text);
}

}  // namespace quorvane::remoteinstall
