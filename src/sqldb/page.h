// Reading one page of a list statement. The builder asks for one row more than the page holds, so
// that a further row tells the caller more items follow.
#pragma once

#include <cstdint>

#include "errors/errors.h"
#include "request/context.h"
#include "sqldb/sqldb.h"

namespace dravik::sqldb {

// Hands each row of the page to readRow (errors::Status readRow(SQLRows&)), stopping at the first
// failure, at the request's end, after the first row when the limit is 1 or less, or at the row
// past the limit. Answers whether rows follow the page.
template <class ReadRow>
errors::Result<bool> ReadPage(const request::Context& ctx, SQLRows& rows, std::int64_t limit, ReadRow&& readRow) {
  std::int64_t count = 0;
  while (true) {
    if (auto err = errors::Context(ctx)) return std::unexpected(std::move(*err));
    if (!rows.Next()) return false;
    ++count;
    if (limit > 1 && count > limit) return true;
    if (auto st = readRow(rows); !st) return std::unexpected(std::move(st.error()));
    if (limit <= 1) return false;
  }
}

}  // namespace dravik::sqldb
