/*
 * Keeps one byte count for request bodies under a mutex and queues the shares that do not fit.
 * TryGrow either charges a share at once or refuses; Wait parks it in the queue. Wait, Cancel,
 * give and pagesReturned each run settleLocked under the lock, which moves granted and refused
 * waiters to a local list, and notify runs their callbacks after the lock is dropped. taken_
 * counts the bytes charged and parked_ the part held by queued shares; when the two are equal,
 * nobody outside the queue can free room.
 */
#include "server/body_budget.h"

#include <algorithm>
#include <iterator>
#include <ranges>
#include <utility>

namespace dravik::server {

std::uint64_t BodyCharge(std::uint64_t bytes, std::uint64_t limit) {
  if (limit == 0) return 0;
  // Dividing the limit instead of multiplying the bytes keeps a huge size from overflowing. With a
  // limit of 1600, 50 bytes are charged 800 and 101 bytes, being over 1600 / 16, the whole 1600.
  const std::uint64_t charge = bytes > limit / DecodedBodyFactor ? limit : bytes * DecodedBodyFactor;
  return std::min(charge, limit);
}

BodyBudget::BodyBudget(std::uint64_t limit, ReturnPages returnPages)
    : limit_(limit), returnPages_(std::move(returnPages)) {}

BodyBudget::Share::Share(Share&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)),
      born_(std::exchange(other.born_, 0)) {}

BodyBudget::Share& BodyBudget::Share::operator=(Share&& other) noexcept {
  if (this != &other) {
    // The old bytes go back before the new ones are adopted, or they would stay counted in taken_
    // for good.
    Release();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
    born_ = std::exchange(other.born_, 0);
  }
  return *this;
}

BodyBudget::Share::~Share() { Release(); }

// Takes the budget's lock through give and may run other waiters' callbacks on this thread, so it
// must not be called with mu_ held. Clearing the fields makes a second call harmless.
void BodyBudget::Share::Release() {
  if (budget_ != nullptr && bytes_ > 0) budget_->give(bytes_);
  budget_ = nullptr;
  bytes_ = 0;
}

BodyBudget::Share BodyBudget::Waiter::Take() { return std::move(held_); }

std::uint64_t BodyBudget::Taken() const {
  std::lock_guard lock(mu_);
  return taken_;
}

std::size_t BodyBudget::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

bool BodyBudget::TryGrow(Share& share, std::uint64_t bytes) {
  if (limit_ == 0 || bytes == 0) return true;
  std::lock_guard lock(mu_);
  if ((!waiting_.empty() && bytes > SmallBodyCharge) || heldForReturnLocked(bytes)) return false;
  // A share of 90 that is all there is taken may grow by 20 under a limit of 100, since taken_
  // equals what it holds.
  if (!fitsLocked(bytes, share.bytes_)) return false;
  growLocked(share, bytes);
  return true;
}

void BodyBudget::growLocked(Share& share, std::uint64_t bytes) {
  // Later growth keeps the first stamp, so a body does not become newer as it is read.
  if (share.bytes_ == 0) share.born_ = ++born_;
  taken_ += bytes;
  share.budget_ = this;
  share.bytes_ += bytes;
}

std::optional<BodyBudget::Share> BodyBudget::TryTake(std::uint64_t bytes) {
  Share share;
  if (!TryGrow(share, bytes)) return std::nullopt;
  return share;
}

std::shared_ptr<BodyBudget::Waiter> BodyBudget::Wait(Share held, std::uint64_t bytes,
                                                     std::function<void(bool granted)> done) {
  auto waiter = std::make_shared<Waiter>();
  waiter->bytes_ = limit_ == 0 ? 0 : bytes;
  waiter->held_ = std::move(held);
  waiter->done_ = std::move(done);
  std::deque<std::shared_ptr<Waiter>> ready;
  {
    std::lock_guard lock(mu_);
    // The held bytes are in taken_ already; only their parked part is new.
    parked_ += waiter->held_.bytes_;
    waiting_.push_back(waiter);
    // The new waiter may be settled right here, so done can run before Wait has returned the
    // pointer.
    settleLocked(ready);
  }
  notify(ready);
  return waiter;
}

bool BodyBudget::Cancel(const std::shared_ptr<Waiter>& waiter) {
  std::deque<std::shared_ptr<Waiter>> ready;
  bool removed = false;
  {
    std::lock_guard lock(mu_);
    auto it = std::find(waiting_.begin(), waiting_.end(), waiter);
    if (it != waiting_.end()) {
      waiting_.erase(it);
      dropHeldLocked(*waiter);
      removed = true;
      // The charges behind one that gave up may fit now.
      settleLocked(ready);
    }
  }
  notify(ready);
  return removed;
}

void BodyBudget::give(std::uint64_t bytes) {
  std::deque<std::shared_ptr<Waiter>> ready;
  const bool returnPages = returnPages_ && bytes >= limit_ / ReturnPagesFraction;
  {
    std::lock_guard lock(mu_);
    taken_ -= std::min(taken_, bytes);
    // Counted before settling, under the same lock, so that no large waiter slips in ahead of the
    // return of pages.
    if (returnPages) ++returnsDue_;
    settleLocked(ready);
  }
  notify(ready);
  // Called without the lock, because pagesReturned takes it. The callback holds a bare this, so
  // the budget must outlive it.
  if (returnPages) returnPages_([this] { pagesReturned(); });
}

void BodyBudget::pagesReturned() {
  std::deque<std::shared_ptr<Waiter>> ready;
  {
    std::lock_guard lock(mu_);
    --returnsDue_;
    settleLocked(ready);
  }
  notify(ready);
}

// Does the work of Release for callers that hold mu_; detaching the share keeps its destructor
// from giving the bytes back twice.
void BodyBudget::dropHeldLocked(Waiter& w) {
  const std::uint64_t held = w.held_.bytes_;
  parked_ -= std::min(parked_, held);
  taken_ -= std::min(taken_, held);
  w.held_.budget_ = nullptr;
  w.held_.bytes_ = 0;
}

void BodyBudget::settleLocked(std::deque<std::shared_ptr<Waiter>>& ready) {
  auto grant = [&](std::deque<std::shared_ptr<Waiter>>::iterator it) {
    auto& w = *it;
    // Must come before growLocked, which raises the held bytes above what was parked.
    parked_ -= std::min(parked_, w->held_.bytes_);
    growLocked(w->held_, w->bytes_);
    w->granted_ = true;
    ready.push_back(std::move(w));
    return waiting_.erase(it);
  };
  for (;;) {
    // First come, first served; a small charge further back may pass a large one that does not fit.
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      const auto& w = *it;
      // If the front waiter needs 50 MiB that are not there, a 2 MiB one behind it stays put even
      // if it would fit, while a 1 MiB one is granted.
      if ((it == waiting_.begin() || w->bytes_ <= SmallBodyCharge) && !heldForReturnLocked(w->bytes_) &&
          fitsLocked(w->bytes_, w->held_.bytes_))
        it = grant(it);
      else
        ++it;
    }
    // Bodies that wait here hold what they have read. When they hold all there is taken, no room
    // will ever come back by itself, and every one of them would wait out its time: the one that
    // began last gives its bytes back, refused, until one holds all there is and goes on alone.
    // A return of pages under way settles the queue again once it is done.
    if (waiting_.empty() || taken_ != parked_ || returnsDue_ > 0) return;
    auto holders = std::views::filter(waiting_, [](const auto& w) { return w->held_.bytes_ > 0; });
    const auto count = std::ranges::distance(holders);
    if (count == 0) return;
    // The last holder owns all that is taken, so it may exceed the limit. It is granted directly
    // because the pass above skips a large charge that is not at the front.
    if (count == 1) {
      grant(std::ranges::find(waiting_, *holders.begin()));
      continue;
    }
    // Of holders stamped 3 and 7, the one stamped 7 is dropped; its granted_ stays false, which is
    // what notify passes to done. The loop then tries the queue again with the freed bytes.
    auto newest = std::ranges::max_element(holders, {}, [](const auto& w) { return w->held_.born_; });
    auto it = std::ranges::find(waiting_, *newest);
    auto victim = std::move(*it);
    waiting_.erase(it);
    dropHeldLocked(*victim);
    ready.push_back(std::move(victim));
  }
}

void BodyBudget::notify(std::deque<std::shared_ptr<Waiter>>& ready) {
  for (auto& w : ready) w->done_(w->granted_);
}

}  // namespace dravik::server
