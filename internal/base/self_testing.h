#pragma once

#include <string>

namespace quorvane::base::testing {

// The running test program as shell words, for a test that runs itself
// again inside a namespace it made: the program, preceded by its emulator
// in a cross build whose tests run under qemu-user.
std::string SelfCommand();

}  // namespace quorvane::base::testing
