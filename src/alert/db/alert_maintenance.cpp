// The account's maintenance windows as the alert service marks alerts with them: every window
// with a real start and a stop after it, whether active, past or still to come.
#include <algorithm>
#include <charconv>

#include "alert/db/alert_db.h"
#include "request/accessors.h"
#include "request/store_ids.h"
#include "sqldb/query.h"
#include "sqldb/scan.h"

namespace dravik::alert::db {
namespace {

// A window's severities, NULL as none. Every request reads all the account's windows, so the
// plain form PostgreSQL gives an int4 array ("{1,2,3}") is read in place; any other form takes the
// general array reader, with its checks and its errors.
struct Priorities {
  // Points at a vector owned by the caller, which must outlive the scan; readWindows passes the
  // same one for each row, so its storage is reused.
  std::vector<std::int32_t>* values;
};

// Returns false for anything but plain comma-separated integers in braces, and out may then hold
// the values read so far, so the caller has to overwrite it. "{}" succeeds with no values, while
// "{1,NULL}" fails at the N and is left to the general reader.
bool readPlainIntegers(std::string_view text, std::vector<std::int32_t>& out) {
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') return false;
  text = text.substr(1, text.size() - 2);
  out.clear();
  if (text.empty()) return true;
  // One more value than commas: "1,2,3" has two commas and reserves three places.
  out.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), ',')) + 1);
  const char* at = text.data();
  const char* const end = at + text.size();
  while (true) {
    std::int32_t value = 0;
    // from_chars neither throws nor skips spaces, and a number beyond 32 bits comes back as an
    // error, so it too ends in the general reader. After a trailing comma the remaining range is
    // empty, which is also an error.
    auto [next, ec] = std::from_chars(at, end, value);
    if (ec != std::errc() || next == at) return false;
    out.push_back(value);
    if (next == end) return true;
    if (*next != ',') return false;
    at = next + 1;
  }
}

}  // namespace
}  // namespace dravik::alert::db

namespace dravik::sqldb {
// A specialization has to be declared in the scanner's own namespace and ahead of the first Scan
// that uses it, which is why the alert namespace is closed and reopened around it.
template <>
struct ColumnScanner<alert::db::Priorities> {
  static errors::Status Scan(const SQLColumnValue& column, alert::db::Priorities& out) {
    // The vector still holds the previous row's severities, so NULL must clear it.
    if (!column.Text) {
      out.values->clear();
      return {};
    }
    // "_int4" is PostgreSQL's name for the int4 array type. The type is tested first, so other
    // columns never reach the short reader.
    if (column.TypeName == "_int4" && alert::db::readPlainIntegers(*column.Text, *out.values)) return {};
    std::optional<std::vector<std::int32_t>> general;
    if (auto st = ScanColumn(column, general); !st) return st;
    *out.values = general ? std::move(*general) : std::vector<std::int32_t>{};
    return {};
  }
};
}  // namespace dravik::sqldb

namespace dravik::alert::db {
namespace {

// The column order must match the Scan call in readWindows. The comparisons with 0 also drop a
// NULL start or stop, since NULL <> 0 is not true; that is why both can be read into plain
// integers. The active flag is returned rather than filtered on, because cleared alerts are also
// marked by windows that have since ended.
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

// One row of the statement, read into the same places row after row.
struct WindowRow {
  std::int32_t id = 0;
  std::int32_t account = 0;
  // Nullable columns are optionals here; the two readers below choose what NULL turns into.
  std::optional<std::string> type, item;
  std::vector<std::int32_t> priorities;
  std::int64_t start = 0;
  std::int64_t stop = 0;
  std::optional<bool> active;
  std::optional<std::string> notes;
  std::optional<std::vector<std::string>> tags;
};

// Runs the statement and hands each row to onRow.
template <class OnRow>
errors::Status readWindows(const request::Context& ctx, sqldb::SQLDB* sql, sqldb::SQLTX* tx, OnRow&& onRow) {
  auto account = request::StoreAccountID(ctx);
  if (!account) return std::unexpected(account.error());
  sqldb::Query q{.DB = sql, .Tx = tx, .SQL = std::string(kMaintenanceSQL), .Params = {std::int64_t{*account}},
                 .Count = 1};
  auto rows = q.QueryRows(ctx);
  if (!rows) {
    // A statement that could not be parsed keeps its own error; other failures are wrapped as
    // database errors.
    if (errors::ErrorHas(&rows.error(), "unable to parse query")) return std::unexpected(rows.error());
    return std::unexpected(
        errors::Wrap(rows.error(), errors::ErrDatabase, "unable to query scheduled maintenance data"));
  }
  WindowRow row;
  while (true) {
    // Tested before each row, so a cancelled request stops in the middle of a long list.
    if (auto err = errors::Context(ctx)) return std::unexpected(std::move(*err));
    if (!(*rows)->Next()) break;
    Priorities priorities{&row.priorities};
    if (auto st = (*rows)->Scan(&row.id, &row.account, &row.type, &row.item, &priorities, &row.start, &row.stop,
                                &row.active, &row.notes, &row.tags);
        !st) {
      return std::unexpected(errors::Wrap(st.error(), errors::ErrDatabase, "unable to scan scheduled maintenance row"));
    }
    // The callback may use the row only during the call, since the next pass overwrites it.
    onRow(row);
  }
  // Next also returns false on failure, so the end of the loop alone does not prove that all
  // windows were read.
  if (auto st = (*rows)->Err(); !st) {
    return std::unexpected(
        errors::Wrap(st.error(), errors::ErrDatabase, "unable to retrieve scheduled maintenance data"));
  }
  return {};
}

}  // namespace

// The texts are moved out of the shared row, but the priorities are copied so that their buffer
// stays for the next row. NULL type and item become empty texts, a NULL active becomes false, and
// NULL notes stay absent.
errors::Result<std::vector<Maintenance>> AlertDB::GetMaintenance(const request::Context& ctx, sqldb::SQLTX* tx) {
  std::vector<Maintenance> out;
  auto st = readWindows(ctx, sql_.get(), tx, [&out](WindowRow& row) {
    out.push_back(Maintenance{.MaintenanceID = row.id, .AccountID = row.account,
                              .MaintenanceType = std::move(row.type).value_or(""),
                              .MaintenanceItem = std::move(row.item).value_or(""), .Priorities = row.priorities,
                              .StartOn = row.start, .StopOn = row.stop, .Active = row.active.value_or(false),
                              .Notes = std::move(row.notes),
                              .Tags = row.tags ? std::move(*row.tags) : std::vector<std::string>{}});
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return out;
}

// Goes from the row straight to the window form, without a Maintenance record in between. An error
// midway discards the windows gathered so far.
errors::Result<std::vector<MaintenanceWindow>> AlertDB::GetMaintenanceWindows(const request::Context& ctx,
                                                                              sqldb::SQLTX* tx) {
  std::vector<MaintenanceWindow> out;
  auto st = readWindows(ctx, sql_.get(), tx, [&out](const WindowRow& row) {
    // Type and item are passed as views into the shared row, valid only until the next row is
    // read; NULL is passed as an empty view.
    out.push_back(MaintenanceWindow::Of(row.id, row.type ? *row.type : std::string_view(),
                                        row.item ? *row.item : std::string_view(), row.priorities, row.start,
                                        row.stop, row.active.value_or(false)));
  });
  if (!st) return std::unexpected(std::move(st.error()));
  return out;
}

}  // namespace dravik::alert::db
