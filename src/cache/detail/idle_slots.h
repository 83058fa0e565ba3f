// The idle connections of one server, taken and given back without a lock.
//
// Every call of every worker takes a connection and gives it back, several times per request: a
// mutex there made the workers queue behind each other's hand-offs, each wake-up costing more than
// the critical section it waited for. Each slot's state (empty, idle, busy) changes by
// compare-and-swap instead, and a thread starts its search at a slot of its own, so at full load
// each worker mostly takes back the connection it gave back last and touches no slot another uses.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <new>

namespace dravik::cache::detail {

template <class T>
class IdleSlots {
 public:
  using Ptr = std::unique_ptr<T>;

  // At most capacity kept; zero keeps none.
  explicit IdleSlots(std::size_t capacity) : size_(capacity), slots_(std::make_unique<slot[]>(capacity)) {}
  IdleSlots(const IdleSlots&) = delete;
  IdleSlots& operator=(const IdleSlots&) = delete;

  // An idle one, this thread's own slot first; null when none is idle.
  Ptr Take() {
    for (std::size_t i = 0, at = home(); i < size_; ++i, at = next(at)) {
      slot& s = slots_[at];
      int expected = kIdle;
      if (s.state.load(std::memory_order_relaxed) != kIdle ||
          !s.state.compare_exchange_strong(expected, kBusy, std::memory_order_acquire)) {
        continue;
      }
      Ptr out = std::move(s.value);
      s.state.store(kEmpty, std::memory_order_release);
      return out;
    }
    return nullptr;
  }

  // Keeps the value in an empty slot, this thread's own first; with every slot taken the value is
  // dropped.
  void Give(Ptr value) {
    for (std::size_t i = 0, at = home(); i < size_; ++i, at = next(at)) {
      slot& s = slots_[at];
      int expected = kEmpty;
      if (s.state.load(std::memory_order_relaxed) != kEmpty ||
          !s.state.compare_exchange_strong(expected, kBusy, std::memory_order_acquire)) {
        continue;
      }
      s.value = std::move(value);
      s.state.store(kIdle, std::memory_order_release);
      return;
    }
  }

 private:
  enum : int { kEmpty = 0, kIdle = 1, kBusy = 2 };
  // A slot per cache line: neighbouring workers' slots would otherwise share one and bounce it
  // between processors on every call.
  struct alignas(64) slot {
    std::atomic<int> state{kEmpty};
    Ptr value;  // touched only by the holder of the busy state
  };

  // The workers are started one after another, so their thread ids are consecutive and spread
  // them over the slots one each.
  std::size_t home() const {
    if (size_ == 0) return 0;
    thread_local const auto tid = static_cast<std::size_t>(::gettid());
    return tid % size_;
  }
  std::size_t next(std::size_t at) const { return at + 1 == size_ ? 0 : at + 1; }

  const std::size_t size_;
  std::unique_ptr<slot[]> slots_;
};

}  // namespace dravik::cache::detail
