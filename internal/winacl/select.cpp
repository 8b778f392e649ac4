#include "base/clock.h"
#include "winacl/system.h"
#include "winacl/winacl.h"

namespace quorvane::winacl {

Platform& DefaultPlatform() {
#if defined(_WIN32)
  // Never destroyed: account lookups of a walk may outlive a late caller.
  static Platform* const platform = NewWindowsPlatform(NewWin32System(), base::RealClock::Get()).release();
#else
  // Never destroyed: account lookups of a walk may outlive a late caller.
  static Platform* const platform = NewUnixPlatform().release();
#endif
  return *platform;
}

}  // namespace quorvane::winacl
