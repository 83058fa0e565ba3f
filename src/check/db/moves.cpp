// Filed check moves: the account's moves with the broker groups of both agents, their saves and
// deletes through the account's checks, the worker's claim of a pending move and the brokers a
// bundle's checks run on.
#include <nlohmann/json.hpp>

#include "check/db/check_db.h"
#include "check/db/detail/store_steps.h"
#include "sqldb/query.h"
#include "sqldb/row_lock.h"

namespace dravik::check::db {

namespace {

using detail::contextAccount;
using detail::contextLive;
using detail::fail;
using detail::failNew;

constexpr std::string_view kStatusExpression =
    "(CASE WHEN check_tavo_move.error IS NULL THEN 'Pending' WHEN check_tavo_move.error = 'in progress' "
    "THEN 'In Progress' ELSE 'Error' END)";

// The status has no column: searches, filters and orders compare the same expression the read
// selects.
const std::vector<sqldb::Field> kCheckMoveSearchFields = {
    {.Name = "check_id", .Table = "check_tavo_move", .CID = "/check_move/", .Alias = "_cid", .Type = sqldb::FieldInt,
     .Primary = true},
    {.Name = "from_tavo_id", .Table = "check_tavo_move", .Type = sqldb::FieldInt},
    {.Name = "tavo_group_id", .Table = "from_tavo", .CID = "/broker/", .Aliases = {"broker", "_broker"},
     .Type = sqldb::FieldInt},
    {.Name = "to_tavo_id", .Table = "check_tavo_move", .Type = sqldb::FieldInt},
    {.Name = "tavo_group_id", .Table = "to_tavo", .CID = "/broker/", .Alias = "new_broker", .Type = sqldb::FieldInt},
    {.Name = "error", .Table = "check_tavo_move", .Alias = "_error", .Type = sqldb::FieldString},
    {.Name = "status", .Expression = std::string(kStatusExpression), .Alias = "_status", .Type = sqldb::FieldString},
};

constexpr std::string_view kMoveJoins =
    "JOIN checks ON checks.check_id = check_tavo_move.check_id "
    "LEFT JOIN tavos from_tavo ON from_tavo.tavo_id = check_tavo_move.from_tavo_id "
    "LEFT JOIN tavos to_tavo ON to_tavo.tavo_id = check_tavo_move.to_tavo_id ";

const std::string kMoveSQL =
    "SELECT check_tavo_move.check_id, check_tavo_move.from_tavo_id, from_tavo.tavo_group_id, "
    "check_tavo_move.to_tavo_id, to_tavo.tavo_group_id, check_tavo_move.error, " +
    std::string(kStatusExpression) + " AS status FROM check_tavo_move " + std::string(kMoveJoins) +
    "WHERE checks.account_id = $1";

// The account's check of that id, or none: saves and deletes reach a move only through it.
constexpr std::string_view kAccountCheck = "(SELECT check_id FROM checks WHERE check_id = $1 AND account_id = $2 LIMIT 1)";

// One pending row, skipping rows another claim holds locked; the update looks at the error again,
// so two claims never take the same row. The row is given as it was before the claim.
const std::string kClaimSQL =
    "WITH claimed AS (UPDATE check_tavo_move SET error = 'in progress' WHERE check_id = "
    "(SELECT check_id FROM check_tavo_move WHERE error IS NULL LIMIT 1 FOR UPDATE SKIP LOCKED) AND error IS NULL "
    "RETURNING check_id, from_tavo_id, to_tavo_id) "
    "SELECT check_tavo_move.check_id, check_tavo_move.from_tavo_id, from_tavo.tavo_group_id, "
    "check_tavo_move.to_tavo_id, to_tavo.tavo_group_id, NULL::text, 'In Progress' FROM claimed check_tavo_move " +
    std::string(kMoveJoins) + "LIMIT 1";

errors::Status scanMove(sqldb::SQLRows& row, CheckMove& m) {
  return row.Scan(&m.CheckID, &m.FromTavoID, &m.BrokerID, &m.ToTavoID, &m.NewBrokerID, &m.Error, &m.Status);
}

sqldb::Param optionalText(const std::optional<std::string>& value) {
  if (!value) return sqldb::Null{};
  return *value;
}

// The one row of a read by id or of the claim.
errors::Result<CheckMove> oneMove(sqldb::SQLStatements& db, const request::Context& ctx, std::string_view sql,
                                  std::span<const sqldb::Param> params, std::string_view queryMessage,
                                  std::string_view scanMessage) {
  auto rows = db.QueryContext(ctx, sql, params);
  if (!rows) return fail(rows.error(), errors::ErrInvalidValue, std::string(queryMessage));
  if (auto live = contextLive(ctx); !live) return std::unexpected(live.error());
  if (!(*rows)->Next()) {
    if (auto st = (*rows)->Err(); !st) return fail(st.error(), errors::ErrDatabase, std::string(scanMessage));
    return failNew(errors::ErrNotFound, "check move not found");
  }
  CheckMove m;
  if (auto st = scanMove(**rows, m); !st) return fail(st.error(), errors::ErrDatabase, std::string(scanMessage));
  return m;
}

}  // namespace

errors::Status CheckMove::Validate() const {
  if (CheckID <= 0) return std::unexpected(errors::Validation("check_move", "check_id", CheckID));
  if (FromTavoID <= 0) return std::unexpected(errors::Validation("check_move", "from_tavo_id", FromTavoID));
  if (ToTavoID <= 0) return std::unexpected(errors::Validation("check_move", "to_tavo_id", ToTavoID));
  return {};
}

json::Value CheckMove::ToJSON() const {
  json::Value v = json::Value::object();
  v["check_id"] = CheckID;
  v["broker"] = BrokerID;
  v["new_broker"] = NewBrokerID;
  if (Error) v["error"] = *Error;
  v["status"] = Status;
  return v;
}

errors::Result<CheckMoveList> CheckDB::GetCheckMoves(const request::Context& ctx, sqldb::SQLTX* tx,
                                                     const std::optional<sqldb::QueryRequest>& req) {
  auto account = contextAccount(ctx);
  if (!account) return std::unexpected(account.error());
  sqldb::Query q{.DB = sql_.get(), .Tx = tx, .Req = req, .Base = kMoveSQL, .Fields = kCheckMoveSearchFields,
                 .Params = {std::int64_t{*account}}, .Count = 1};
  CheckMoveList out;
  auto more = detail::readListPage(ctx, q, out.Moves, scanMove,
                                   {"unable to query check moves data", "unable to scan check move row",
                                    "unable to retrieve check moves data"});
  if (!more) return std::unexpected(std::move(more.error()));
  out.More = *more;
  return out;
}

errors::Result<CheckMove> CheckDB::GetCheckMoveByID(const request::Context& ctx, sqldb::SQLTX* tx,
                                                    std::int32_t checkID) {
  auto account = contextAccount(ctx);
  if (!account) return std::unexpected(account.error());
  const sqldb::Param params[] = {std::int64_t{*account}, std::int64_t{checkID}};
  return oneMove(on(tx), ctx, kMoveSQL + " AND check_tavo_move.check_id = $2 LIMIT 1", params,
                 "invalid check move ID search query", "unable to scan check move by ID row");
}

errors::Result<CheckMove> CheckDB::SaveCheckMove(const request::Context& ctx, sqldb::SQLTX* tx, const CheckMove* move) {
  if (move == nullptr) return std::unexpected(errors::Validation("check_move", "check_move", "<nil>"));
  auto account = contextAccount(ctx);
  if (!account) return std::unexpected(account.error());
  return sqldb::InTransaction<CheckMove>(ctx, *sql_, tx, [&](sqldb::SQLTX* own) -> errors::Result<CheckMove> {
    // A save merges the stored move into what it was given (an absent error text, an agent id of
    // 0), so it holds the check's row, and the move's row when there is one, from before its read
    // to its commit: another save of the move under way (a first one too, which has no move row
    // to hold yet) commits first and is merged with, and a delete under way leaves no row to
    // merge. Every save takes the check's row before the move's; a delete and the worker's claim
    // take only the move's.
    auto check = sqldb::LockRow(ctx, own, "SELECT check_id FROM checks WHERE check_id = $1 AND account_id = $2 FOR UPDATE",
                                {std::int64_t{move->CheckID}, std::int64_t{*account}}, "invalid check move save query");
    if (!check) return std::unexpected(check.error());
    // Another account's check leaves nothing to hold: the statement below then finds no check.
    if (*check) {
      auto held = sqldb::LockRow(ctx, own, "SELECT check_id FROM check_tavo_move WHERE check_id = $1 FOR UPDATE",
                                 {std::int64_t{move->CheckID}}, "invalid check move save query");
      if (!held) return std::unexpected(held.error());
    }
    auto existing = GetCheckMoveByID(ctx, own, move->CheckID);
    if (!existing && !errors::ErrorHas(&existing.error(), "check move not found")) {
      return std::unexpected(existing.error());
    }
    CheckMove row = *move;
    const bool errorGiven = row.Error.has_value();
    if (existing) {
      if (!row.Error) row.Error = existing->Error;
      if (row.FromTavoID == 0) row.FromTavoID = existing->FromTavoID;
      if (row.ToTavoID == 0) row.ToTavoID = existing->ToTavoID;
    }
    const std::string sql =
        "INSERT INTO check_tavo_move (check_id, from_tavo_id, to_tavo_id, error) "
        "SELECT check_id, $3, $4, $5 FROM " + std::string(kAccountCheck) + " account_check "
        "ON CONFLICT (check_id) DO UPDATE SET from_tavo_id = EXCLUDED.from_tavo_id, to_tavo_id = EXCLUDED.to_tavo_id, "
        "error = CASE WHEN $6::boolean THEN EXCLUDED.error ELSE check_tavo_move.error END RETURNING check_id";
    if (row.Error && row.Error->empty()) row.Error.reset();
    if (auto st = row.Validate(); !st) return std::unexpected(st.error());
    const sqldb::Param params[] = {std::int64_t{row.CheckID}, std::int64_t{*account}, std::int64_t{row.FromTavoID},
                                   std::int64_t{row.ToTavoID}, optionalText(row.Error), errorGiven};
    auto rows = on(own).QueryContext(ctx, sql, params);
    if (!rows) return fail(rows.error(), errors::ErrInvalidValue, "invalid check move save query");
    if (auto live = contextLive(ctx); !live) return std::unexpected(live.error());
    if (!(*rows)->Next()) {
      if (auto st = (*rows)->Err(); !st) {
        return fail(st.error(), errors::ErrDatabase, "unable to scan check move save result");
      }
      return failNew(errors::ErrNotFound, "check not found");
    }
    std::int32_t id = 0;
    if (auto st = (*rows)->Scan(&id); !st) {
      return fail(st.error(), errors::ErrDatabase, "unable to scan check move save result");
    }
    rows->reset();
    return GetCheckMoveByID(ctx, own, id);
  });
}

errors::Result<std::int64_t> CheckDB::DeleteCheckMove(const request::Context& ctx, sqldb::SQLTX* tx,
                                                      std::int32_t checkID) {
  auto account = contextAccount(ctx);
  if (!account) return std::unexpected(account.error());
  const sqldb::Param params[] = {std::int64_t{checkID}, std::int64_t{*account}};
  auto n = detail::affectedRows(on(tx), ctx, "DELETE FROM check_tavo_move WHERE check_id = " + std::string(kAccountCheck),
                                params, errors::ErrInvalidValue, "invalid check move delete query",
                                "unable to get delete check move count");
  if (!n) return n;
  if (*n == 0) return failNew(errors::ErrNotFound, "check move not found");
  return n;
}

errors::Result<CheckMove> CheckDB::GetPendingCheckMove(const request::Context& ctx, sqldb::SQLTX* tx) {
  return oneMove(on(tx), ctx, kClaimSQL, {}, "invalid get pending check move query",
                 "unable to scan pending check move row");
}

errors::Result<std::vector<std::int32_t>> CheckDB::GetBrokersInCheckBundle(const request::Context& ctx,
                                                                          sqldb::SQLTX* tx, std::int32_t bundleID) {
  const sqldb::Param params[] = {std::int64_t{bundleID}};
  auto rows = on(tx).QueryContext(ctx,
                                  "SELECT COALESCE(array_agg(tavos.tavo_group_id), '{}') FROM checks "
                                  "JOIN tavos ON tavos.tavo_id = checks.tavo_id WHERE checks.check_bundle_id = $1",
                                  params);
  if (!rows) return fail(rows.error(), errors::ErrInvalidValue, "invalid check bundle brokers query");
  if (auto live = contextLive(ctx); !live) return std::unexpected(live.error());
  std::vector<std::int32_t> out;
  if (!(*rows)->Next()) {
    auto st = (*rows)->Err();
    return fail(st ? errors::New(errors::ErrNotFound, "no row returned") : st.error(), errors::ErrDatabase,
                "unable to scan check bundle brokers row");
  }
  if (auto st = (*rows)->Scan(&out); !st) return fail(st.error(), errors::ErrDatabase, "unable to scan check bundle brokers row");
  return out;
}

}  // namespace dravik::check::db
