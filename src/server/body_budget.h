// The memory that request bodies may take at once across the process: their bytes as read, and
// what decoding them builds, charged before the body is read.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace dravik::server {

// What a body of some bytes is charged, in times its bytes: the most the process held for one
// body at once, measured on a contact group of 380,000 small external contacts (19 MB, the body
// whose decoded forms are largest beside its text). Its save holds the body, the records read from
// it and the group's log form (some 8 times the body); reading the body as a JSON document takes
// some 13 times for a moment, and a save that fails logs the group, whose copy for the log line
// takes it to 16. See docs/architecture.md.
inline constexpr std::uint64_t DecodedBodyFactor = 16;

// A body up to this charge takes room as soon as there is room, ahead of larger ones that wait:
// a small save need not wait for a large body's turn.
inline constexpr std::uint64_t SmallBodyCharge = 1 << 20;

// The charge of a body of the given bytes under a budget of `limit` (0: none): the bytes times
// DecodedBodyFactor, at most the whole budget, so that a body larger than the budget runs alone
// instead of never.
std::uint64_t BodyCharge(std::uint64_t bytes, std::uint64_t limit);

class BodyBudget {
 public:
  // The budget in bytes; 0 leaves bodies unbounded.
  explicit BodyBudget(std::uint64_t limit);
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // Bytes taken from the budget, given back when let go.
  class Share {
   public:
    Share() = default;
    Share(Share&& other) noexcept;
    Share& operator=(Share&& other) noexcept;
    ~Share();
    std::uint64_t Bytes() const { return bytes_; }
    void Release();

   private:
    friend class BodyBudget;
    Share(BodyBudget* budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) {}
    BodyBudget* budget_ = nullptr;
    std::uint64_t bytes_ = 0;
  };

  // A charge waiting for room. Granted is called once, from the thread that made the room (or the
  // caller of Wait when there was room at once), without the budget's lock held; the share is then
  // in Take.
  class Waiter {
   public:
    Share Take();

   private:
    friend class BodyBudget;
    std::uint64_t bytes_ = 0;
    std::function<void()> granted_;
    std::optional<Share> share_;
  };

  std::uint64_t Limit() const { return limit_; }
  // The bytes taken now.
  std::uint64_t Taken() const;

  // The share at once when there is room and no larger charge waits ahead of this one (a small
  // one, SmallBodyCharge at most, only needs the room); none otherwise.
  std::optional<Share> TryTake(std::uint64_t bytes);
  // Queues the charge (first come, first served); granted runs once it has its room.
  std::shared_ptr<Waiter> Wait(std::uint64_t bytes, std::function<void()> granted);
  // Takes the waiter out of the queue: true when it had not been granted (granted will not run);
  // false when it was, and granted has run or is about to.
  bool Cancel(const std::shared_ptr<Waiter>& waiter);

 private:
  void give(std::uint64_t bytes);
  // Grants the waiters at the head of the queue that fit; their callbacks go into `ready`.
  void grantLocked(std::deque<std::shared_ptr<Waiter>>& ready);
  bool fitsLocked(std::uint64_t bytes) const { return taken_ + bytes <= limit_ || taken_ == 0; }

  const std::uint64_t limit_;
  mutable std::mutex mu_;
  std::uint64_t taken_ = 0;
  std::deque<std::shared_ptr<Waiter>> waiting_;
};

}  // namespace dravik::server
