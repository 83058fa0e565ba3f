#include "sqldb/detail/pool.h"

#include "sqldb/detail/failures.h"

namespace dravik::sqldb::detail {
namespace {

errors::Error closedPool() { return failure(Failure::ClosedPool, "database is closed"); }

}  // namespace

Lease::Lease(std::shared_ptr<Pool> pool, std::unique_ptr<PGConn> conn) : pool_(std::move(pool)), conn_(std::move(conn)) {}

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    Release();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

Lease::~Lease() { Release(); }

void Lease::Release() {
  if (pool_ && conn_) pool_->giveBack(std::move(conn_));
  pool_.reset();
  conn_.reset();
}

Pool::Pool(ConnSettings settings, std::int64_t maxOpen) : settings_(std::move(settings)), maxOpen_(maxOpen) {}

Pool::~Pool() { Close(); }

errors::Result<Lease> Pool::Acquire(const request::Context& ctx) {
  std::unique_lock lock(mu_);
  std::optional<request::CallbackRegistration> wakeOnCancel;
  bool waited = false;
  auto waitStart = request::Clock::now();
  auto countWait = [&] {
    if (!waited) return;
    waitDuration_ += std::chrono::duration_cast<std::chrono::nanoseconds>(request::Clock::now() - waitStart);
    waited = false;
  };
  while (true) {
    if (closed_) {
      countWait();
      return std::unexpected(closedPool());
    }
    if (ctx.Done()) {
      countWait();
      return std::unexpected(*errors::Context(ctx));
    }
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      lock.unlock();
      if (conn->Alive()) {
        lock.lock();
        countWait();
        return Lease(shared_from_this(), std::move(conn));
      }
      conn.reset();
      lock.lock();
      --open_;
      continue;
    }
    if (open_ < maxOpen_) {
      ++open_;
      countWait();
      lock.unlock();
      auto conn = PGConn::Dial(settings_, ctx);
      if (!conn) {
        lock.lock();
        --open_;
        lock.unlock();
        returned_.notify_one();
        return std::unexpected(std::move(conn.error()));
      }
      return Lease(shared_from_this(), std::move(*conn));
    }
    if (!waited) {
      waited = true;
      ++waitCount_;
      waitStart = request::Clock::now();
    }
    if (!wakeOnCancel) {
      lock.unlock();
      std::weak_ptr<Pool> self = weak_from_this();
      wakeOnCancel = ctx.OnCancel([self] {
        if (auto pool = self.lock()) {
          std::lock_guard guard(pool->mu_);
          pool->returned_.notify_all();
        }
      });
      lock.lock();
      continue;
    }
    if (auto deadline = ctx.Deadline()) {
      returned_.wait_until(lock, *deadline);
    } else {
      returned_.wait(lock);
    }
  }
}

void Pool::giveBack(std::unique_ptr<PGConn> conn) {
  std::unique_lock lock(mu_);
  if (closed_ || !conn->Reusable()) {
    --open_;
    lock.unlock();
    conn.reset();
    returned_.notify_one();
    return;
  }
  idle_.push_back(std::move(conn));
  lock.unlock();
  returned_.notify_one();
}

void Pool::Close() {
  std::vector<std::unique_ptr<PGConn>> idle;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    idle.swap(idle_);
    open_ -= static_cast<std::int64_t>(idle.size());
  }
  returned_.notify_all();
  idle.clear();
}

PoolStats Pool::Stats() {
  std::lock_guard lock(mu_);
  PoolStats stats;
  stats.MaxOpenConnections = maxOpen_;
  stats.OpenConnections = open_;
  stats.Idle = static_cast<std::int64_t>(idle_.size());
  stats.InUse = open_ - stats.Idle;
  stats.WaitCount = waitCount_;
  stats.WaitDuration = waitDuration_;
  return stats;
}

}  // namespace dravik::sqldb::detail
