// The idle connections of each server a client has called, found without a lock: the servers met
// so far are published as an immutable table, replaced (under a lock) only when a server is met for
// the first time.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "cache/detail/idle_slots.h"

namespace dravik::cache::detail {

class Connection;

class ServerPools {
 public:
  // Each server keeps at most perServer idle connections.
  explicit ServerPools(std::size_t perServer);
  ~ServerPools();
  ServerPools(const ServerPools&) = delete;
  ServerPools& operator=(const ServerPools&) = delete;

  // The idle connections of the server (its address text), made at its first use.
  IdleSlots<Connection>& For(std::string_view server);

 private:
  struct pool;
  struct table;

  static pool* find(const table* t, std::string_view server);

  const std::size_t perServer_;
  std::atomic<const table*> current_{nullptr};
  std::mutex grow_;
  std::vector<std::unique_ptr<pool>> pools_;
  // Every table published: a caller that loaded an older one may still be reading it.
  std::vector<std::unique_ptr<const table>> tables_;
};

}  // namespace dravik::cache::detail
