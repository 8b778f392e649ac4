#pragma once

// The open-file limit of the server process.

#include <cstdint>
#include <string>

namespace quorvane::servercmd {

struct openFileLimit {
  std::uint64_t Soft = 0;
  std::uint64_t Hard = 0;
  // Where the system has no such limit, what the log says of it once.
  std::string Note;
};

// Raises the soft RLIMIT_NOFILE to the hard one, as Go and nginx do: a
// service gets a soft limit of 1024 by default, far fewer descriptors than
// the listeners accept connections. Returns the limit in force afterwards.
openFileLimit raiseOpenFileLimit();

// The descriptors that listeners with the framework's connection cap may
// hold at once, with a reserve for the database, the logs and the server's
// own outgoing connections.
std::uint64_t openFilesNeeded(int listeners);

// The warning to write when soft cannot hold needed descriptors; empty
// text when it can.
std::string openFileWarning(std::uint64_t soft, std::uint64_t needed);

}  // namespace quorvane::servercmd
