#include "winacl/winacl.h"

namespace quorvane::winacl {

Platform& DefaultPlatform() {
#if defined(_WIN32)
#error "this tree has no Windows system layer for winacl; build it over NewWindowsPlatform"
#else
  // Never destroyed: account lookups of a walk may outlive a late caller.
  static Platform* const platform = NewUnixPlatform().release();
#endif
  return *platform;
}

}  // namespace quorvane::winacl
