#include "stats/tracer/detail/ids.h"

#include <chrono>
#include <mutex>
#include <random>

namespace dravik::tracer::detail {

namespace {

std::uint64_t startNanoseconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// The one generator of the process, seeded once from the clock, and the lock that serialises
// every draw from it.
std::mt19937_64 seededIDGen{startNanoseconds()};
std::mutex seededIDLock;

std::int64_t drawLocked() { return static_cast<std::int64_t>(seededIDGen() >> 1); }

}  // namespace

std::int64_t randomID() {
  std::lock_guard lock(seededIDLock);
  return drawLocked();
}

std::pair<std::int64_t, std::int64_t> randomID2() {
  std::lock_guard lock(seededIDLock);
  const std::int64_t id = drawLocked();
  return {id, id};
}

}  // namespace dravik::tracer::detail
