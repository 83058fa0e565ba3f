// The locked read every save that merges a caller's partial record into the stored one starts
// from. Two such saves of one record at once would otherwise both read the record as it was and
// the later would write back the field the earlier changed; and a save that read a record a delete
// then removed would find no row to write. Holding the record's row from before the read to the
// commit makes the second save (or the delete) wait for the first and start from what it
// committed. A delete of the record takes the same row first, before any row of its other
// tables, so that a save and a delete lock in one order and never deadlock.
#pragma once

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "request/context.h"
#include "sqldb/param.h"
#include "sqldb/sqldb.h"

namespace dravik::sqldb {

// Runs the "SELECT ... FOR UPDATE" statement in tx, holding the rows it gives until tx ends;
// gives whether it gave one (no row is no failure: the read that follows answers the missing
// record as it always did). The statement's failure is "InvalidValue" with the message.
errors::Result<bool> LockRow(const request::Context& ctx, SQLTX* tx, std::string_view sql, std::vector<Param> params,
                             std::string_view message);

// Runs work(tx) in the given transaction; without one, in a transaction of its own, committed when
// work succeeds and rolled back when it fails (a failed commit is the outcome).
template <class T, class Work>
errors::Result<T> InTransaction(const request::Context& ctx, SQLDB& db, SQLTX* tx, Work&& work) {
  if (tx != nullptr) return std::forward<Work>(work)(tx);
  auto began = db.BeginTx(ctx);
  if (!began) return std::unexpected(errors::Wrap(began.error(), errors::ErrDatabase, "unable to begin transaction"));
  errors::Result<T> out = std::forward<Work>(work)((*began).get());
  if (auto st = (*began)->CloseTx(out); !st && out) {
    return std::unexpected(errors::Wrap(st.error(), errors::ErrDatabase, "unable to close transaction"));
  }
  return out;
}

}  // namespace dravik::sqldb
