#pragma once

// Versions as the installer reads them: from its own build, the payload and
// the installed server program.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::winsetup {

// A parsed version. Versions order by parts alone, element by element; of
// two where one is a prefix of the other the shorter is the smaller, so an
// empty Ver (no version found) is older than every version.
struct Ver {
  std::vector<std::int64_t> parts;  // 2 to 4 numbers; empty when the text was no version
  std::string raw;                  // the trimmed text with its prefix and suffixes

  // raw, or "unknown" when there are no parts.
  std::string String() const;

  friend std::strong_ordering operator<=>(const Ver& a, const Ver& b) { return a.parts <=> b.parts; }
  friend bool operator==(const Ver& a, const Ver& b) { return a.parts == b.parts; }
};

// Parses "v1.0.15.195+c74531c", "1.2" or " 2.0.1-rc1 ". Returns an empty Ver
// and false for anything with fewer than 2 or more than 4 numeric parts.
std::pair<Ver, bool> ParseVer(std::string_view text);

// The version text that a program file's bytes carry for a source revision:
// the first "v<a>.<b>.<c>.<d>+<commit>" whose commit shares at least 7
// leading characters with the revision, cut to the shared characters
// ("-dirty" kept only when the whole commit was shared). Empty when none
// qualifies or the revision is shorter than 7 characters.
std::string VersionIn(std::string_view content, std::string_view revision);

}  // namespace quorvane::winsetup
