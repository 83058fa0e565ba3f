// The steps a store takes between running a statement and handing back what it read: a single
// row, a page of a list, every row, or the count of changed rows, each failure wrapped with the
// store's own message so callers see which statement failed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.h"
#include "request/context.h"
#include "sqldb/page.h"
#include "sqldb/query.h"
#include "sqldb/sqldb.h"

namespace dravik::sqldb {

// One page of a list and whether more rows follow it.
template <class T>
struct ListPage {
  std::vector<T> Items{};
  bool More = false;
};

// The context's error once the request has ended.
inline errors::Status Live(const request::Context& ctx) {
  if (auto err = errors::Context(ctx)) return std::unexpected(std::move(*err));
  return {};
}

// A failure of a list statement: a bad search, filter or order passes unchanged, anything else is
// the code ("InvalidValue" unless the store says otherwise) with the message.
errors::Error ListFailure(const errors::Error& err, std::string message,
                          const errors::Code& code = errors::ErrInvalidValue);

// The rows an exec changed: the failure to run is "InvalidValue" with runMessage, the failure to
// read the count "Database" with countMessage; an ended request fails with its context error.
errors::Result<std::int64_t> ChangedRows(const request::Context& ctx, errors::Result<SQLResult> ran,
                                         std::string_view runMessage, std::string_view countMessage);

// The messages of a single-row statement's failures.
struct RowMessages {
  std::string_view build;     // "InvalidValue": the statement cannot be built or run
  std::string_view scan;      // "Database": the row does not scan
  std::string_view notFound;  // "NotFound" as a new error when there is no row; empty: a scan failure
};

// Runs the single-row statement and scans its row into the destinations; an ended request fails
// with its context error before the row is read.
template <class... T>
errors::Status ReadRow(const request::Context& ctx, Query& q, const RowMessages& m, T*... dests) {
  auto row = q.QueryRow(ctx);
  if (!row) return std::unexpected(errors::Wrap(row.error(), errors::ErrInvalidValue, std::string(m.build)));
  if (auto st = Live(ctx); !st) return st;
  if (auto st = (*row)->Scan(dests...); !st) {
    if (!m.notFound.empty() && IsNoRows(st.error())) {
      return std::unexpected(errors::New(errors::ErrNotFound, std::string(m.notFound)));
    }
    return std::unexpected(errors::Wrap(st.error(), errors::ErrDatabase, std::string(m.scan)));
  }
  return {};
}

// The messages of a list statement's failures.
struct ListMessages {
  std::string_view query;     // "InvalidValue" (see ListFailure), or queryCode
  std::string_view scan;      // "Database": a row does not scan
  std::string_view retrieve;  // "Database": the cursor fails after the last row
  errors::Code queryCode = errors::ErrInvalidValue;
};

// One page of a list statement built with list parameters, each row read by
// scan(SQLRows&, T&).
template <class T, class Scan>
errors::Result<ListPage<T>> ReadListPage(const request::Context& ctx, Query& q, const ListMessages& m, Scan&& scan);

// The same page from rows the statement already gave (a pipeline's), limit being the built
// statement's Limit.
template <class T, class Scan>
errors::Result<ListPage<T>> ReadListPageRows(const request::Context& ctx,
                                             errors::Result<std::unique_ptr<SQLRows>> rows, std::int64_t limit,
                                             const ListMessages& m, Scan&& scan) {
  if (!rows) return std::unexpected(ListFailure(rows.error(), std::string(m.query)));
  ListPage<T> out;
  auto more = ReadPage(ctx, **rows, limit, [&](SQLRows& row) -> errors::Status {
    T item{};
    if (auto st = scan(row, item); !st) {
      return std::unexpected(errors::Wrap(st.error(), errors::ErrDatabase, std::string(m.scan)));
    }
    out.Items.push_back(std::move(item));
    return {};
  });
  if (!more) return std::unexpected(std::move(more.error()));
  out.More = *more;
  if (auto st = (*rows)->Err(); !st) {
    return std::unexpected(errors::Wrap(st.error(), errors::ErrDatabase, std::string(m.retrieve)));
  }
  return out;
}

template <class T, class Scan>
errors::Result<ListPage<T>> ReadListPage(const request::Context& ctx, Query& q, const ListMessages& m, Scan&& scan) {
  auto rows = q.QueryRows(ctx);  // builds the statement, and with it q.Limit
  return ReadListPageRows<T>(ctx, std::move(rows), q.Limit, m, std::forward<Scan>(scan));
}

// Every row the statement gave (run alone or in a pipeline), each read by scan(SQLRows&, T&).
template <class T, class Scan>
errors::Result<std::vector<T>> ReadAllRowsOf(const request::Context& ctx,
                                             errors::Result<std::unique_ptr<SQLRows>> rows, const ListMessages& m,
                                             Scan&& scan) {
  if (!rows) return std::unexpected(ListFailure(rows.error(), std::string(m.query), m.queryCode));
  std::vector<T> out;
  while (true) {
    if (auto st = Live(ctx); !st) return std::unexpected(st.error());
    if (!(*rows)->Next()) break;
    T item{};
    if (auto st = scan(**rows, item); !st) {
      return std::unexpected(errors::Wrap(st.error(), errors::ErrDatabase, std::string(m.scan)));
    }
    out.push_back(std::move(item));
  }
  if (auto st = (*rows)->Err(); !st) {
    return std::unexpected(errors::Wrap(st.error(), errors::ErrDatabase, std::string(m.retrieve)));
  }
  return out;
}

// Every row of a statement, each read by scan(SQLRows&, T&).
template <class T, class Scan>
errors::Result<std::vector<T>> ReadAllRows(const request::Context& ctx, Query& q, const ListMessages& m,
                                           Scan&& scan) {
  return ReadAllRowsOf<T>(ctx, q.QueryRows(ctx), m, std::forward<Scan>(scan));
}

}  // namespace dravik::sqldb
