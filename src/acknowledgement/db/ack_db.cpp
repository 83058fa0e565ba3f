// Reading acknowledgements: the list (active ones unless the request asks about "_active") and
// one by id whatever its state; and the removal that no route offers.
#include "acknowledgement/db/ack_db.h"

#include <array>

#include "acknowledgement/db/detail/ack_columns.h"
#include "sqldb/page.h"
#include "request/accessors.h"
#include "request/store_ids.h"
#include "sqldb/query.h"
#include "toolkit/unix_time.h"

namespace dravik::acknowledgement::db {
namespace {

using sqldb::Field;

// Maps stored columns to the names the API uses in a search. Entries with table acks or cases rely
// on the join in kAckSelect; tags can be named here though that statement does not select it. The
// Table and Name of the active flag together form "acks.active", the text GetAcknowledgements
// looks for, so a change to either must be made there as well.
const std::array<Field, 11> kAcksSearchFields = {{
    {.Name = "ack_id", .Table = "acks", .CID = "/acknowledgement/", .Alias = "_cid", .Type = sqldb::FieldInt,
     .Primary = true},
    {.Name = "case_id", .Table = "acks", .CID = "/alert/", .Alias = "alert", .Type = sqldb::FieldInt},
    {.Name = "user_id", .Table = "acks", .Alias = "_acknowledged_by", .Type = sqldb::FieldInt},
    {.Name = "acked_on", .Table = "acks", .Alias = "_acknowledged_on", .Type = sqldb::FieldTime},
    {.Name = "acked_until", .Table = "acks", .Alias = "acknowledged_until", .Type = sqldb::FieldTime},
    {.Name = "active", .Table = "acks", .Alias = "_active", .Type = sqldb::FieldBool},
    {.Name = "last_modified_by", .Table = "acks", .Alias = "_last_modified_by", .Type = sqldb::FieldInt},
    {.Name = "last_modified_on", .Table = "acks", .Alias = "_last_modified_on", .Type = sqldb::FieldTime},
    {.Name = "notes", .Table = "acks", .Alias = "notes"},
    {.Name = "account_id", .Table = "cases", .Alias = "account_id", .Type = sqldb::FieldInt},
    {.Name = "tags", .Table = "cases", .Alias = "tags", .Type = sqldb::FieldArray},
}};

// The rows of acks carry no account, so the account is reached by joining cases. The parameter
// order is the reverse of the reads: the acknowledgement is $1 and the account $2.
constexpr std::string_view kDeleteSQL =
    "DELETE FROM acks USING cases WHERE acks.case_id = cases.case_id AND acks.ack_id = $1 AND cases.account_id = $2";

}  // namespace

std::span<const sqldb::Field> acksSearchFields() { return kAcksSearchFields; }

// Refusing a null handle here is what lets the methods and SQL() dereference sql_ without a check.
std::shared_ptr<AcknowledgementDB> NewAcknowledgementDB(std::shared_ptr<sqldb::SQLDB> sql) {
  if (!sql) return nullptr;
  return std::make_shared<AcknowledgementDB>(std::move(sql));
}

errors::Result<std::unique_ptr<sqldb::SQLTX>> AcknowledgementDB::BeginTx(const request::Context& ctx,
                                                                         const sqldb::TxOptions& options) {
  return sql_->BeginTx(ctx, options);
}

// Builds the account's select, lets Parse add what the request asks for, narrows the text to
// active rows, then reads one page. The narrowing edits q.SQL, so it has to come after Parse and
// before QueryRows.
errors::Result<acknowledgement::AckList> AcknowledgementDB::GetAcknowledgements(
    const request::Context& ctx, sqldb::SQLTX* tx, const std::optional<sqldb::QueryRequest>& req) {
  auto account = request::StoreAccountID(ctx);
  if (!account) return std::unexpected(account.error());
  // Count is 1 because the base statement already uses $1 for the account; what the request adds
  // must be numbered after it.
  sqldb::Query q{.DB = sql_.get(), .Tx = tx, .Req = req, .Base = std::string(detail::kAckSelect),
                 .Fields = kAcksSearchFields, .Params = {std::int64_t{*account}}, .Count = 1};
  if (auto st = q.Parse(); !st) return std::unexpected(st.error());
  // Active acknowledgements only, unless the request names the flag itself.
  if (auto where = q.SQL.find("WHERE "); where != std::string::npos &&
                                         q.SQL.find("acks.active", where) == std::string::npos) {
    // The 6 is the length of "WHERE " with its space. The condition goes in front, giving "WHERE
    // acks.active AND cases.account_id = $1", and takes no parameter, so the numbering stays as it
    // was.
    q.SQL.replace(where, 6, "WHERE acks.active AND ");
  }
  auto rows = q.QueryRows(ctx);
  if (!rows) {
    // A request that cannot be parsed keeps its own error class instead of being reported as a
    // database failure. The case is told by the message text, so that text must stay the same
    // where it is produced.
    if (errors::ErrorHas(&rows.error(), "unable to parse query")) return std::unexpected(rows.error());
    return std::unexpected(errors::Wrap(rows.error(), errors::ErrDatabase, "unable to query acknowledgements data"));
  }
  acknowledgement::AckList out;
  // The callback moves each scanned row into out, and a row that cannot be scanned is answered
  // with an error rather than skipped.
  auto more = sqldb::ReadPage(ctx, **rows, q.Limit, [&out](sqldb::SQLRows& row) -> errors::Status {
    auto ack = detail::scanAck(row);
    if (!ack) return std::unexpected(errors::Wrap(ack.error(), errors::ErrDatabase, "unable to scan acknowledgement data"));
    out.Acks.push_back(std::move(*ack));
    return {};
  });
  if (!more) return std::unexpected(std::move(more.error()));
  out.More = *more;
  // Asked once the page is read, so that a failure of the rows themselves gives an error and not a
  // shortened list.
  if (auto st = (*rows)->Err(); !st) {
    return std::unexpected(errors::Wrap(st.error(), errors::ErrDatabase, "unable to retrieve acknowledgements data"));
  }
  return out;
}

// The account condition is part of the statement, so another account's acknowledgement gives the
// same "not found" as an id that does not exist. There is no filter on the active flag.
errors::Result<Ack> AcknowledgementDB::GetAcknowledgementByID(const request::Context& ctx, sqldb::SQLTX* tx,
                                                              std::int32_t id) {
  auto account = request::StoreAccountID(ctx);
  if (!account) return std::unexpected(account.error());
  sqldb::Query q{.DB = sql_.get(), .Tx = tx, .SQL = std::string(detail::kAckSelect) + " AND acks.ack_id = $2 LIMIT 1",
                 .Params = {std::int64_t{*account}, std::int64_t{id}}, .Count = 2};
  auto row = q.QueryRow(ctx);
  if (!row) {
    return std::unexpected(errors::Wrap(row.error(), errors::ErrInvalidValue, "invalid acknowledgement ID search query"));
  }
  // A cancelled or expired request is returned as such here; past this point the scan's error
  // would be wrapped as a database one.
  if (auto err = errors::Context(ctx)) return std::unexpected(std::move(*err));
  auto ack = detail::scanAck(**row);
  if (!ack) {
    // A missing row shows up in the scan, not in QueryRow, so this is where it becomes
    // ErrNotFound.
    if (sqldb::IsNoRows(ack.error())) return std::unexpected(errors::New(errors::ErrNotFound, "acknowledgement not found"));
    return std::unexpected(errors::Wrap(ack.error(), errors::ErrDatabase, "unable to scan acknowledgement row"));
  }
  return ack;
}

// Gives the number of rows removed. An id that is unknown or belongs to another account is no
// error: it matches nothing and the count is 0.
errors::Result<std::int64_t> AcknowledgementDB::DeleteAcknowledgement(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                      std::int32_t id) {
  auto account = request::StoreAccountID(ctx);
  if (!account) return std::unexpected(account.error());
  sqldb::Query q{.DB = sql_.get(), .Tx = tx, .Base = std::string(kDeleteSQL),
                 .Params = {std::int64_t{id}, std::int64_t{*account}}, .Count = 2, .Type = sqldb::QueryDelete};
  auto result = q.Exec(ctx);
  if (!result) return std::unexpected(errors::Wrap(result.error(), errors::ErrDatabase, "unable to delete acknowledgements data"));
  auto count = result->RowsAffected();
  if (!count) {
    return std::unexpected(errors::Wrap(count.error(), errors::ErrDatabase, "unable to get delete acknowledgements count"));
  }
  return *count;
}

}  // namespace dravik::acknowledgement::db
