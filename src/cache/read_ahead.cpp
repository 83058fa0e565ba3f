/*
 * Holds cache outcomes obtained early until the code that needs them asks, together with the
 * functions that name the key or record to expect. Keep stores an outcome, Take hands it over
 * once, and Close drops what is left. The object travels in the request context, and its methods
 * guard their state with one mutex.
 */
#include "cache/read_ahead.h"

#include <algorithm>
#include <functional>

namespace dravik::cache {

std::optional<std::string> ReadAhead::KeyFor(std::int32_t accountID) {
  std::lock_guard lock(mu_);
  if (!keyOf_) return std::nullopt;
  // Only the last account's key is remembered: asking for 7, 9, then 7 again computes three times.
  // keyOf_ runs with the lock held.
  if (!keyed_ || keyed_->first != accountID) keyed_.emplace(accountID, keyOf_(accountID));
  return keyed_->second;
}

void ReadAhead::ExpectRecord(RecordOf recordOf) {
  std::lock_guard lock(mu_);
  recordOf_ = recordOf;
}

std::optional<std::string> ReadAhead::RecordFor(std::int32_t accountID) {
  std::lock_guard lock(mu_);
  if (recordOf_ == nullptr) return std::nullopt;
  return recordOf_(accountID);
}

std::optional<std::string> ReadAhead::ReadKey() {
  std::lock_guard lock(mu_);
  return read_;
}

void ReadAhead::Keep(Kept kept, bool readAhead) {
  std::lock_guard lock(mu_);
  // The key is copied before kept is moved from below. read_ outlives both Take and Close.
  if (readAhead) read_ = kept.key;
  // A request keeps two or three outcomes: room for them at once, not grown one by one.
  if (kept_.empty()) kept_.reserve(4);
  kept_.push_back(std::move(kept));
}

// With duplicate keys the oldest outcome goes first, and each call removes just one.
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

bool ReadAhead::Holds(std::string_view key) {
  std::lock_guard lock(mu_);
  return std::ranges::any_of(kept_, [key](const Kept& k) { return k.key == key; });
}

// Only the first call gets a hash, and none does once AccountKnown has run.
std::optional<std::uint32_t> ReadAhead::NoteFirst(std::string_view key) {
  std::lock_guard lock(mu_);
  if (firstDone_) return std::nullopt;
  firstDone_ = true;
  first_ = static_cast<std::uint32_t>(std::hash<std::string_view>{}(key));
  return first_;
}

std::optional<std::uint32_t> ReadAhead::AccountKnown() {
  std::lock_guard lock(mu_);
  firstDone_ = true;
  // Hands over the noted hash at most once; later calls get none.
  return std::exchange(first_, std::nullopt);
}

void ReadAhead::Close() {
  std::lock_guard lock(mu_);
  keyOf_ = nullptr;
  recordOf_ = nullptr;
  keyed_.reset();
  kept_.clear();
}

ReadAhead* ReadAheadOf(const request::Context& ctx) {
  const auto* ahead = ctx.Value(CtxKeyReadAhead);
  return ahead != nullptr ? ahead->get() : nullptr;
}

// An existing ReadAhead is changed in place, so every context sharing it sees the new function;
// otherwise only the returned context carries the new one.
request::Context ExpectingRecord(request::Context ctx, ReadAhead::RecordOf recordOf) {
  if (auto* ahead = ReadAheadOf(ctx)) {
    ahead->ExpectRecord(recordOf);
    return ctx;
  }
  auto made = std::make_shared<ReadAhead>();
  made->ExpectRecord(recordOf);
  return ctx.WithValue(CtxKeyReadAhead, std::move(made));
}

}  // namespace dravik::cache
