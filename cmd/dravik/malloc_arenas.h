// The allocator's arenas at start-up.
#pragma once

namespace dravik {

// The arenas the C library's allocator may keep. By default it keeps up to eight per core, and
// with some seventy handler and I/O threads each arena that a thread happens to get keeps freed
// pages of its own: under a steady load the server's resident memory was a sixth higher and
// still crept up after ten minutes, while the heap in use stayed under 5 MB. With four it stays
// flat, at no rate that could be told apart (the threads' own caches take most small
// allocations without touching an arena).
inline constexpr int MallocArenas = 4;

// Caps the arenas at MallocArenas unless MALLOC_ARENA_MAX is in the environment, which then
// holds. Called first thing in main, before any other thread exists.
void LimitMallocArenas();

}  // namespace dravik
