// What the maintenance store's reads and writes share: the twelve columns in read order, how a
// row of them is read.
#pragma once

#include <cstdint>

#include "errors/errors.h"
#include "maintenance/db/maintenance_record.h"
#include "sqldb/sqldb.h"

namespace dravik::maintenance::db::detail {

inline constexpr std::string_view kSelectColumns =
    "SELECT maintenance_id, maintenance_type, maintenance_item, priorities, "
    "EXTRACT(EPOCH FROM start_on)::bigint, EXTRACT(EPOCH FROM stop_on)::bigint, active, last_modified_by, "
    "EXTRACT(EPOCH FROM last_modified_on)::bigint, account_id, notes, tags";

template <class Row>
errors::Result<Maintenance> scanMaintenance(Row& row) {
  Maintenance m;
  std::optional<std::vector<std::int32_t>> priorities;
  std::optional<std::vector<std::string>> tags;
  if (auto st = row.Scan(&m.MaintenanceID, &m.MaintenanceType, &m.MaintenanceItem, &priorities, &m.StartOn, &m.StopOn,
                         &m.Active, &m.LastModifiedBy, &m.LastModifiedOn, &m.AccountID, &m.Notes, &tags);
      !st) {
    return std::unexpected(std::move(st.error()));
  }
  if (priorities) m.Priorities = std::move(*priorities);
  if (tags) m.Tags = std::move(*tags);
  return m;
}

}  // namespace dravik::maintenance::db::detail
