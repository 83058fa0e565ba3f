#include "stats/tracer/detail/ids.h"

#include <chrono>
#include <functional>
#include <random>
#include <thread>

namespace dravik::tracer::detail {

namespace {

// A generator for each thread, seeded once when the thread draws its first id: one generator
// behind one lock made every span of every request thread wait for the others.
std::mt19937_64& threadGenerator() {
  thread_local std::mt19937_64 generator = [] {
    std::random_device device;
    const auto clock = static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    const auto thread = static_cast<std::uint64_t>(std::hash<std::thread::id>{}(std::this_thread::get_id()));
    std::seed_seq seed{static_cast<std::uint32_t>(device()), static_cast<std::uint32_t>(device()),
                       static_cast<std::uint32_t>(clock), static_cast<std::uint32_t>(clock >> 32),
                       static_cast<std::uint32_t>(thread), static_cast<std::uint32_t>(thread >> 32)};
    return std::mt19937_64(seed);
  }();
  return generator;
}

}  // namespace

std::int64_t randomID() { return static_cast<std::int64_t>(threadGenerator()() >> 1); }

std::pair<std::int64_t, std::int64_t> randomID2() {
  const std::int64_t id = randomID();
  return {id, id};
}

}  // namespace dravik::tracer::detail
