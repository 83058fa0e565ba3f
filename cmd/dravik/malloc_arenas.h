// The allocator's arenas at start-up.
#pragma once

#include <cstddef>

namespace dravik {

// The arenas the C library's allocator may keep. Its default, eight per core, follows the machine
// rather than the threads that allocate: some seventy handler and I/O threads. Capped at four, the
// threads queued on the arenas' locks: two thirds of the futex calls of an authenticated request,
// and GET /health lost 30% of its rate on eight cores. With one arena per handler worker they
// rarely meet; the price is memory that each arena keeps freed for itself: a loaded server holds
// some 12 MB more (47 MB against 35 MB), growing by less than the soak's 5% after its first minute.
inline constexpr int MallocArenas = 64;

// The free space an arena keeps at its top, and the size from which a block is mapped on its own.
// With the library's defaults (128 KB, the first raised only by freeing a mapped block) a list
// answer of some 50-120 KB, freed at the end of each request, gave its pages back to the system
// and faulted them in again on the next: a madvise with a TLB shoot-down across every core per
// request, 40% of GET /check?size=100's server CPU. Kept, a loaded server holds some 8 MB more.
// At 1 MB the read of a header block over its 1 MB limit, whose buffer grows to between one and
// two limits, had that buffer mapped and unmapped for every such request, a TLB shoot-down across
// the cores each time: a caller resending a 2 MB header block halved GET /health's rate beside it
// and tripled its p99. At 2 MB the larger of those buffers still went back on each free. The
// price: after a run of such callers the server holds some 15 MB more (47 MB against 32 MB).
inline constexpr std::size_t MallocKeptTopBytes = 4 << 20;

// Sets the arena limit to MallocArenas unless MALLOC_ARENA_MAX is in the environment, and the trim
// and mapping thresholds to MallocKeptTopBytes unless MALLOC_TRIM_THRESHOLD_ or
// MALLOC_MMAP_THRESHOLD_ is; what the environment sets holds. Called first thing in main, before
// any other thread exists.
void LimitMallocArenas();

}  // namespace dravik
