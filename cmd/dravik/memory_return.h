// Gives the allocator's freed memory back to the system after a burst.
#pragma once

#include <chrono>
#include <cstddef>
#include <thread>

namespace dravik {

// How much more resident memory than in use the allocator must hold, beyond what it held after
// the last return (or at the start), before it is asked to give its free pages back. What a loaded
// server's arenas keep free for the hot path (some 10 to 25 MB: see malloc_arenas.h) stays below it.
inline constexpr std::size_t MemoryReturnSlack = 32 << 20;

// The least time between two returns unless the setting says otherwise.
inline constexpr std::chrono::seconds MemoryReturnPeriod{3};

// A process that took less processor time than this in the last second is quiet; a busy one
// returns memory at most every MemoryReturnBusyFactor periods. During a burst of large answers a
// return every 3 s gave back pages that the next answers faulted in again at once.
inline constexpr std::chrono::milliseconds MemoryReturnQuietProcessorTime{100};
inline constexpr int MemoryReturnBusyFactor = 4;

// A task that looks once a second at how much of the process's resident memory the allocator holds
// free (resident bytes less the bytes in use) and, when that grew by more than MemoryReturnSlack
// since the last return and the last return is at least `period` ago (four periods while the
// process is busy), has the allocator give its free pages back (malloc_trim). A zero period
// starts no task.
class MemoryReturn {
 public:
  explicit MemoryReturn(std::chrono::milliseconds period);
  MemoryReturn(const MemoryReturn&) = delete;
  MemoryReturn& operator=(const MemoryReturn&) = delete;

 private:
  std::jthread thread_;
};

// The least time between two returns: the setting "qorvanta/service/api/server/memory_return"
// (a duration; 0 turns the returns off), else MemoryReturnPeriod.
std::chrono::milliseconds MemoryReturnSetting();

}  // namespace dravik
