// The rows and the single row of a statement's result, each ending the statement's span: on
// their first failure with it, otherwise when they are closed (or scanned, for a single row).
#pragma once

#include <optional>
#include <span>

#include "sqldb/detail/pg_conn.h"
#include "sqldb/detail/telemetry.h"
#include "sqldb/sqldb.h"

namespace dravik::sqldb::detail {

// The row count of the command's tag ("UPDATE 3"), 0 for commands without one.
std::int64_t RowsAffected(const PGresult* result);

// Reads one row of the result into the destinations, one per column.
errors::Status ScanResultRow(const PGresult* result, int row, std::span<const ScanDest> dests);

class ResultRows final : public SQLRows {
 public:
  ResultRows(PGresultPtr result, SpanFinisher finish);
  ~ResultRows() override;
  errors::Status Close() override;
  errors::Status Err() override { return {}; }
  bool Next() override;
  errors::Status ScanInto(std::span<const ScanDest> dests) override;

 private:
  PGresultPtr result_;
  SpanFinisher finish_;
  int row_ = -1;
  int rows_ = 0;
  bool closed_ = false;
};

class ResultRow final : public SQLRow {
 public:
  ResultRow(PGresultPtr result, SpanFinisher finish);
  ResultRow(errors::Error err, SpanFinisher finish);
  ~ResultRow() override;
  errors::Status ScanInto(std::span<const ScanDest> dests) override;

 private:
  PGresultPtr result_;
  std::optional<errors::Error> err_;
  SpanFinisher finish_;
};

}  // namespace dravik::sqldb::detail
