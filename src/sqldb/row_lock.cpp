/*
 * Runs a caller's locking statement in its transaction, reads its rows to the end and reports
 * whether one came.
 */
#include "sqldb/row_lock.h"

#include <cstdint>
#include <string>

#include "sqldb/query.h"

namespace dravik::sqldb {

errors::Result<bool> LockRow(const request::Context& ctx, SQLTX* tx, std::string_view sql, std::vector<Param> params,
                             std::string_view message) {
  Query q{.Tx = tx, .SQL = std::string(sql), .Params = std::move(params)};
  q.Count = static_cast<std::int64_t>(q.Params.size());
  auto rows = q.QueryRows(ctx);
  if (!rows) return std::unexpected(errors::Wrap(rows.error(), errors::ErrInvalidValue, std::string(message)));
  bool found = false;
  while ((*rows)->Next()) found = true;
  // Next gives false at the end and on a failure alike; Err tells the two apart.
  if (auto st = (*rows)->Err(); !st) {
    return std::unexpected(errors::Wrap(st.error(), errors::ErrInvalidValue, std::string(message)));
  }
  // An ended context must not pass for an answer of no row.
  if (auto err = errors::Context(ctx)) return std::unexpected(std::move(*err));
  return found;
}

}  // namespace dravik::sqldb
