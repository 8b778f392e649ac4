#include "remoteinstall/log_line.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "base/timefmt.h"
#include "i18n/catalog.h"

namespace quorvane::remoteinstall {
namespace {

// Times print in a fixed zone one hour ahead of UTC, set before main.
[[maybe_unused]] const bool kZoneSet = [] {
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  return true;
}();

TEST(LogLineTest, RendersTimeAndMessageInTheLanguage) {
  auto at = *base::ParseRFC3339("2026-01-10T13:04:05Z");
  Error plain("connection refused");
  Error loc = i18n::E("msg.install.done");
  const struct {
    std::string_view name;
    LogLine line;
    std::string_view lang;
    std::string want;
  } kCases[] = {
      {.name = "message in german", .line = {.At = at, .Msg = i18n::M("msg.install.done")}, .lang = "de",
       .want = "14:04:05  fertig"},
      {.name = "program output keeps its own blanks", .line = {.At = at, .Msg = i18n::Raw("  output line")},
       .lang = "de", .want = "14:04:05    output line"},
      {.name = "error with its cause", .line = {.At = at, .Msg = i18n::M("msg.install.failed"), .Err = plain},
       .lang = "de", .want = "14:04:05  fehlgeschlagen: connection refused"},
      {.name = "localisable cause in the language",
       .line = {.At = at, .Msg = i18n::M("msg.install.failed"), .Err = loc}, .lang = "de",
       .want = "14:04:05  fehlgeschlagen: fertig"},
      {.name = "english", .line = {.At = at, .Msg = i18n::M("msg.install.failed"), .Err = plain}, .lang = "en",
       .want = "14:04:05  failed: connection refused"},
      {.name = "literal words with an error", .line = {.At = at, .Msg = i18n::Raw("copy"), .Err = plain},
       .lang = "en", .want = "14:04:05  copy: connection refused"},
      {.name = "unknown key", .line = {.At = at, .Msg = i18n::M("no.such.key")}, .lang = "de",
       .want = "14:04:05  no.such.key"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.line.In(c.lang), c.want);
  }
}

}  // namespace
}  // namespace quorvane::remoteinstall
