/*
 * Scans the current table for the server's address text and, on a miss, publishes a copy of the
 * table with one more pool. Pools and tables are kept until the ServerPools is destroyed, so a
 * reference from For stays good that long.
 */
#include "cache/detail/server_pools.h"

#include <string>

#include "cache/detail/connection.h"

namespace dravik::cache::detail {

struct ServerPools::pool {
  pool(std::string_view name, std::size_t capacity) : server(name), idle(capacity) {}
  const std::string server;
  IdleSlots<Connection> idle;
};

struct ServerPools::table {
  std::vector<pool*> pools;
};

ServerPools::ServerPools(std::size_t perServer) : perServer_(perServer) {}

ServerPools::~ServerPools() = default;

ServerPools::pool* ServerPools::find(const table* t, std::string_view server) {
  if (t == nullptr) return nullptr;
  for (pool* p : t->pools) {
    if (p->server == server) return p;
  }
  return nullptr;
}

IdleSlots<Connection>& ServerPools::For(std::string_view server) {
  if (pool* p = find(current_.load(std::memory_order_acquire), server)) return p->idle;
  std::lock_guard lock(grow_);
  const table* old = current_.load(std::memory_order_acquire);
  // Looks again under the lock, since another thread may have added this server after the first
  // look; a second pool would split its idle connections.
  if (pool* p = find(old, server)) return p->idle;
  auto grown = std::make_unique<table>();
  if (old != nullptr) grown->pools = old->pools;
  pool* added = pools_.emplace_back(std::make_unique<pool>(server, perServer_)).get();
  grown->pools.push_back(added);
  current_.store(grown.get(), std::memory_order_release);
  tables_.push_back(std::move(grown));
  return added->idle;
}

}  // namespace dravik::cache::detail
