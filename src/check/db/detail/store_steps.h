// The steps every check-store operation shares: wrapped and fresh failures, the context's end
// looked at after a statement, the context's account and user, a statement's affected rows and
// the reading of all rows of a result.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "broker/db/detail/store_errors.h"
#include "errors/errors.h"
#include "request/accessors.h"
#include "request/context.h"
#include "sqldb/page.h"
#include "sqldb/query.h"
#include "sqldb/sqldb.h"

namespace dravik::check::db::detail {

// The failure shapes and the context test are the broker store's: both stores answer alike.
using broker::db::detail::contextLive;
using broker::db::detail::fail;
using broker::db::detail::failNew;

inline errors::Result<std::int32_t> contextAccount(const request::Context& ctx) {
  auto account = request::ContextAccountID(ctx);
  if (!account) return fail(account.error(), errors::ErrForbidden, "unable to get account id from context");
  return *account;
}
inline errors::Result<std::int32_t> contextUser(const request::Context& ctx) {
  auto user = request::ContextUserID(ctx);
  if (!user) return fail(user.error(), errors::ErrForbidden, "unable to get user id from context");
  return *user;
}

// Runs a statement and gives its count of affected rows.
inline errors::Result<std::int64_t> affectedRows(sqldb::SQLStatements& db, const request::Context& ctx,
                                                 std::string_view sql, std::span<const sqldb::Param> params,
                                                 const errors::Code& queryCode, std::string_view queryMessage,
                                                 std::string_view countMessage) {
  auto result = db.ExecContext(ctx, sql, params);
  if (!result) return fail(result.error(), queryCode, std::string(queryMessage));
  if (auto live = contextLive(ctx); !live) return std::unexpected(live.error());
  auto n = result->RowsAffected();
  if (!n) return fail(n.error(), errors::ErrDatabase, std::string(countMessage));
  return *n;
}

// Reads every row of a statement's result through readRow, looking at the context before each.
template <class ReadRow>
errors::Status readAllRows(const request::Context& ctx, sqldb::SQLRows& rows, ReadRow&& readRow,
                           std::string_view iterationMessage) {
  while (true) {
    if (auto live = contextLive(ctx); !live) return live;
    if (!rows.Next()) break;
    if (auto st = readRow(rows); !st) return st;
  }
  if (auto st = rows.Err(); !st) return fail(st.error(), errors::ErrDatabase, std::string(iterationMessage));
  return {};
}

// Runs a write that returns one id: a failing statement and an id that cannot be read (no row
// included) are told apart.
inline errors::Result<std::int32_t> returnedID(sqldb::SQLStatements& db, const request::Context& ctx, std::string_view sql,
                                        std::span<const sqldb::Param> params, std::string_view queryMessage,
                                        std::string_view scanMessage) {
  auto rows = db.QueryContext(ctx, sql, params);
  if (!rows) return fail(rows.error(), errors::ErrInvalidValue, std::string(queryMessage));
  if (auto live = contextLive(ctx); !live) return std::unexpected(live.error());
  std::int32_t id = 0;
  if (!(*rows)->Next()) {
    auto st = (*rows)->Err();
    return fail(st ? errors::New(errors::ErrNotFound, "no row returned") : st.error(), errors::ErrDatabase,
                std::string(scanMessage));
  }
  if (auto st = (*rows)->Scan(&id); !st) return fail(st.error(), errors::ErrDatabase, std::string(scanMessage));
  return id;
}


struct ListMessages {
  std::string_view query, scan, iteration;
};

// Runs a list statement and reads one page of it into out, each row through scan; gives whether
// rows follow the page. A request the builder refuses passes unchanged.
template <class Record, class Scan>
errors::Result<bool> readListPage(const request::Context& ctx, sqldb::Query& q, std::vector<Record>& out, Scan&& scan,
                                  const ListMessages& m) {
  auto rows = q.QueryRows(ctx);
  if (!rows) {
    if (errors::ErrorHas(&rows.error(), "unable to parse query")) return std::unexpected(rows.error());
    return fail(rows.error(), errors::ErrInvalidValue, std::string(m.query));
  }
  auto more = sqldb::ReadPage(ctx, **rows, q.Limit, [&](sqldb::SQLRows& row) -> errors::Status {
    Record r;
    if (auto st = scan(row, r); !st) return fail(st.error(), errors::ErrDatabase, std::string(m.scan));
    out.push_back(std::move(r));
    return {};
  });
  if (!more) return std::unexpected(std::move(more.error()));
  if (auto st = (*rows)->Err(); !st) return fail(st.error(), errors::ErrDatabase, std::string(m.iteration));
  return *more;
}

}  // namespace dravik::check::db::detail
