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

class MemcacheClient {
 public:
  virtual ~MemcacheClient() = default;
  // Deleting an absent key is no error.
  virtual errors::Status Delete(const request::Context& ctx, std::string_view key) = 0;
  virtual errors::Result<Item> Get(const request::Context& ctx, std::string_view key) = 0;
  virtual errors::Status Set(const request::Context& ctx, const Item& item) = 0;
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
  Client(std::shared_ptr<MemcacheClientNoContext> cli, std::shared_ptr<stats::Telemetry> tel);

  errors::Status Delete(const request::Context& ctx, std::string_view key) override;
  errors::Result<Item> Get(const request::Context& ctx, std::string_view key) override;
  errors::Status Set(const request::Context& ctx, const Item& item) override;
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
  // Marks the servers unreachable after a call that met a network failure or time-out, and
  // reachable again after one that got an answer.
  void noteReach(const ProtocolError* err);

  std::shared_ptr<MemcacheClientNoContext> cli;
  std::shared_ptr<stats::Telemetry> tel;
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
