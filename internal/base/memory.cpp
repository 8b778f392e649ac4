#include "base/memory.h"

// Any C library header tells whether it is glibc.
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace quorvane::base {

void BoundAllocatorArenas() {
#if defined(__GLIBC__)
  ::mallopt(M_ARENA_MAX, kMaxAllocatorArenas);
#endif
}

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace quorvane::base
