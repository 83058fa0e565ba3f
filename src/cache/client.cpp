#include <algorithm>
#include <array>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "cache/cache.h"
#include "cache/detail/telemetry.h"
#include "cache/read_ahead.h"

namespace dravik::cache {
namespace {

constexpr std::string_view runningMarker = "\"running\":true";

// The flags of a reader's claim on a key; no record is stored with them. A claim outlives the
// database read it guards; one whose reader died frees the key when it expires.
constexpr std::uint32_t leaseFlags = 0x6c656173;
constexpr std::int32_t leaseSeconds = 10;

std::string leaseValue(std::uint64_t token) { return fmt::format("lease {:016x}", token); }

// Unique enough across the processes that share the cache: a claim is recognised by its token.
std::uint64_t newLeaseToken() {
  thread_local std::mt19937_64 gen{[] {
    std::random_device rd;
    return (std::uint64_t{rd()} << 32) ^ rd();
  }()};
  std::uint64_t token = 0;
  while (token == 0) token = gen();
  return token;
}

errors::Error notConnected(std::source_location where = std::source_location::current()) {
  return errors::New(errors::ErrCache, "no memcache servers connected", where);
}

errors::Error wrapProtocol(const ProtocolError& err, std::string message,
                           std::source_location where = std::source_location::current()) {
  return errors::WrapForeign(errors::Foreign{err.Text, {}}, errors::ErrCache, std::move(message), where);
}

}  // namespace

FillLease::FillLease(FillLease&& other) noexcept { *this = std::move(other); }

FillLease& FillLease::operator=(FillLease&& other) noexcept {
  if (this == &other) return *this;
  giveBack();
  Key = std::move(other.Key);
  Token = std::exchange(other.Token, 0);
  Plain = other.Plain;
  Replace = other.Replace;
  Failure = std::move(other.Failure);
  owner_ = std::exchange(other.owner_, nullptr);
  ctx_ = std::exchange(other.ctx_, nullptr);
  used_ = other.used_;
  return *this;
}

FillLease::~FillLease() { giveBack(); }

void FillLease::giveBack() {
  if (owner_ != nullptr && Token != 0 && !used_) owner_->Release(*ctx_, *this);
  owner_ = nullptr;
}

// The server reads a lifetime above thirty days as a point in time, long past for any such figure:
// every fill under it would be gone at once.
constexpr std::int32_t longestRelativeExpiration = 30 * 24 * 60 * 60;

Client::Client(std::shared_ptr<MemcacheClientNoContext> cli, std::shared_ptr<stats::Telemetry> tel,
               std::int32_t fillExpiration)
    : cli(std::move(cli)), tel(std::move(tel)),
      fillExpiration_(fillExpiration <= 0 ? DefaultFillExpiration
                                          : std::min(fillExpiration, longestRelativeExpiration)) {}

void Client::noteReach(const ProtocolError* err) {
  const bool lost = err != nullptr && (err->Code == ProtocolErrc::Network || err->Code == ProtocolErrc::Timeout);
  if (unreachable_.load(std::memory_order_relaxed) != lost) unreachable_.store(lost, std::memory_order_relaxed);
}

errors::Result<Item> Client::Get(const request::Context& ctx, std::string_view key) {
  if (!cli) return std::unexpected(notConnected());
  if (auto err = errors::Context(ctx)) return std::unexpected(*err);

  if (auto* ahead = ReadAheadOf(ctx)) {
    if (auto first = ahead->NoteFirst(key)) readWithCredentials(ctx, *ahead, key, *first);
    if (auto kept = ahead->Take(key)) {
      CacheCall call(ctx, tel.get(), "get", &kept->start);
      call.Finish(&kept->end);
      noteReach(kept->got ? nullptr : &kept->got.error());
      return answerGet(call, std::move(kept->got), std::source_location::current());
    }
  }
  CacheCall call(ctx, tel.get(), "get");
  auto got = cli->Get(key, ctx.Deadline());
  call.Finish();
  noteReach(got ? nullptr : &got.error());
  return answerGet(call, std::move(got), std::source_location::current());
}

errors::Result<Item> Client::GetReadingAhead(const request::Context& ctx, std::string_view key,
                                             std::int32_t accountID) {
  auto* ahead = cli ? ReadAheadOf(ctx) : nullptr;
  if (ahead == nullptr || errors::Context(ctx)) return Get(ctx, key);
  if (auto first = ahead->AccountKnown()) rememberAccount(*first, accountID);
  // A record that came along with the credentials came with the entry they would have brought.
  if (!ahead->Holds(key)) {
    auto entry = ahead->KeyFor(accountID);
    if (entry && *entry != key && ValidKey(*entry) && ahead->ReadKey() != entry) {
      std::string extras[] = {std::move(*entry)};
      readBeside(ctx, *ahead, key, extras, 0);
    }
  }
  return Get(ctx, key);
}

void Client::readWithCredentials(const request::Context& ctx, ReadAhead& ahead, std::string_view key,
                                 std::uint32_t keyHash) {
  const auto account = recallAccount(keyHash);
  if (!account) return;
  std::array<std::string, 2> extras;
  std::size_t n = 0;
  std::optional<std::size_t> entryAt;
  // The keys are moved in: each is a string past the short ones, and a request makes a few.
  const auto add = [&](std::optional<std::string> extra, bool isEntry) {
    if (!extra || *extra == key || !ValidKey(*extra)) return;
    if (n == 1 && extras[0] == *extra) {
      if (isEntry) entryAt = 0;
      return;
    }
    if (isEntry) entryAt = n;
    extras[n++] = std::move(*extra);
  };
  add(ahead.RecordFor(*account), false);
  add(ahead.KeyFor(*account), true);
  if (n != 0) readBeside(ctx, ahead, key, std::span(extras).first(n), entryAt);
}

void Client::readBeside(const request::Context& ctx, ReadAhead& ahead, std::string_view key,
                        std::span<std::string> extras, std::optional<std::size_t> entryAt) {
  std::array<std::string_view, 3> keys{key};
  const std::size_t n = std::min(extras.size(), keys.size() - 1);
  for (std::size_t i = 0; i < n; ++i) keys[i + 1] = extras[i];
  const auto start = tracer::Time::Now();
  auto got = cli->GetMany(std::span(keys).first(n + 1), ctx.Deadline());
  const auto end = tracer::Time::Now();
  // Each is answered by Get when its reader asks: the key's at once, the others later. Only an
  // answer is kept for them: after a failure their reader reads the key itself, as it would have.
  for (std::size_t i = 0; i < n; ++i) {
    auto& extraGot = got[i + 1];
    if (!extraGot && extraGot.error().Code != ProtocolErrc::CacheMiss) continue;
    const bool isEntry = entryAt == i;
    ahead.Keep({std::move(extras[i]), std::move(extraGot), start, end}, isEntry);
  }
  ahead.Keep({std::string(key), std::move(got[0]), start, end}, false);
}

void Client::rememberAccount(std::uint32_t keyHash, std::int32_t accountID) {
  const std::uint64_t entry = std::uint64_t{keyHash} << 32 | static_cast<std::uint32_t>(accountID);
  auto& slot = accounts_[keyHash % accounts_.size()];
  if (slot.load(std::memory_order_relaxed) != entry) slot.store(entry, std::memory_order_relaxed);
}

std::optional<std::int32_t> Client::recallAccount(std::uint32_t keyHash) const {
  const std::uint64_t entry = accounts_[keyHash % accounts_.size()].load(std::memory_order_relaxed);
  if (entry == 0 || entry >> 32 != keyHash) return std::nullopt;
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(entry));
}

errors::Result<Item> Client::answerGet(CacheCall& call, ProtocolResult<std::optional<ProtocolItem>> got,
                                       std::source_location where) {
  if (!got) {
    if (got.error().Code == ProtocolErrc::CacheMiss) {
      call.Increment("cache_misses", "get", "operations");
      return std::unexpected(errors::New(errors::ErrNotFound, "key was not found in cache", where));
    }
    call.Increment("cache_errors", "get", "operations");
    return std::unexpected(wrapProtocol(got.error(), "unable to get cache item", where));
  }
  if (!got->has_value()) {
    return std::unexpected(errors::New(errors::ErrCache, "null response received from memory cache", where));
  }

  ProtocolItem& found = **got;
  // Another reader's claim: nothing to read yet.
  if (found.Flags == leaseFlags) {
    call.Increment("cache_misses", "get", "operations");
    return std::unexpected(errors::New(errors::ErrNotFound, "key was not found in cache", where));
  }
  // A zelk result still being computed is stored as a placeholder; counting it as a hit would
  // hide how often callers find nothing usable.
  const bool running = std::string_view(found.Key).find(PrefixLumbraZELKQuery) != std::string_view::npos &&
                       std::string_view(found.Value).find(runningMarker) != std::string_view::npos;
  const std::string_view metric = running ? "cache_notready" : "cache_hits";
  call.Increment(metric, "get", "operations");
  call.RecordBytes(metric, "get", found.Value.size());

  return Item{std::move(found.Key), std::move(found.Value), found.Flags, found.Expiration, found.casid};
}

std::optional<errors::Error> Client::refusedWhileUnreachable(const request::Context& ctx, std::string_view operation,
                                                             std::string message, std::source_location where) const {
  if (!unreachable_.load(std::memory_order_relaxed)) return std::nullopt;
  CacheCall::IncrementWithoutCall(ctx, tel.get(), "cache_errors", operation, "operations");
  return wrapProtocol(ProtocolError{ProtocolErrc::Network, "memcache: servers unreachable, item not sent"},
                      std::move(message), where);
}

errors::Status Client::Set(const request::Context& ctx, const Item& item) {
  if (!cli) return std::unexpected(notConnected());
  if (auto err = errors::Context(ctx)) return std::unexpected(*err);

  if (auto refused = refusedWhileUnreachable(ctx, "set", "unable to set cache item")) return std::unexpected(*refused);
  CacheCall call(ctx, tel.get(), "set");
  auto stored = cli->Set(ProtocolItem{item.Key, item.Value, item.Flags, item.Expiration, item.casid}, ctx.Deadline());
  call.Finish();
  noteReach(stored ? nullptr : &stored.error());

  if (!stored) {
    call.Increment("cache_errors", "set", "operations");
    return std::unexpected(wrapProtocol(stored.error(), "unable to set cache item"));
  }
  call.Increment("cache_sets", "set", "operations");
  call.RecordBytes("cache_sets", "set", item.Value.size());
  return {};
}

FillLease Client::Lease(const request::Context& ctx, std::string_view key, std::uint64_t replacing) {
  FillLease out;
  out.Key = std::string(key);
  if (!cli) {
    out.Failure = notConnected();
    return out;
  }
  if (auto err = errors::Context(ctx)) {
    out.Failure = std::move(*err);
    return out;
  }
  if (auto refused = refusedWhileUnreachable(ctx, "lease", "unable to lease cache item")) {
    out.Failure = std::move(refused);
    return out;
  }
  const std::uint64_t token = newLeaseToken();
  const ProtocolItem claim{out.Key, leaseValue(token), leaseFlags, std::min(leaseSeconds, fillExpiration_), replacing};
  CacheCall call(ctx, tel.get(), "lease");
  auto taken = replacing != 0 ? cli->CompareAndSwap(claim, ctx.Deadline()) : cli->Add(claim, ctx.Deadline());
  call.Finish();
  noteReach(taken ? nullptr : &taken.error());

  if (taken) {
    call.Increment("cache_leases", "lease", "operations");
    out.Token = token;
    out.owner_ = this;
    out.ctx_ = &ctx;
  } else if (taken.error().Code == ProtocolErrc::NotStored || taken.error().Code == ProtocolErrc::CacheMiss) {
    // Another reader holds the key, or it changed since this one looked.
    call.Increment("cache_leases_busy", "lease", "operations");
  } else {
    call.Increment("cache_errors", "lease", "operations");
    out.Failure = wrapProtocol(taken.error(), "unable to lease cache item");
  }
  return out;
}

errors::Result<bool> Client::Fill(const request::Context& ctx, const Item& item, const FillLease& lease) {
  if (!cli) return std::unexpected(notConnected());
  if (lease.Failure) return std::unexpected(*lease.Failure);
  if (auto err = errors::Context(ctx)) return std::unexpected(*err);
  ProtocolItem filled{item.Key, item.Value, item.Flags, item.Expiration, 0};
  if (filled.Expiration <= 0 || filled.Expiration > fillExpiration_) filled.Expiration = fillExpiration_;
  const bool unclaimed = lease.Plain || lease.Replace;
  if (!unclaimed && (lease.Token == 0 || lease.Key != item.Key)) return false;
  lease.used_ = true;
  if (auto refused = refusedWhileUnreachable(ctx, "fill", "unable to fill cache item")) return std::unexpected(*refused);

  CacheCall call(ctx, tel.get(), "fill");
  ProtocolStatus stored;
  // Without a claim, only where nothing is: never over an entry or another reader's claim.
  if (lease.Plain) {
    stored = cli->Add(filled, ctx.Deadline());
    call.Finish();
    noteReach(stored ? nullptr : &stored.error());
    return filledOutcome(call, stored, item.Value.size());
  }
  // Over whatever is there, in one write: a reader's claim it overwrites ends that reader's fill.
  if (lease.Replace) {
    stored = cli->Set(filled, ctx.Deadline());
    call.Finish();
    noteReach(stored ? nullptr : &stored.error());
    return filledOutcome(call, stored, item.Value.size());
  }
  // The claim must still be there, as this reader left it: a write that dropped the key since
  // removed it, and a later reader's claim carries another token.
  auto claim = cli->Get(item.Key, ctx.Deadline());
  if (!claim) {
    stored = std::unexpected(std::move(claim.error()));
  } else if (!claim->has_value() || (*claim)->Flags != leaseFlags || (*claim)->Value != leaseValue(lease.Token)) {
    stored = std::unexpected(ProtocolError{ProtocolErrc::NotStored, "memcache: lease lost"});
  } else {
    filled.casid = (*claim)->casid;
    stored = cli->CompareAndSwap(filled, ctx.Deadline());
  }
  call.Finish();
  noteReach(stored ? nullptr : &stored.error());
  return filledOutcome(call, stored, item.Value.size());
}

void Client::Release(const request::Context& ctx, const FillLease& lease) {
  if (!cli || lease.Plain || lease.Token == 0 || errors::Context(ctx)) return;
  // Only this reader's own claim, as it still stands: the marker is replaced by an entry that has
  // already expired. A claim that is gone or changed has nothing to give back.
  CacheCall call(ctx, tel.get(), "release");
  auto claim = cli->Get(lease.Key, ctx.Deadline());
  ProtocolStatus given = std::unexpected(ProtocolError{ProtocolErrc::NotStored, "memcache: lease lost"});
  if (!claim) {
    given = std::unexpected(std::move(claim.error()));
  } else if (claim->has_value() && (*claim)->Flags == leaseFlags && (*claim)->Value == leaseValue(lease.Token)) {
    given = cli->CompareAndSwap(ProtocolItem{lease.Key, "", 0, -1, (*claim)->casid}, ctx.Deadline());
  }
  call.Finish();
  noteReach(given ? nullptr : &given.error());
  if (given) {
    call.Increment("cache_releases", "release", "operations");
  } else if (given.error().Code != ProtocolErrc::NotStored && given.error().Code != ProtocolErrc::CacheMiss) {
    call.Increment("cache_errors", "release", "operations");
  }
}

errors::Result<bool> Client::filledOutcome(CacheCall& call, const ProtocolStatus& stored, std::size_t bytes) {
  if (stored) {
    call.Increment("cache_fills", "fill", "operations");
    call.RecordBytes("cache_fills", "fill", bytes);
    return true;
  }
  if (stored.error().Code == ProtocolErrc::NotStored || stored.error().Code == ProtocolErrc::CacheMiss) {
    call.Increment("cache_fills_lost", "fill", "operations");
    return false;
  }
  call.Increment("cache_errors", "fill", "operations");
  return std::unexpected(wrapProtocol(stored.error(), "unable to fill cache item"));
}

errors::Status Client::Delete(const request::Context& ctx, std::string_view key) {
  if (!cli) return std::unexpected(notConnected());
  if (auto err = errors::Context(ctx)) return std::unexpected(*err);

  CacheCall call(ctx, tel.get(), "delete");
  auto deleted = cli->Delete(key, ctx.Deadline());
  call.Finish();
  noteReach(deleted ? nullptr : &deleted.error());

  if (!deleted) {
    if (deleted.error().Code == ProtocolErrc::CacheMiss) {
      // Counted with the misses of get, so one metric tells how often a key was absent.
      call.Increment("cache_misses", "get", "operations");
      return {};
    }
    call.Increment("cache_errors", "delete", "operations");
    return std::unexpected(wrapProtocol(deleted.error(), "unable to delete from cache"));
  }
  call.Increment("cache_deletes", "delete", "operations");
  return {};
}

}  // namespace dravik::cache
