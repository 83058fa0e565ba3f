// The memcache protocol layer under the system's client: its item, its failures and the interface
// the client talks to. It knows nothing of requests, statistics or the system's error record, so
// the client above can be tested against any implementation of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dravik::cache {

using Clock = std::chrono::steady_clock;
// The latest moment an operation may still wait; none means only the client's own time-out applies.
using Deadline = std::optional<Clock::time_point>;

// The protocol's form of a cache entry; the same five fields as Item.
struct ProtocolItem {
  std::string Key;
  std::string Value;  // bytes
  std::uint32_t Flags = 0;
  std::int32_t Expiration = 0;
  std::uint64_t casid = 0;
};

enum class ProtocolErrc {
  CacheMiss,     // the key holds nothing
  NoServers,     // no server to choose from
  MalformedKey,  // refused before anything was sent
  NotStored,     // the server declined to store the item
  Server,        // the server answered with an error or something that is not the protocol
  Network,       // dialling, writing or reading failed
  Timeout,       // the operation's time-out or the request's deadline passed
};

struct ProtocolError {
  ProtocolErrc Code;
  std::string Text;
};

template <class T>
using ProtocolResult = std::expected<T, ProtocolError>;
using ProtocolStatus = std::expected<void, ProtocolError>;

class MemcacheClientNoContext {
 public:
  virtual ~MemcacheClientNoContext() = default;
  // A missing key fails with CacheMiss.
  virtual ProtocolStatus Delete(std::string_view key, Deadline deadline) = 0;
  // A miss fails with CacheMiss; an answer without an item and without a failure gives none.
  virtual ProtocolResult<std::optional<ProtocolItem>> Get(std::string_view key, Deadline deadline) = 0;
  virtual ProtocolStatus Set(const ProtocolItem& item, Deadline deadline) = 0;
  // Stores the item only when its key holds nothing: NotStored when it holds something.
  virtual ProtocolStatus Add(const ProtocolItem& item, Deadline deadline) {
    (void)item;
    (void)deadline;
    return std::unexpected(ProtocolError{ProtocolErrc::Server, "memcache: add not supported"});
  }
  // Stores the item only when its key still holds the entry whose casid the item carries: NotStored
  // when the entry has changed since, CacheMiss when it is gone.
  virtual ProtocolStatus CompareAndSwap(const ProtocolItem& item, Deadline deadline) {
    (void)item;
    (void)deadline;
    return std::unexpected(ProtocolError{ProtocolErrc::Server, "memcache: cas not supported"});
  }
  // Each key's outcome as Get gives it. A client that can asks each server for all its keys at
  // once; this one asks key by key.
  virtual std::vector<ProtocolResult<std::optional<ProtocolItem>>> GetMany(std::span<const std::string_view> keys,
                                                                          Deadline deadline) {
    std::vector<ProtocolResult<std::optional<ProtocolItem>>> out;
    out.reserve(keys.size());
    for (auto key : keys) out.push_back(Get(key, deadline));
    return out;
  }
};

// Not empty, at most 250 bytes, no control character, blank or DEL: what the text protocol can carry
// as one token. Anything else could split a command or address another key.
bool ValidKey(std::string_view key);

}  // namespace dravik::cache
