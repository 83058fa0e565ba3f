// The memcache text-protocol client: one pool of idle connections per server, taken and given back
// without a lock, every dial, write and read bounded by the network time-out and by the caller's
// deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include "cache/detail/server_pools.h"
#include "cache/protocol.h"
#include "cache/server_list.h"

namespace dravik::cache {

inline constexpr std::chrono::nanoseconds DefaultTimeout = std::chrono::milliseconds(100);

struct ProtocolOptions {
  // Each call's limit for dialling, writing and reading; zero or less means DefaultTimeout.
  std::chrono::nanoseconds Timeout = DefaultTimeout;
  // Idle connections kept per server; more are closed after use. As many as the server runs
  // requests at once, so that a busy server reuses its connections instead of dialling for most
  // calls.
  std::size_t MaxIdleConns = 64;
  // The largest value read back; a server that announces more is not trusted.
  std::size_t MaxValueBytes = std::size_t{1} << 30;
};

class ProtocolClient final : public MemcacheClientNoContext {
 public:
  ProtocolClient(std::shared_ptr<const ServerList> selector, ProtocolOptions options);
  ~ProtocolClient() override;

  ProtocolStatus Delete(std::string_view key, Deadline deadline) override;
  ProtocolResult<std::optional<ProtocolItem>> Get(std::string_view key, Deadline deadline) override;
  ProtocolStatus Set(const ProtocolItem& item, Deadline deadline) override;
  ProtocolStatus Add(const ProtocolItem& item, Deadline deadline) override;
  ProtocolStatus CompareAndSwap(const ProtocolItem& item, Deadline deadline) override;
  // One command per server for the keys it holds; every command is sent before any reply is read.
  std::vector<ProtocolResult<std::optional<ProtocolItem>>> GetMany(std::span<const std::string_view> keys,
                                                                  Deadline deadline) override;

 private:
  using ConnPtr = std::unique_ptr<detail::Connection>;
  struct Lease;

  ProtocolResult<Lease> lease(std::string_view key, Deadline deadline);
  ProtocolResult<Lease> lease(ServerList::AddrRef addr, Deadline deadline);
  void release(Lease& lease);
  // One storage command ("set", "add" or "cas"; a cas sends the item's casid) and its reply.
  ProtocolStatus store(std::string_view verb, const ProtocolItem& item, Deadline deadline);
  // Reads a gets reply of the keys up to its END, each item into its key's place.
  ProtocolStatus readItems(Lease& lease, std::span<const std::string_view> keys,
                           std::span<std::optional<ProtocolItem>> items);

  std::shared_ptr<const ServerList> selector_;
  ProtocolOptions options_;
  detail::ServerPools idle_;
};

}  // namespace dravik::cache
