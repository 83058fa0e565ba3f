// The account's maintenance windows as the alert service marks alerts with them: every window
// with a real start and a stop after it, whether active, past or still to come.
#include "alert/db/alert_db.h"
#include "request/accessors.h"
#include "request/store_ids.h"
#include "sqldb/query.h"

namespace dravik::alert::db {
namespace {

constexpr std::string_view kMaintenanceSQL =
    "SELECT scheduled_maintenance.maintenance_id, scheduled_maintenance.account_id, "
    "scheduled_maintenance.maintenance_type, scheduled_maintenance.maintenance_item, "
    "scheduled_maintenance.priorities, EXTRACT(EPOCH FROM scheduled_maintenance.start_on)::bigint, "
    "EXTRACT(EPOCH FROM scheduled_maintenance.stop_on)::bigint, scheduled_maintenance.active, "
    "scheduled_maintenance.notes, scheduled_maintenance.tags "
    "FROM scheduled_maintenance "
    "JOIN accounts ON accounts.account_id = scheduled_maintenance.account_id "
    "WHERE accounts.status = 'active' AND scheduled_maintenance.account_id = $1 "
    "AND EXTRACT(EPOCH FROM scheduled_maintenance.start_on)::bigint <> 0 "
    "AND EXTRACT(EPOCH FROM scheduled_maintenance.stop_on)::bigint <> 0 "
    "AND scheduled_maintenance.stop_on > scheduled_maintenance.start_on";

}  // namespace

errors::Result<std::vector<Maintenance>> AlertDB::GetMaintenance(const request::Context& ctx, sqldb::SQLTX* tx) {
  auto account = request::StoreAccountID(ctx);
  if (!account) return std::unexpected(account.error());
  sqldb::Query q{.DB = sql_.get(), .Tx = tx, .SQL = std::string(kMaintenanceSQL),
                 .Params = {std::int64_t{*account}}, .Count = 1};
  auto rows = q.QueryRows(ctx);
  if (!rows) {
    if (errors::ErrorHas(&rows.error(), "unable to parse query")) return std::unexpected(rows.error());
    return std::unexpected(
        errors::Wrap(rows.error(), errors::ErrDatabase, "unable to query scheduled maintenance data"));
  }
  std::vector<Maintenance> out;
  while (true) {
    if (auto err = errors::Context(ctx)) return std::unexpected(std::move(*err));
    if (!(*rows)->Next()) break;
    Maintenance m;
    std::optional<std::string> type, item;
    std::optional<std::vector<std::int32_t>> priorities;
    std::optional<std::vector<std::string>> tags;
    std::optional<bool> active;
    if (auto st = (*rows)->Scan(&m.MaintenanceID, &m.AccountID, &type, &item, &priorities, &m.StartOn, &m.StopOn,
                                &active, &m.Notes, &tags);
        !st) {
      return std::unexpected(errors::Wrap(st.error(), errors::ErrDatabase, "unable to scan scheduled maintenance row"));
    }
    m.MaintenanceType = type.value_or("");
    m.MaintenanceItem = item.value_or("");
    if (priorities) m.Priorities = std::move(*priorities);
    if (tags) m.Tags = std::move(*tags);
    m.Active = active.value_or(false);
    out.push_back(std::move(m));
  }
  if (auto st = (*rows)->Err(); !st) {
    return std::unexpected(
        errors::Wrap(st.error(), errors::ErrDatabase, "unable to retrieve scheduled maintenance data"));
  }
  return out;
}

}  // namespace dravik::alert::db
