// The one queue between tasks: bounded, closable, many producers and many consumers.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace dravik::toolkit {

template <class T>
class BoundedQueue {
 public:
  // A push wakes a sleeping consumer when it finds the queue empty or leaves at least wakeAt items
  // in it. The default wakes one for every item. A larger value suits consumers that, once woken,
  // gather for a while and then take everything (TakeAll): the items pushed meanwhile wake nobody
  // unless the queue grows long. It relies on a consumer that took an item coming back for more
  // before it sleeps again, as every Pop loop does.
  explicit BoundedQueue(std::size_t capacity, std::size_t wakeAt = 1)
      : capacity_(capacity), wakeAt_(wakeAt == 0 ? 1 : wakeAt) {}

  // Adds the item unless the queue is full or closed; never waits.
  bool TryPush(T item) {
    Slot* wake = nullptr;
    bool gathered = false;
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
      wake = wakeLocked();
      gathered = gatheredLocked();
    }
    if (wake) wake->cv.notify_one();
    if (gathered) gathered_.notify_all();
    return true;
  }

  // Waits for room; false once the queue is closed.
  bool Push(T item) {
    Slot* wake = nullptr;
    bool gathered = false;
    {
      std::unique_lock lock(mu_);
      notFull_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
      if (closed_) return false;
      items_.push_back(std::move(item));
      wake = wakeLocked();
      gathered = gatheredLocked();
    }
    if (wake) wake->cv.notify_one();
    if (gathered) gathered_.notify_all();
    return true;
  }

  // Waits for an item; none once the queue is closed and drained.
  std::optional<T> Pop() {
    std::unique_lock lock(mu_);
    while (!closed_ && items_.empty()) {
      Slot* self = waitLocked();
      self->cv.wait(lock, [&] { return self->woken; });
      free_.push_back(self);
    }
    return takeLocked(lock);
  }

  // As Pop, giving up after the timeout.
  template <class Rep, class Period>
  std::optional<T> PopFor(std::chrono::duration<Rep, Period> timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mu_);
    while (!closed_ && items_.empty()) {
      Slot* self = waitLocked();
      const bool woken = self->cv.wait_until(lock, deadline, [&] { return self->woken; });
      if (!woken) std::erase(idle_, self);
      free_.push_back(self);
      if (!woken) break;
    }
    return takeLocked(lock);
  }

  std::optional<T> TryPop() {
    std::unique_lock lock(mu_);
    return takeLocked(lock);
  }

  // Waits until n items are queued (or as many as fit), the queue is closed, or the timeout
  // passes: a consumer woken by the first item gathers more before it takes them all, and stops
  // gathering early when the queue fills, since producers that must not wait would find no room.
  template <class Rep, class Period>
  void GatherFor(std::size_t n, std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    const std::size_t target = std::min(std::max<std::size_t>(n, 1), capacity_);
    ++gatherers_;
    gatherAt_ = target;
    gathered_.wait_for(lock, timeout, [&] { return closed_ || items_.size() >= target; });
    --gatherers_;
  }

  // Everything queued, oldest first, in one step; never waits.
  std::deque<T> TakeAll() {
    std::deque<T> taken;
    {
      std::lock_guard lock(mu_);
      taken.swap(items_);
    }
    if (!taken.empty()) notFull_.notify_all();
    return taken;
  }

  // Refuses new items and wakes every waiter; queued items can still be taken.
  void Close() {
    std::vector<Slot*> wake;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      for (Slot* slot : idle_) slot->woken = true;
      wake.swap(idle_);
    }
    for (Slot* slot : wake) slot->cv.notify_one();
    notFull_.notify_all();
    gathered_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  std::size_t Capacity() const { return capacity_; }

 private:
  // Where a consumer waits for an item. Each waits on its own condition variable: one shared by
  // every idle consumer makes producers queue up inside its signal whenever woken consumers are
  // slow to get a processor, and the producers are often I/O threads. The slots belong to the
  // queue and outlive every wait, so a producer signals after letting go of the lock: signalled
  // under it, the consumer woke only to find the lock taken, slept on it again and needed a second
  // wake on unlock (two futex calls per item, measured). A signal that arrives late finds the slot
  // free or waited on by a later consumer, which checks its mark and waits on.
  struct Slot {
    std::condition_variable cv;
    bool woken = false;  // guarded by mu_
  };

  // A slot marked as waiting, the most recent last.
  Slot* waitLocked() {
    Slot* slot;
    if (free_.empty()) {
      slot = &slots_.emplace_back();
    } else {
      slot = free_.back();
      free_.pop_back();
    }
    slot->woken = false;
    idle_.push_back(slot);
    return slot;
  }

  // The consumer to wake for the item just pushed, if the queue's rule asks for one.
  Slot* wakeLocked() {
    const std::size_t size = items_.size();
    if (size != 1 && size < wakeAt_) return nullptr;
    return takeIdleLocked();
  }

  // Whether the item just pushed ends a gathering consumer's wait (signalled once, at the count).
  bool gatheredLocked() const { return gatherers_ > 0 && items_.size() == gatherAt_; }

  // The consumer that went idle last (its stack and caches are the warmest), marked as woken; to be
  // signalled once the lock is let go.
  Slot* takeIdleLocked() {
    if (idle_.empty()) return nullptr;
    Slot* slot = idle_.back();
    idle_.pop_back();
    slot->woken = true;
    return slot;
  }

  std::optional<T> takeLocked(std::unique_lock<std::mutex>& lock) {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    notFull_.notify_one();
    return item;
  }

  const std::size_t capacity_;
  const std::size_t wakeAt_;
  mutable std::mutex mu_;
  std::condition_variable notFull_;
  std::condition_variable gathered_;
  std::size_t gatherers_ = 0;  // consumers inside GatherFor
  std::size_t gatherAt_ = 0;   // the count the latest of them waits for
  std::deque<T> items_;
  std::deque<Slot> slots_;   // every slot ever made, alive as long as the queue
  std::vector<Slot*> free_;  // slots no consumer waits on
  std::vector<Slot*> idle_;  // consumers waiting for an item, the most recent last
  bool closed_ = false;
};

}  // namespace dravik::toolkit
