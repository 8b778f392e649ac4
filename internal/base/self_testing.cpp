#include "base/self_testing.h"

#include <filesystem>

namespace quorvane::base::testing {

std::string SelfCommand() {
  // Under qemu-user the link names the emulated program, not qemu.
  std::string self = "'" + std::filesystem::read_symlink("/proc/self/exe").string() + "'";
#ifdef QV_TEST_EMULATOR
  return "'" QV_TEST_EMULATOR "' " + self;
#else
  return self;
#endif
}

}  // namespace quorvane::base::testing
