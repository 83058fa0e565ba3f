// The builder's runners: the built statement runs through the handle or the transaction.
#include "sqldb/query.h"
#include "sqldb/sqldb.h"

namespace dravik::sqldb {
namespace {

// Shared by the runners for a Query whose Tx and DB are both null; they get here only once SQL is
// filled.
errors::Error noHandle() { return errors::New(errors::ErrDatabase, "query has neither a transaction nor a database"); }

}  // namespace

errors::Result<SQLResult> Query::Exec(const request::Context& ctx) {
  // A filled SQL skips Parse, also on a second run of the same Query: parsing again would append
  // the request's parameters to Params once more.
  if (SQL.empty()) {
    if (auto st = Parse(); !st) return std::unexpected(std::move(st.error()));
  }
  if (Tx != nullptr) return Tx->ExecContext(ctx, SQL, std::span<const Param>(Params));
  if (DB != nullptr) return DB->ExecContext(ctx, SQL, std::span<const Param>(Params));
  return std::unexpected(noHandle());
}

errors::Result<std::unique_ptr<SQLRows>> Query::QueryRows(const request::Context& ctx) {
  if (SQL.empty()) {
    if (auto st = Parse(); !st) return std::unexpected(std::move(st.error()));
  }
  // Tx goes first even when DB is set too, so the statement sees the transaction's own changes.
  if (Tx != nullptr) return Tx->QueryContext(ctx, SQL, std::span<const Param>(Params));
  if (DB != nullptr) return DB->QueryContext(ctx, SQL, std::span<const Param>(Params));
  return std::unexpected(noHandle());
}

errors::Result<std::unique_ptr<SQLRow>> Query::QueryRow(const request::Context& ctx) {
  if (SQL.empty()) {
    if (auto st = Parse(); !st) return std::unexpected(std::move(st.error()));
  }
  if (Tx != nullptr) return Tx->QueryRowContext(ctx, SQL, std::span<const Param>(Params));
  // The outer Result covers only Parse and a missing handle; the row comes back without being
  // looked at here.
  if (DB != nullptr) return DB->QueryRowContext(ctx, SQL, std::span<const Param>(Params));
  return std::unexpected(noHandle());
}

}  // namespace dravik::sqldb
