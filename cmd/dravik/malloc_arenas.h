// The allocator's arenas at start-up.
#pragma once

namespace dravik {

// The arenas the C library's allocator may keep. Its default, eight per core, follows the machine
// rather than the threads that allocate: some seventy handler and I/O threads. Capped at four, the
// threads queued on the arenas' locks: two thirds of the futex calls of an authenticated request,
// and GET /health lost 30% of its rate on eight cores. With one arena per handler worker they
// rarely meet; the price is memory that each arena keeps freed for itself: a loaded server holds
// some 12 MB more (47 MB against 35 MB), growing by less than the soak's 5% after its first minute.
inline constexpr int MallocArenas = 64;

// Sets the arena limit to MallocArenas unless MALLOC_ARENA_MAX is in the environment, which then
// holds. Called first thing in main, before any other thread exists.
void LimitMallocArenas();

}  // namespace dravik
