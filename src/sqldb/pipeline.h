// Statements sent to the database together, so that several of them cost one round trip, with
// their results taken back one by one in the order the statements were added. Each statement
// keeps what it has when run alone: its own span and statistics (ended as its result arrives, or
// for rows when they are closed, as for QueryContext), its own error, the handle's retry after a
// lost connection. Outside a transaction a failing statement changes nothing for the others.
//
//   sqldb::Pipeline p;
//   auto groups = p.Query("SELECT ... WHERE account_id = $1", {id});
//   auto limits = p.QueryRow("SELECT ... WHERE account_id = $1 LIMIT 1", {id});
//   db.RunPipeline(ctx, p);              // or tx->RunPipeline(ctx, p)
//   auto rows = p.TakeRows(groups);      // as QueryContext gives it
//   auto row = p.TakeRow(limits);        // as QueryRowContext gives it
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "errors/errors.h"
#include "sqldb/param.h"
#include "sqldb/sqldb.h"

namespace dravik::sqldb {

class Pipeline {
 public:
  enum class Kind { Exec, Query, QueryRow };
  struct Statement {
    Kind kind;
    std::string SQL;
    std::vector<Param> Args;
  };
  // What a statement gave: as ExecContext, QueryContext or QueryRowContext would give it.
  using Settled = std::variant<std::monostate, errors::Result<SQLResult>, errors::Result<std::unique_ptr<SQLRows>>,
                               std::unique_ptr<SQLRow>>;

  // Each adds a statement and gives its index, for taking its result after the run.
  std::size_t Exec(std::string sql, std::vector<Param> args = {});
  std::size_t Query(std::string sql, std::vector<Param> args = {});
  std::size_t QueryRow(std::string sql, std::vector<Param> args = {});

  // Each result is taken once; a statement not run (or taken already, or of another kind) gives
  // an error.
  errors::Result<SQLResult> TakeExec(std::size_t index);
  errors::Result<std::unique_ptr<SQLRows>> TakeRows(std::size_t index);
  std::unique_ptr<SQLRow> TakeRow(std::size_t index);

  const std::vector<Statement>& Statements() const { return statements_; }
  // For the handles that run the statements: stores a statement's outcome.
  void Settle(std::size_t index, Settled outcome);

 private:
  std::size_t add(Kind kind, std::string sql, std::vector<Param> args);

  std::vector<Statement> statements_;
  std::vector<Settled> settled_;
};

}  // namespace dravik::sqldb
