/*
 * Reads libpq results for the callers of Scan. ResultRows walks a result with Next and ScanInto,
 * ResultRow serves just the first row, and both convert columns through ScanResultRow. Each owns
 * its result and the span's finisher, which acts once, so the first outcome reported is the one
 * recorded.
 */
#include "sqldb/detail/rows.h"

#include <fmt/format.h>

#include "sqldb/detail/failures.h"
#include "sqldb/detail/type_names.h"

namespace dravik::sqldb::detail {

std::int64_t RowsAffected(const PGresult* result) {
  if (result == nullptr) return 0;
  std::string_view count = PQcmdTuples(const_cast<PGresult*>(result));
  std::int64_t n = 0;
  for (char c : count) {
    // An empty count skips the loop and gives 0. For "12" the steps are 0 * 10 + 1 = 1, then 1 *
    // 10 + 2 = 12.
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

errors::Status ScanResultRow(const PGresult* result, int row, std::span<const ScanDest> dests) {
  int columns = PQnfields(result);
  if (static_cast<std::size_t>(columns) != dests.size()) {
    return std::unexpected(errors::New(
        errors::ErrDatabase, fmt::format("expected {} destinations in Scan, not {}", columns, dests.size())));
  }
  for (int i = 0; i < columns; ++i) {
    SQLColumnValue column{std::nullopt, TypeName(PQftype(result, i))};
    // PQgetvalue gives an empty string for NULL too, so only this test keeps NULL apart from an
    // empty text.
    if (PQgetisnull(result, row, i) == 0) {
      column.Text = std::string_view(PQgetvalue(result, row, i), static_cast<std::size_t>(PQgetlength(result, row, i)));
    }
    if (auto st = dests[static_cast<std::size_t>(i)](column); !st) {
      return std::unexpected(errors::Wrap(st.error(), errors::ErrDatabase,
                                          fmt::format("unable to scan column {} \"{}\"", i, PQfname(result, i))));
    }
  }
  return {};
}

ResultRows::ResultRows(PGresultPtr result, SpanFinisher finish)
    : result_(std::move(result)), finish_(std::move(finish)), rows_(result_ ? PQntuples(result_.get()) : 0) {}

ResultRows::~ResultRows() { Close(); }

errors::Status ResultRows::Close() {
  if (closed_) return {};
  closed_ = true;
  // Does nothing when a failed scan has already ended the span.
  finish_(nullptr);
  result_.reset();
  return {};
}

bool ResultRows::Next() {
  if (closed_) return false;
  // With 2 rows, row_ goes from -1 to 0 and 1; the third call finds 2 >= 2 and closes, which frees
  // the result early.
  if (row_ + 1 >= rows_) {
    row_ = rows_;
    Close();
    return false;
  }
  ++row_;
  return true;
}

errors::Status ResultRows::ScanInto(std::span<const ScanDest> dests) {
  // Once closed, result_ is null, so this check must come before the row is read.
  if (closed_ || row_ < 0 || row_ >= rows_) {
    auto err = errors::New(errors::ErrDatabase, closed_ ? "Scan after the rows were closed" : "Scan called without Next");
    finish_(&err);
    return std::unexpected(std::move(err));
  }
  auto st = ScanResultRow(result_.get(), row_, dests);
  if (!st) finish_(&st.error());
  return st;
}

ResultRow::ResultRow(PGresultPtr result, SpanFinisher finish) : result_(std::move(result)), finish_(std::move(finish)) {}

ResultRow::ResultRow(errors::Error err, SpanFinisher finish) : err_(std::move(err)), finish_(std::move(finish)) {}

// A row dropped without a scan ends its span as a success, even if it holds an error.
ResultRow::~ResultRow() { finish_(nullptr); }

errors::Status ResultRow::ScanInto(std::span<const ScanDest> dests) {
  errors::Status st;
  if (err_) {
    // The error is copied, not moved, so a repeated scan reports it again.
    st = std::unexpected(*err_);
  } else if (!result_ || PQntuples(result_.get()) == 0) {
    st = std::unexpected(failure(Failure::NoRows, "no rows in result set"));
  } else {
    st = ScanResultRow(result_.get(), 0, dests);
  }
  finish_(st);
  return st;
}

}  // namespace dravik::sqldb::detail
