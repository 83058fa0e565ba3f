// The part of the SQL handle the gateway reads clusters through: single-row queries.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "request/context.h"
#include "sqldb/sqldb.h"

namespace dravik::lumbra {

class DB {
 public:
  virtual ~DB() = default;
  // The first row of the statement; Scan reports the statement's failure, and a missing row as the
  // error sqldb::IsNoRows tells.
  virtual std::unique_ptr<sqldb::SQLRow> QueryRowContext(const request::Context& ctx, std::string_view query,
                                                         std::span<const sqldb::Param> args) = 0;

  template <class... A>
  std::unique_ptr<sqldb::SQLRow> QueryRow(const request::Context& ctx, std::string_view query, const A&... args) {
    const sqldb::Param all[] = {sqldb::ToParam(args)..., sqldb::Param()};
    return QueryRowContext(ctx, query, std::span<const sqldb::Param>(all, sizeof...(A)));
  }
};

// The SQL handle narrowed to DB; none for none.
std::shared_ptr<DB> NarrowSQL(std::shared_ptr<sqldb::SQLDB> sql);

}  // namespace dravik::lumbra
