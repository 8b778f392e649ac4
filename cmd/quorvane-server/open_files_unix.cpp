#include <sys/resource.h>

#include "open_files.h"

namespace quorvane::servercmd {

openFileLimit raiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return {};
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    // The kernel refuses more than fs.nr_open even below the hard limit;
    // the limit then stays as it was.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return {.Soft = static_cast<std::uint64_t>(lim.rlim_cur), .Hard = static_cast<std::uint64_t>(lim.rlim_max)};
}

}  // namespace quorvane::servercmd
