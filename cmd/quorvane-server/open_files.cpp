#include "open_files.h"

#include "httpd/server.h"

namespace quorvane::servercmd {
namespace {

constexpr std::uint64_t kReservedFiles = 256;

}  // namespace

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
