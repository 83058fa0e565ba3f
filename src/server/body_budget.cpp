#include "server/body_budget.h"

#include <algorithm>
#include <utility>

namespace dravik::server {

std::uint64_t BodyCharge(std::uint64_t bytes, std::uint64_t limit) {
  if (limit == 0) return 0;
  const std::uint64_t charge = bytes > limit / DecodedBodyFactor ? limit : bytes * DecodedBodyFactor;
  return std::min(charge, limit);
}

BodyBudget::BodyBudget(std::uint64_t limit) : limit_(limit) {}

BodyBudget::Share::Share(Share&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

BodyBudget::Share& BodyBudget::Share::operator=(Share&& other) noexcept {
  if (this != &other) {
    Release();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

BodyBudget::Share::~Share() { Release(); }

void BodyBudget::Share::Release() {
  if (budget_ != nullptr && bytes_ > 0) budget_->give(bytes_);
  budget_ = nullptr;
  bytes_ = 0;
}

BodyBudget::Share BodyBudget::Waiter::Take() {
  Share out = std::move(*share_);
  share_.reset();
  return out;
}

std::uint64_t BodyBudget::Taken() const {
  std::lock_guard lock(mu_);
  return taken_;
}

std::optional<BodyBudget::Share> BodyBudget::TryTake(std::uint64_t bytes) {
  if (limit_ == 0 || bytes == 0) return Share();
  std::lock_guard lock(mu_);
  if (!waiting_.empty() && bytes > SmallBodyCharge) return std::nullopt;
  if (!fitsLocked(bytes)) return std::nullopt;
  taken_ += bytes;
  return Share(this, bytes);
}

std::shared_ptr<BodyBudget::Waiter> BodyBudget::Wait(std::uint64_t bytes, std::function<void()> granted) {
  auto waiter = std::make_shared<Waiter>();
  waiter->bytes_ = bytes;
  waiter->granted_ = std::move(granted);
  std::deque<std::shared_ptr<Waiter>> ready;
  {
    std::lock_guard lock(mu_);
    waiting_.push_back(waiter);
    grantLocked(ready);
  }
  for (auto& w : ready) w->granted_();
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
      removed = true;
      // The charges behind a large one that gave up may fit now.
      grantLocked(ready);
    }
  }
  for (auto& w : ready) w->granted_();
  return removed;
}

void BodyBudget::give(std::uint64_t bytes) {
  std::deque<std::shared_ptr<Waiter>> ready;
  {
    std::lock_guard lock(mu_);
    taken_ -= std::min(taken_, bytes);
    grantLocked(ready);
  }
  for (auto& w : ready) w->granted_();
}

void BodyBudget::grantLocked(std::deque<std::shared_ptr<Waiter>>& ready) {
  // First come, first served; a small charge further back may pass a large one that does not fit.
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    auto& w = *it;
    const bool head = it == waiting_.begin();
    if ((head || w->bytes_ <= SmallBodyCharge) && fitsLocked(w->bytes_)) {
      taken_ += w->bytes_;
      w->share_.emplace(Share(this, w->bytes_));
      ready.push_back(std::move(w));
      it = waiting_.erase(it);
      continue;
    }
    ++it;
  }
}

}  // namespace dravik::server
