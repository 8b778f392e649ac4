#pragma once

// The Session Manager's list of renames and deletions that wait for the next
// restart (a multi-string of source and destination pairs).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::winsetup {

// One entry of the pending list; an empty to deletes from.
struct pendingPair {
  std::string from;
  std::string to;
  bool operator==(const pendingPair&) const = default;
};

// The texts of a multi-string value (UTF-16 units, decoded to UTF-8; an
// unpaired surrogate becomes U+FFFD). Units after the last zero unit form
// one more text; an odd count whose last text is empty loses that text.
std::vector<std::string> splitMultiSZ(std::span<const std::uint16_t> units);

// Each pair as source, zero, destination, zero; one more zero at the end.
std::vector<std::uint16_t> joinMultiSZ(const std::vector<pendingPair>& pairs);

// The path without a leading "*" and its digits, then without "\??\".
std::string_view pendingPath(std::string_view text);

// The pairs whose source does not lie in folder (or is it), in order, and
// how many were dropped.
std::pair<std::vector<pendingPair>, int> withoutDir(const std::vector<pendingPair>& pairs, std::string_view folder);

}  // namespace quorvane::winsetup
