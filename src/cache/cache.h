// The system's one memory-cache client. A miss is the own "NotFound" error, every other failure a
// "Cache" error; each call is counted and traced when the client has a Telemetry bundle.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "cache/keys.h"
#include "cache/protocol.h"
#include "errors/errors.h"
#include "request/context.h"

namespace dravik::stats {
class Telemetry;
}

namespace dravik::cache {

class CacheCall;
class ReadAhead;

struct Item {
  std::string Key;  // built by one of the key builders
  std::string Value;  // bytes
  std::uint32_t Flags = 0;
  std::int32_t Expiration = 0;  // seconds, as the protocol takes it; 0: none
  std::uint64_t casid = 0;      // carried along, used by nothing
};

// How long an entry filled by a reader lives unless its record asks for less. A write drops the
// entry after its commit; a drop that fails leaves the copy the reader had for at most this long.
inline constexpr std::int32_t DefaultFillExpiration = 30;

class MemcacheClient;

// A reader's claim on a key it found empty, taken before it reads the record from the database,
// and ended by any write that drops the key meanwhile. A fill under a claim that ended stores
// nothing: the reader's copy may predate the write. A claim the reader leaves without a fill (its
// read failed or found nothing) is given back when the lease goes, so the next reader need not
// wait for it to expire.
struct FillLease {
  std::string Key;
  std::uint64_t Token = 0;  // 0: no claim (another reader holds the key, or the lease failed)
  bool Plain = false;       // no claim of its own: the fill stores only where the key holds nothing
  bool Replace = false;     // no claim of its own: the fill replaces whatever the key holds
  std::optional<errors::Error> Failure;  // why no claim could be taken, if the cache failed

  FillLease() = default;
  FillLease(FillLease&& other) noexcept;
  FillLease& operator=(FillLease&& other) noexcept;
  FillLease(const FillLease&) = delete;
  FillLease& operator=(const FillLease&) = delete;
  ~FillLease();

  // A fill guarded by no claim, for a copy that was not read after a miss of its own key: stored
  // only where the key holds nothing (no entry, no claim), for no longer than a filled entry lives.
  static FillLease Unclaimed(std::string key) {
    FillLease out;
    out.Key = std::move(key);
    out.Plain = true;
    return out;
  }
  // A fill guarded by no claim that replaces whatever the key holds (an entry, an older form, a
  // reader's claim, whose fill then stores nothing), for a copy read to bring the cache in line
  // with the database: stored for no longer than a filled entry lives, so that a write dropped
  // between its read and its store is undone within that time, as with every fill.
  static FillLease Replacing(std::string key) {
    FillLease out;
    out.Key = std::move(key);
    out.Replace = true;
    return out;
  }

 private:
  friend class Client;
  void giveBack();

  // Set by the client that took the claim; the context is the reader's, which outlives the lease.
  MemcacheClient* owner_ = nullptr;
  const request::Context* ctx_ = nullptr;
  // Marked by the fill, which every caller hands the lease as a constant.
  mutable bool used_ = false;
};

class MemcacheClient {
 public:
  virtual ~MemcacheClient() = default;
  // Deleting an absent key is no error.
  virtual errors::Status Delete(const request::Context& ctx, std::string_view key) = 0;
  virtual errors::Result<Item> Get(const request::Context& ctx, std::string_view key) = 0;
  virtual errors::Status Set(const request::Context& ctx, const Item& item) = 0;
  // The claim of a reader that found nothing usable under the key. replacing: the casid of an
  // entry it found but cannot use (an older form of the record), which the claim replaces; 0
  // when it found none.
  virtual FillLease Lease(const request::Context& ctx, std::string_view key, std::uint64_t replacing = 0) {
    (void)ctx;
    (void)replacing;
    return FillLease::Unclaimed(std::string(key));
  }
  // Stores what the reader read, under the claim it took before reading; whether it was stored.
  // A claim that another reader holds, or that a write ended, stores nothing and is no failure.
  virtual errors::Result<bool> Fill(const request::Context& ctx, const Item& item, const FillLease& lease) {
    if (lease.Failure) return std::unexpected(*lease.Failure);
    if (!lease.Plain && !lease.Replace) return false;
    if (auto st = Set(ctx, item); !st) return std::unexpected(std::move(st.error()));
    return true;
  }
  // Gives back a claim its reader did not fill under; the fill's lease does this when it goes.
  virtual void Release(const request::Context& ctx, const FillLease& lease) {
    (void)ctx;
    (void)lease;
  }
  // Get of an account's record, with the entry the context's read-ahead names for the account
  // read in the same round trip where the client can; the record itself may have come along with
  // the caller's credentials.
  virtual errors::Result<Item> GetReadingAhead(const request::Context& ctx, std::string_view key, std::int32_t accountID) {
    (void)accountID;
    return Get(ctx, key);
  }
};

class Client final : public MemcacheClient {
 public:
  // A client without a protocol client fails every call; without telemetry it counts nothing.
  // fillExpiration: the longest lifetime of an entry a reader fills, in seconds; at most thirty
  // days, the longest the server takes as a lifetime.
  Client(std::shared_ptr<MemcacheClientNoContext> cli, std::shared_ptr<stats::Telemetry> tel,
         std::int32_t fillExpiration = DefaultFillExpiration);

  errors::Status Delete(const request::Context& ctx, std::string_view key) override;
  errors::Result<Item> Get(const request::Context& ctx, std::string_view key) override;
  errors::Status Set(const request::Context& ctx, const Item& item) override;
  FillLease Lease(const request::Context& ctx, std::string_view key, std::uint64_t replacing = 0) override;
  errors::Result<bool> Fill(const request::Context& ctx, const Item& item, const FillLease& lease) override;
  void Release(const request::Context& ctx, const FillLease& lease) override;
  errors::Result<Item> GetReadingAhead(const request::Context& ctx, std::string_view key, std::int32_t accountID) override;

 private:
  // The credentials' read, before the account is known: the account these credentials named last
  // time keys the record and the entry to read beside them.
  void readWithCredentials(const request::Context& ctx, ReadAhead& ahead, std::string_view key, std::uint32_t keyHash);
  // Reads the extra keys (at most two; entryAt: the route's entry among them, if one is) beside the
  // key, one command per server, and keeps every outcome for Get.
  void readBeside(const request::Context& ctx, ReadAhead& ahead, std::string_view key, std::span<std::string> extras,
                  std::optional<std::size_t> entryAt);
  // The account the read-ahead of the request whose first read had this key's hash was for.
  void rememberAccount(std::uint32_t keyHash, std::int32_t accountID);
  std::optional<std::int32_t> recallAccount(std::uint32_t keyHash) const;
  // The outcome of a Get's round trip as the caller sees it, counted into the call.
  // where: Get's own place, which the failures carry.
  errors::Result<Item> answerGet(CacheCall& call, ProtocolResult<std::optional<ProtocolItem>> got,
                                 std::source_location where);
  // A fill's storage command as the caller sees it: stored, not stored (the claim ended, or the
  // key was taken), or the failure; counted into the call.
  errors::Result<bool> filledOutcome(CacheCall& call, const ProtocolStatus& stored, std::size_t bytes);
  // Marks the servers unreachable after a call that met a network failure or time-out, and
  // reachable again after one that got an answer.
  void noteReach(const ProtocolError* err);
  // While the servers are unreachable: the refusal of a call that would store an item, counted as
  // the operation's error; none while they answer.
  std::optional<errors::Error> refusedWhileUnreachable(
      const request::Context& ctx, std::string_view operation, std::string message,
      std::source_location where = std::source_location::current()) const;

  std::shared_ptr<MemcacheClientNoContext> cli;
  std::shared_ptr<stats::Telemetry> tel;
  std::int32_t fillExpiration_;
  // While set, items are not sent. A command whose call timed out may still be carried out when a
  // stalled server resumes, in any order with the others: a value read before a change and stored
  // then could land after the change's delete and be served stale until it expires.
  std::atomic<bool> unreachable_{false};
  // Recent first reads (by their key's hash) and their callers' accounts, each as hash << 32 | account:
  // the next request with the same credentials most likely names the same account.
  std::array<std::atomic<std::uint64_t>, 256> accounts_{};
};

// The client of the configured servers and time-out, or none when a server address does not
// resolve.
std::shared_ptr<Client> NewClient(std::shared_ptr<stats::Telemetry> tel);

}  // namespace dravik::cache
