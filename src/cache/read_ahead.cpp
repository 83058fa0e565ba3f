#include "cache/read_ahead.h"

#include <utility>

namespace dravik::cache {

std::optional<std::string> ReadAhead::TakeKey(std::int32_t accountID) {
  KeyOf keyOf;
  {
    std::lock_guard lock(mu_);
    keyOf = std::exchange(keyOf_, nullptr);
  }
  if (!keyOf) return std::nullopt;
  return keyOf(accountID);
}

void ReadAhead::Keep(Kept kept) {
  std::lock_guard lock(mu_);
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

void ReadAhead::Close() {
  std::lock_guard lock(mu_);
  keyOf_ = nullptr;
  kept_.clear();
}

ReadAhead* ReadAheadOf(const request::Context& ctx) {
  const auto* ahead = ctx.Value(CtxKeyReadAhead);
  return ahead != nullptr ? ahead->get() : nullptr;
}

}  // namespace dravik::cache
