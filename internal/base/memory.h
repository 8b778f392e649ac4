#pragma once

// How the allocator holds on to memory the program has freed. glibc gives
// threads arenas of their own (up to eight per core) and keeps what was freed
// in an arena for that arena's next requests: the few large requests of a
// burst on many workers (discovery reports of some MB) would each hold their
// peak for good.

namespace quorvane::base {

// Arenas the allocator may keep for the threads of this process.
inline constexpr int kMaxAllocatorArenas = 2;

// Bounds the allocator's arenas to kMaxAllocatorArenas; the threads' caches
// still serve small requests without a lock. Call it before any thread
// exists. Does nothing where the allocator has no such setting.
void BoundAllocatorArenas();

// Hands the memory the arenas keep free back to the system. Costs a walk
// over the free lists: call it after a request that needed much, not after
// every one. Does nothing where the allocator has no such call.
void ReleaseFreeMemory();

}  // namespace quorvane::base
