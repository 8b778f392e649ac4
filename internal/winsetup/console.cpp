#include "winsetup/console.h"

namespace quorvane::winsetup {

bool LeaveOwnConsole(Console& console) {
  if (console.Attached() != 1) return false;
  console.Free();
  return true;
}

}  // namespace quorvane::winsetup
