#include "check/detail/bundle_lock.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "config/keys_sql.h"

namespace dravik::check::detail {

namespace {

// The first key of the bundle's two-key lock, so bundle ids meet no other advisory lock.
constexpr std::int32_t kBundleLockClass = 0x636273;  // "cbs"
// The slots' one-key locks: this tag, the process id and the slot number, so each process bounds
// its own holders.
constexpr std::int64_t kSlotTag = 0x636273;

// Both locks or neither: a slot found free by the EXISTS is taken, the others tried are not; when
// either fails the transaction is rolled back, which gives back what was taken.
constexpr std::string_view kTakeSQL =
    "SELECT pg_try_advisory_xact_lock($1::integer, $2::integer) AND EXISTS (SELECT 1 FROM "
    "generate_series(0, $4::integer - 1) AS slot WHERE pg_try_advisory_xact_lock($3::bigint + slot))";

constexpr auto kFirstPause = std::chrono::milliseconds(5);
constexpr auto kLongestPause = std::chrono::milliseconds(50);

// Half the pool the handle opens (its own bounds), at least one.
std::int64_t slots() {
  std::int64_t pool = config::DBMaxConns();
  if (pool <= 0) pool = sqldb::DefaultMaxConnections;
  pool = std::min(pool, sqldb::MaxConnectionsLimit);
  return std::max<std::int64_t>(1, pool / 2);
}

}  // namespace

errors::Result<BundleLock> BundleLock::Take(const request::Context& txCtx, const request::Context& waitCtx, DB& db,
                                            std::int32_t id) {
  const std::int64_t slotBase = (kSlotTag << 40) | (static_cast<std::int64_t>(getpid()) << 16);
  auto pause = std::chrono::duration_cast<std::chrono::nanoseconds>(kFirstPause);
  for (;;) {
    if (auto err = errors::Context(waitCtx)) return std::unexpected(std::move(*err));
    auto began = db.BeginTx(txCtx, {});
    if (!began) return std::unexpected(errors::Wrap(began.error(), errors::ErrDatabase, "unable to begin transaction"));
    auto tx = std::make_unique<sqldb::TxGuard>(std::move(*began));
    bool taken = false;
    auto row = tx->Tx()->QueryRowContext(waitCtx, kTakeSQL, std::int64_t{kBundleLockClass}, std::int64_t{id}, slotBase,
                                         slots());
    if (auto st = row->Scan(&taken); !st) {
      (void)tx->Close(&st.error());
      return std::unexpected(errors::Wrap(st.error(), errors::ErrDatabase, "unable to lock check bundle"));
    }
    if (taken) return BundleLock(std::move(tx));
    const errors::Error busy = errors::New(errors::ErrDatabase, "check bundle locked");
    (void)tx->Close(&busy);
    // Another write of the bundle runs (or every slot is held): wait without a connection.
    auto wait = pause;
    if (auto left = waitCtx.Remaining()) wait = std::min(wait, std::chrono::duration_cast<std::chrono::nanoseconds>(*left));
    std::this_thread::sleep_for(wait);
    pause = std::min(pause * 2, std::chrono::duration_cast<std::chrono::nanoseconds>(kLongestPause));
  }
}

}  // namespace dravik::check::detail
