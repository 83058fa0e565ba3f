// The memory that request bodies may take at once across the process: their bytes as they arrive,
// and, once a body is whole, what decoding it builds.
#pragma once

#include <cstddef>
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

// A charge up to this takes room as soon as there is room, ahead of larger ones that wait: a
// small save, or the next bytes of a body being read, need not wait for a large body's turn.
inline constexpr std::uint64_t SmallBodyCharge = 1 << 20;

// A share of at least this part of the budget, given back, has the allocator's free pages go back
// to the system before a charge over SmallBodyCharge is granted again (see BodyBudget's
// constructor): a tenth of the default budget is the share of a body of 1.6 MB.
inline constexpr std::uint64_t ReturnPagesFraction = 10;

// The charge of a whole body of the given bytes under a budget of `limit` (0: none): the bytes
// times DecodedBodyFactor, at most the whole budget, so that a body larger than the budget runs
// alone instead of never.
std::uint64_t BodyCharge(std::uint64_t bytes, std::uint64_t limit);

class BodyBudget {
 public:
  // Has the allocator give its free pages back to the system, off the calling thread, and calls
  // done once it has.
  using ReturnPages = std::function<void(std::function<void()> done)>;

  // The budget in bytes; 0 leaves bodies unbounded. A body's decoding frees what it built once it
  // is answered, but the allocator keeps those pages for the arena they came from, and the next
  // large body may decode in another: the budget would hold for what is in use, not for what is
  // resident. With returnPages, a share of at least a ReturnPagesFraction of the budget given back
  // has it run, and no charge over SmallBodyCharge is granted until it is done; small ones, and the
  // steps of bodies being read, go on meanwhile.
  explicit BodyBudget(std::uint64_t limit, ReturnPages returnPages = {});
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // Bytes taken from the budget, given back when let go. A request holds one share, which grows
  // as its body arrives and once more when it is decoded.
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
    BodyBudget* budget_ = nullptr;
    std::uint64_t bytes_ = 0;
    // When the share first took bytes, in the budget's order: the newest give way first.
    std::uint64_t born_ = 0;
  };

  // A share waiting for more room. Done is called once, without the budget's lock held, from the
  // thread that made the room (or the caller of Wait when there was room at once) with true, the
  // grown share then in Take; or with false when the waiter gave way (see Wait), its share then
  // given back.
  class Waiter {
   public:
    Share Take();

   private:
    friend class BodyBudget;
    std::uint64_t bytes_ = 0;
    Share held_;
    std::function<void(bool granted)> done_;
    bool granted_ = false;
  };

  std::uint64_t Limit() const { return limit_; }
  // The bytes taken now.
  std::uint64_t Taken() const;
  // The shares waiting for room now.
  std::size_t Waiting() const;

  // Adds the bytes to the share at once when there is room and no larger charge waits ahead of
  // them (a small one, SmallBodyCharge at most, only needs the room); false and nothing taken
  // otherwise. A share that holds everything taken may always grow: it runs alone.
  bool TryGrow(Share& share, std::uint64_t bytes);
  // A new share of the bytes, as TryGrow; none when there is no room.
  std::optional<Share> TryTake(std::uint64_t bytes);
  // Queues the share for the bytes more (first come, first served); done runs once it has them.
  // While every byte taken belongs to shares that wait here, none will ever be given back: the
  // waiting share that first took bytes last then gives way (done(false)), until one holds all
  // there is taken and goes on alone.
  std::shared_ptr<Waiter> Wait(Share held, std::uint64_t bytes, std::function<void(bool granted)> done);
  std::shared_ptr<Waiter> Wait(std::uint64_t bytes, std::function<void(bool granted)> done) {
    return Wait(Share(), bytes, std::move(done));
  }
  // Takes the waiter out of the queue and gives its share back: true when it was still waiting
  // (done will not run); false when done has run or is about to.
  bool Cancel(const std::shared_ptr<Waiter>& waiter);

 private:
  void give(std::uint64_t bytes);
  void pagesReturned();
  // Whether a charge of the bytes must wait for a return of pages under way.
  bool heldForReturnLocked(std::uint64_t bytes) const { return returnsDue_ > 0 && bytes > SmallBodyCharge; }
  // Grants the waiters that fit, first come first served, and lets the newest give way while
  // nothing else can make room; their callbacks go into `ready`.
  void settleLocked(std::deque<std::shared_ptr<Waiter>>& ready);
  bool fitsLocked(std::uint64_t bytes, std::uint64_t held) const {
    return taken_ + bytes <= limit_ || taken_ == held;
  }
  // Gives back the bytes a waiter held, under the lock.
  void dropHeldLocked(Waiter& w);
  void growLocked(Share& share, std::uint64_t bytes);
  static void notify(std::deque<std::shared_ptr<Waiter>>& ready);

  const std::uint64_t limit_;
  const ReturnPages returnPages_;
  mutable std::mutex mu_;
  // Returns of pages asked for and not yet done.
  std::uint64_t returnsDue_ = 0;
  std::uint64_t taken_ = 0;
  // The part of taken_ that belongs to the shares waiting in the queue.
  std::uint64_t parked_ = 0;
  std::uint64_t born_ = 0;
  std::deque<std::shared_ptr<Waiter>> waiting_;
};

}  // namespace dravik::server
