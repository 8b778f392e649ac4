#pragma once

// Stops the swap and the rollbacks at a named point: tests make the
// operation fail there, and the kill driver ends the process there.
//
// The points: "swap.temp", "swap.write", "swap.mode", "swap.run",
// "swap.link", "swap.rename", "swap.sync" (the swap, in this order, with the
// pending record saved between "swap.run" and "swap.link"; "swap.sync", after
// the swap, only stops the process); "restore.aside", "restore.backup",
// "restore.keep" (putting the backup back); "state.save" (every save of the
// state file).

#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvane::selfupdate::testing {

// While it lives, the named point fails with "stopped at <name>".
class FailAt {
 public:
  explicit FailAt(std::string name);
  ~FailAt();
  FailAt(const FailAt&) = delete;
  FailAt& operator=(const FailAt&) = delete;
};

// From now on the process kills itself (SIGKILL) at the named point.
void KillAt(std::string name);

}  // namespace quorvane::selfupdate::testing
