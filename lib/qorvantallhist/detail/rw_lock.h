// A reader-writer lock for the recording hot path: one atomic word, one compare-and-swap to take
// it and one exchange to give it back, about half the cost of std::shared_mutex here. Waiting
// goes through the atomic's own wait and notify, so a blocked task sleeps instead of spinning.
// Writers are not preferred: readers of a histogram are rare and short.
#pragma once

#include <atomic>
#include <cstdint>

namespace qorvantallhist::detail {

class RWLock {
 public:
  RWLock() = default;
  RWLock(const RWLock&) = delete;
  RWLock& operator=(const RWLock&) = delete;

  void lock() {
    std::int32_t expected = 0;
    while (!state_.compare_exchange_weak(expected, kWriter, std::memory_order_acquire, std::memory_order_relaxed)) {
      if (expected != 0) state_.wait(expected, std::memory_order_relaxed);
      expected = 0;
    }
  }
  bool try_lock() {
    std::int32_t expected = 0;
    return state_.compare_exchange_strong(expected, kWriter, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void unlock() {
    // An exchange, not a plain store: the release must be ordered before the waiter check inside
    // notify_all, or a task that starts waiting at that moment could sleep on a free lock.
    state_.exchange(0, std::memory_order_seq_cst);
    state_.notify_all();
  }

  void lock_shared() {
    std::int32_t s = state_.load(std::memory_order_relaxed);
    for (;;) {
      if (s >= 0) {
        if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
      } else {
        state_.wait(s, std::memory_order_relaxed);
        s = state_.load(std::memory_order_relaxed);
      }
    }
  }
  bool try_lock_shared() {
    std::int32_t s = state_.load(std::memory_order_relaxed);
    while (s >= 0) {
      if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed)) return true;
    }
    return false;
  }
  void unlock_shared() {
    if (state_.fetch_sub(1, std::memory_order_seq_cst) == 1) state_.notify_all();
  }

 private:
  static constexpr std::int32_t kWriter = -1;
  std::atomic<std::int32_t> state_{0};
};

}  // namespace qorvantallhist::detail
