/*
 * Turns the outcome of one statement of a pipeline into what the caller of that kind receives, and
 * hands its span on. Exec ends the span here, while Query and QueryRow pass the finisher into the
 * row objects, which end it later.
 */
#include "sqldb/detail/piped.h"

#include "sqldb/detail/rows.h"

namespace dravik::sqldb::detail {

std::string_view OperationName(Pipeline::Kind kind) {
  switch (kind) {
    case Pipeline::Kind::Exec: return "exec";
    case Pipeline::Kind::Query: return "query";
    case Pipeline::Kind::QueryRow: return "query_row";
  }
  return "query";
}

Pipeline::Settled SettleOutcome(Pipeline::Kind kind, Outcome out, SpanFinisher finish) {
  switch (kind) {
    case Pipeline::Kind::Exec:
      if (out.err) {
        finish(&*out.err);
        // The finisher reads the error through a pointer, so it has to run before the error is
        // moved into the result.
        return errors::Result<SQLResult>(std::unexpected(std::move(*out.err)));
      }
      finish(nullptr);
      return errors::Result<SQLResult>(SQLResult(RowsAffected(out.result.get())));
    case Pipeline::Kind::Query:
      if (out.err) {
        finish(&*out.err);
        return errors::Result<std::unique_ptr<SQLRows>>(std::unexpected(std::move(*out.err)));
      }
      return errors::Result<std::unique_ptr<SQLRows>>(
          std::make_unique<ResultRows>(std::move(out.result), std::move(finish)));
    case Pipeline::Kind::QueryRow:
      // QueryRow does not fail here: the error travels inside the row and comes out of its
      // ScanInto.
      if (out.err) return std::unique_ptr<SQLRow>(std::make_unique<ResultRow>(std::move(*out.err), std::move(finish)));
      return std::unique_ptr<SQLRow>(std::make_unique<ResultRow>(std::move(out.result), std::move(finish)));
  }
  return std::monostate{};
}

}  // namespace dravik::sqldb::detail
