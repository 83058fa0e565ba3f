// Our own pool of libpq connections: at most a fixed number open, idle ones reused, callers beyond
// the bound waiting (within their context) for one to come back.
//
// Each connection lives in a slot whose state (empty, idle, busy) changes by compare-and-swap, so
// taking and giving back a connection takes no lock; the lock serves only opening connections,
// waiting and statistics. A thread takes back the connection it gave back last when that one is
// idle: the client thread and its backend then keep waking each other on the same processors,
// which at full load gives far more throughput than handing connections round between threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "errors/errors.h"
#include "request/context.h"
#include "sqldb/detail/pg_conn.h"
#include "sqldb/sqldb.h"

namespace dravik::sqldb::detail {

class Pool;

// A connection taken from the pool; it goes back (or is closed when unfit) with the lease.
class Lease {
 public:
  Lease() = default;
  Lease(std::shared_ptr<Pool> pool, std::size_t slot, PGConn* conn);
  Lease(Lease&& other) noexcept;
  Lease& operator=(Lease&& other) noexcept;
  ~Lease();

  PGConn* operator->() const { return conn_; }
  PGConn& operator*() const { return *conn_; }
  explicit operator bool() const { return conn_ != nullptr; }
  void Release();

 private:
  std::shared_ptr<Pool> pool_;
  std::size_t slot_ = 0;
  PGConn* conn_ = nullptr;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  Pool(ConnSettings settings, std::int64_t maxOpen);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A live connection: an idle one, a new one while fewer than the bound are open, or the next
  // one given back. A failed dial is a network error; a closed pool refuses (IsClosedPool).
  errors::Result<Lease> Acquire(const request::Context& ctx);
  // Refuses new callers and closes the idle connections; connections in use are closed when
  // they come back, so running statements and transactions finish on them.
  void Close();
  PoolStats Stats();

 private:
  friend class Lease;
  enum : int { kEmpty = 0, kIdle = 1, kBusy = 2 };
  struct slot {
    std::atomic<int> state{kEmpty};
    std::atomic<std::thread::id> lastUser{};
    std::unique_ptr<PGConn> conn;  // touched only by the holder of the busy state
  };

  // Takes an idle connection, this thread's own first; null when none is idle.
  slot* takeIdle(std::size_t& index);
  bool anyIdle() const;
  void giveBack(std::size_t index);
  // Empties a busy slot (its connection closed) and lets a waiter open a new one.
  void drop(std::size_t index);

  const ConnSettings settings_;
  const std::int64_t maxOpen_;
  std::unique_ptr<slot[]> slots_;
  std::atomic<bool> closed_{false};
  std::atomic<int> waiters_{0};

  std::mutex mu_;
  std::condition_variable returned_;
  std::int64_t open_ = 0;  // slots that are not empty, dials included
  std::int64_t waitCount_ = 0;
  std::chrono::nanoseconds waitDuration_{0};
};

}  // namespace dravik::sqldb::detail
