// The one queue between tasks: bounded, closable, many producers and many consumers.
#pragma once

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
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}

  // Adds the item unless the queue is full or closed; never waits.
  bool TryPush(T item) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    wakeOneLocked();
    return true;
  }

  // Waits for room; false once the queue is closed.
  bool Push(T item) {
    std::unique_lock lock(mu_);
    notFull_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(item));
    wakeOneLocked();
    return true;
  }

  // Waits for an item; none once the queue is closed and drained.
  std::optional<T> Pop() {
    std::unique_lock lock(mu_);
    while (!closed_ && items_.empty()) {
      Waiter self;
      idle_.push_back(&self);
      self.cv.wait(lock, [&] { return self.woken; });
    }
    return takeLocked(lock);
  }

  // As Pop, giving up after the timeout.
  template <class Rep, class Period>
  std::optional<T> PopFor(std::chrono::duration<Rep, Period> timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mu_);
    while (!closed_ && items_.empty()) {
      Waiter self;
      idle_.push_back(&self);
      if (!self.cv.wait_until(lock, deadline, [&] { return self.woken; })) {
        std::erase(idle_, &self);
        break;
      }
    }
    return takeLocked(lock);
  }

  std::optional<T> TryPop() {
    std::unique_lock lock(mu_);
    return takeLocked(lock);
  }

  // Refuses new items and wakes every waiter; queued items can still be taken.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    while (!idle_.empty()) wakeOneLocked();
    notFull_.notify_all();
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
  // A consumer waiting for an item. Each waits on its own condition variable: one shared by every
  // idle consumer makes producers queue up inside its signal whenever woken consumers are slow to
  // get a processor, and the producers here are the I/O threads.
  struct Waiter {
    std::condition_variable cv;
    bool woken = false;
  };

  // Wakes the consumer that went idle last (its stack and caches are the warmest). Signalled with
  // the lock held: the waiter lives on its own stack and may leave as soon as the lock is free.
  void wakeOneLocked() {
    if (idle_.empty()) return;
    Waiter* w = idle_.back();
    idle_.pop_back();
    w->woken = true;
    w->cv.notify_one();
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
  mutable std::mutex mu_;
  std::condition_variable notFull_;
  std::deque<T> items_;
  std::vector<Waiter*> idle_;  // consumers waiting for an item, the most recent last
  bool closed_ = false;
};

}  // namespace dravik::toolkit
