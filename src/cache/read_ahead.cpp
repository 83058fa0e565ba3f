#include "cache/read_ahead.h"

namespace dravik::cache {

std::optional<std::string> ReadAhead::KeyFor(std::int32_t accountID) {
  std::lock_guard lock(mu_);
  if (!keyOf_) return std::nullopt;
  if (!keyed_ || keyed_->first != accountID) keyed_.emplace(accountID, keyOf_(accountID));
  return keyed_->second;
}

std::optional<std::string> ReadAhead::ReadKey() {
  std::lock_guard lock(mu_);
  return read_;
}

void ReadAhead::Keep(Kept kept, bool readAhead) {
  std::lock_guard lock(mu_);
  if (readAhead) read_ = kept.key;
  kept_.push_back(std::move(kept));
}

std::optional<ReadAhead::Kept> ReadAhead::Take(std::string_view key) {
  std::lock_guard lock(mu_);
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    if (it->key != key) continue;
    std::optional<Kept> out(std::move(*it));
    kept_.erase(it);
    return out;
  }
  return std::nullopt;
}

bool ReadAhead::NoteFirst(std::uint32_t keyHash) {
  std::lock_guard lock(mu_);
  if (first_) return false;
  first_ = keyHash;
  return true;
}

std::optional<std::uint32_t> ReadAhead::First() {
  std::lock_guard lock(mu_);
  return first_;
}

void ReadAhead::Close() {
  std::lock_guard lock(mu_);
  keyOf_ = nullptr;
  keyed_.reset();
  kept_.clear();
}

ReadAhead* ReadAheadOf(const request::Context& ctx) {
  const auto* ahead = ctx.Value(CtxKeyReadAhead);
  return ahead != nullptr ? ahead->get() : nullptr;
}

}  // namespace dravik::cache
