#include <limits>

#include "open_files.h"

namespace quorvane::servercmd {

// Windows counts no sockets or files against a per-process limit of this kind.
openFileLimit raiseOpenFileLimit() {
  constexpr auto kNone = std::numeric_limits<std::uint64_t>::max();
  return {.Soft = kNone, .Hard = kNone, .Note = "the open-file limit does not apply on Windows"};
}

}  // namespace quorvane::servercmd
