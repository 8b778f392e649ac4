#include "open_files.h"

#include <sys/resource.h>

#include "httpd/server.h"

namespace quorvane::servercmd {
namespace {

constexpr std::uint64_t kReservedFiles = 256;

}  // namespace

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

std::uint64_t openFilesNeeded(int listeners) {
  return static_cast<std::uint64_t>(listeners) * httpd::ServerOptions{}.MaxConnections + kReservedFiles;
}

std::string openFileWarning(std::uint64_t soft, std::uint64_t needed) {
  if (soft >= needed) return "";
  return "the open-file limit is " + std::to_string(soft) + ", fewer than the " + std::to_string(needed) +
         " descriptors the listeners may need: connections beyond it fail; raise it (LimitNOFILE= in the service "
         "unit, ulimit -n)";
}

}  // namespace quorvane::servercmd
