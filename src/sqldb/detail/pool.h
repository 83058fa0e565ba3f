// Our own pool of libpq connections: at most a fixed number open, idle ones reused most recent
// first, callers beyond the bound waiting (within their context) for one to come back.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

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
  Lease(std::shared_ptr<Pool> pool, std::unique_ptr<PGConn> conn);
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&& other) noexcept;
  ~Lease();

  PGConn* operator->() const { return conn_.get(); }
  PGConn& operator*() const { return *conn_; }
  explicit operator bool() const { return conn_ != nullptr; }
  void Release();

 private:
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<PGConn> conn_;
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
  void giveBack(std::unique_ptr<PGConn> conn);

  const ConnSettings settings_;
  const std::int64_t maxOpen_;

  std::mutex mu_;
  std::condition_variable returned_;
  std::vector<std::unique_ptr<PGConn>> idle_;  // most recently returned last
  std::int64_t open_ = 0;                       // in use, idle and being dialled
  bool closed_ = false;
  std::int64_t waitCount_ = 0;
  std::chrono::nanoseconds waitDuration_{0};
};

}  // namespace dravik::sqldb::detail
