/*
 * Lends database connections from a fixed array of slots. Acquire tries an idle slot first, then
 * dials into an empty one, and otherwise sleeps on returned_ until something changes and it can
 * look again. The Lease it gives owns the busy slot and hands it back through giveBack, which
 * makes it idle or empties it with drop. The pool must be owned by a shared_ptr, because Acquire
 * uses shared_from_this.
 */
#include "sqldb/detail/pool.h"

#include <utility>
#include <algorithm>

#include "sqldb/detail/failures.h"

namespace dravik::sqldb::detail {
namespace {

errors::Error closedPool() { return failure(Failure::ClosedPool, "database is closed"); }

}  // namespace

Lease::Lease(std::shared_ptr<Pool> pool, std::size_t slot, PGConn* conn)
    : pool_(std::move(pool)), slot_(slot), conn_(conn) {}

// Clearing the source's conn_ leaves one owner for the slot, so it is given back once.
Lease::Lease(Lease&& other) noexcept
    : pool_(std::move(other.pool_)), slot_(other.slot_), conn_(std::exchange(other.conn_, nullptr)) {}

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // The connection held so far goes back first, otherwise its slot would stay busy for good.
    Release();
    pool_ = std::move(other.pool_);
    slot_ = other.slot_;
    conn_ = std::exchange(other.conn_, nullptr);
  }
  return *this;
}

Lease::~Lease() { Release(); }

void Lease::Release() {
  if (pool_ && conn_ != nullptr) pool_->giveBack(slot_);
  pool_.reset();
  conn_ = nullptr;
}

Pool::Pool(ConnSettings settings, std::int64_t maxOpen)
    : settings_(std::move(settings)), maxOpen_(maxOpen), slots_(std::make_unique<slot[]>(static_cast<std::size_t>(maxOpen))) {}

// Leases hold a shared_ptr to the pool, so none is outstanding here.
Pool::~Pool() { Close(); }

Pool::slot* Pool::takeIdle(std::size_t& index) {
  auto self = std::this_thread::get_id();
  const auto count = static_cast<std::size_t>(maxOpen_);
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t i = 0; i < count; ++i) {
      slot& s = slots_[i];
      // The relaxed loads are only hints. The exchange below decides who gets the slot, and its
      // acquire order makes the last holder's writes to the connection visible.
      if (s.state.load(std::memory_order_relaxed) != kIdle) continue;
      if (pass == 0 && s.lastUser.load(std::memory_order_relaxed) != self) continue;
      int idle = kIdle;
      if (s.state.compare_exchange_strong(idle, kBusy, std::memory_order_acquire)) {
        index = i;
        return &s;
      }
    }
  }
  return nullptr;
}

bool Pool::anyIdle() const {
  for (std::size_t i = 0; i < static_cast<std::size_t>(maxOpen_); ++i) {
    if (slots_[i].state.load() == kIdle) return true;
  }
  return false;
}

errors::Result<Lease> Pool::Acquire(const request::Context& ctx) {
  std::optional<request::CallbackRegistration> wakeOnCancel;
  std::optional<request::Clock::time_point> waitStart;
  auto countWait = [&] {
    if (!waitStart) return;
    std::lock_guard lock(mu_);
    waitDuration_ += std::chrono::duration_cast<std::chrono::nanoseconds>(request::Clock::now() - *waitStart);
    waitStart.reset();
  };
  while (true) {
    if (closed_.load()) {
      countWait();
      return std::unexpected(closedPool());
    }
    if (ctx.Done()) {
      countWait();
      return std::unexpected(*errors::Context(ctx));
    }
    std::size_t index = 0;
    if (slot* s = takeIdle(index)) {
      // Close skips busy slots, so if it ran while this one was being taken, the connection must
      // be closed here. The next turn of the loop then reports the closed pool.
      if (closed_.load()) {
        drop(index);
        continue;
      }
      if (!s->conn->Alive()) {
        drop(index);
        continue;
      }
      countWait();
      return Lease(shared_from_this(), index, s->conn.get());
    }

    std::unique_lock lock(mu_);
    // Slots are reserved and emptied together with open_ under mu_, so open_ below maxOpen_ means
    // an empty slot exists.
    if (open_ < maxOpen_) {
      // Reserve an empty slot and open a connection for it outside the lock.
      for (std::size_t i = 0; i < static_cast<std::size_t>(maxOpen_); ++i) {
        int empty = kEmpty;
        if (!slots_[i].state.compare_exchange_strong(empty, kBusy)) continue;
        ++open_;
        lock.unlock();
        // countWait locks mu_ itself, so it can run only after the unlock.
        countWait();
        auto conn = PGConn::Dial(settings_, ctx);
        if (!conn) {
          // A failed dial must free its reservation, or the pool would shrink by one connection
          // each time.
          drop(i);
          return std::unexpected(std::move(conn.error()));
        }
        slots_[i].conn = std::move(*conn);
        return Lease(shared_from_this(), i, slots_[i].conn.get());
      }
    }
    // Wait for a connection to come back. A connection given back after the look above and
    // before the wait finds waiters_ raised and takes the lock to wake us, so no return is missed.
    if (!waitStart) {
      // Set once per call, so a caller woken three times before it gets a connection adds one to
      // waitCount_.
      waitStart = request::Clock::now();
      ++waitCount_;
    }
    if (!wakeOnCancel) {
      lock.unlock();
      // The weak pointer keeps a registered callback from prolonging the pool's life.
      std::weak_ptr<Pool> self = weak_from_this();
      wakeOnCancel = ctx.OnCancel([self] {
        if (auto pool = self.lock()) {
          std::lock_guard guard(pool->mu_);
          pool->returned_.notify_all();
        }
      });
      continue;
    }
    waiters_.fetch_add(1);
    if (!anyIdle() && !closed_.load() && open_ >= maxOpen_) {
      if (auto deadline = ctx.Deadline()) {
        returned_.wait_until(lock, *deadline);
      } else {
        returned_.wait(lock);
      }
    }
    // Waking promises nothing, as another thread may have taken the connection, so the loop starts
    // over with all its checks.
    waiters_.fetch_sub(1);
  }
}

void Pool::drop(std::size_t index) {
  slots_[index].conn.reset();
  {
    std::lock_guard lock(mu_);
    slots_[index].lastUser.store(std::thread::id());
    slots_[index].state.store(kEmpty);
    --open_;
  }
  returned_.notify_one();
}

void Pool::giveBack(std::size_t index) {
  slot& s = slots_[index];
  if (closed_.load() || !s.conn->Reusable()) {
    drop(index);
    return;
  }
  s.conn->MarkIdle();
  s.lastUser.store(std::this_thread::get_id(), std::memory_order_relaxed);
  // This store and the load of waiters_ below are sequentially consistent, as are their
  // counterparts in Acquire. Either we see the waiter or it sees the idle slot; weaker orders
  // could lose the wake-up.
  s.state.store(kIdle);
  if (closed_.load()) {
    // Close may have looked at this slot before it was idle: whoever wins the slot closes it.
    int idle = kIdle;
    if (s.state.compare_exchange_strong(idle, kBusy)) drop(index);
    return;
  }
  if (waiters_.load() > 0) {
    std::lock_guard lock(mu_);
    returned_.notify_one();
  }
}

void Pool::Close() {
  // The flag goes up before the scan, so a connection given back behind the scan is caught by the
  // second check in giveBack.
  if (closed_.exchange(true)) return;
  for (std::size_t i = 0; i < static_cast<std::size_t>(maxOpen_); ++i) {
    int idle = kIdle;
    if (slots_[i].state.compare_exchange_strong(idle, kBusy)) drop(i);
  }
  std::lock_guard lock(mu_);
  returned_.notify_all();
}

PoolStats Pool::Stats() {
  std::int64_t idle = 0;
  for (std::size_t i = 0; i < static_cast<std::size_t>(maxOpen_); ++i) {
    if (slots_[i].state.load() == kIdle) ++idle;
  }
  std::lock_guard lock(mu_);
  PoolStats stats;
  stats.MaxOpenConnections = maxOpen_;
  stats.OpenConnections = open_;
  // The slots are counted before the lock is taken, so the count can be stale: with 3 seen idle
  // and 2 dropped since, open_ is 1, and the bound gives 1 idle and 0 in use instead of a negative
  // number.
  stats.Idle = std::min(idle, open_);
  stats.InUse = open_ - stats.Idle;
  stats.WaitCount = waitCount_;
  stats.WaitDuration = waitDuration_;
  return stats;
}

}  // namespace dravik::sqldb::detail
