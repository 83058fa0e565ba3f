// Canceling a maintenance window: it becomes inactive; a running window stops now, and one that
// has not started gets its start and stop at the epoch.

#include "maintenance/db/detail/columns.h"
#include "maintenance/db/maintenance_db.h"
#include "request/accessors.h"
#include "request/store_ids.h"
#include "sqldb/query.h"
#include "sqldb/row_lock.h"
#include "toolkit/unix_time.h"

namespace dravik::maintenance::db {
namespace {

// Parameters: $1 window, $2 account, $3 user, $4 start, $5 stop. The returned id proves that a row
// was changed.
constexpr std::string_view kCancelSQL =
    "UPDATE scheduled_maintenance SET start_on = to_timestamp($4::bigint), stop_on = to_timestamp($5::bigint), "
    "active = false, last_modified_by = $3::integer, last_modified_on = CURRENT_TIMESTAMP "
    "WHERE maintenance_id = $1 AND account_id = $2 RETURNING maintenance_id";

}  // namespace

// Gives 1 when the window was canceled; a missing window is an error, not 0. The lock, the read
// and the update share one transaction, so the times written follow from the row as it still
// stands.
errors::Result<std::int64_t> MaintenanceDB::DeleteMaintenance(const request::Context& ctx, sqldb::SQLTX* tx,
                                                              std::int32_t id) {
  auto account = request::StoreAccountID(ctx);
  if (!account) return std::unexpected(account.error());
  auto user = request::StoreUserID(ctx);
  if (!user) return std::unexpected(user.error());
  const std::int64_t now = toolkit::UnixNow();

  return sqldb::InTransaction<std::int64_t>(ctx, *sql_, tx, [&](sqldb::SQLTX* own) -> errors::Result<std::int64_t> {
    // The window as a save under way leaves it.
    if (auto locked = lockMaintenance(ctx, own, id, *account); !locked) return std::unexpected(locked.error());
    // Whether the lock found a row is not looked at, because this read reports a missing window as
    // not found.
    auto stored = GetMaintenanceByID(ctx, own, id);
    if (!stored) return std::unexpected(stored.error());
    // A window without an active flag counts as active. One whose stop equals the current second
    // can still be canceled: with a stop of 1000 it is accepted at 1000 and refused at 1001.
    if (!stored->Active.value_or(true) || (stored->StopOn && *stored->StopOn < now)) {
      return std::unexpected(errors::New(errors::ErrInvalidValue, "cannot cancel an already inactive maintenance window"));
    }
    // With now at 1000, a window started at 900 keeps 900 and stops at 1000. One starting at 1000
    // or later, or without a start, gets 0 and 0, which the list query leaves out.
    std::int64_t start = 0, stop = 0;
    if (stored->StartOn && *stored->StartOn < now) {
      start = *stored->StartOn;
      stop = now;
    }
    sqldb::Query q{.DB = sql_.get(), .Tx = own, .SQL = std::string(kCancelSQL),
                   .Params = {std::int64_t{id}, std::int64_t{*account}, std::int64_t{*user}, start, stop}, .Count = 5};
    auto row = q.QueryRow(ctx);
    if (!row) return std::unexpected(errors::Wrap(row.error(), errors::ErrInvalidValue, "invalid delete maintenance query"));
    if (auto err = errors::Context(ctx)) return std::unexpected(std::move(*err));
    std::int32_t canceled = 0;
    if (auto st = (*row)->Scan(&canceled); !st) {
      return std::unexpected(errors::Wrap(st.error(), errors::ErrDatabase, "unable to scan maintenance delete result"));
    }
    return 1;
  });
}

}  // namespace dravik::maintenance::db
