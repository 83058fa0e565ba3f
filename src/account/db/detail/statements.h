// Small helpers every operation of the store shares: a statement for the builder, and the
// answers to an ended request context.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "sqldb/args.h"
#include "sqldb/field.h"
#include "sqldb/param.h"
#include "sqldb/query.h"

namespace dravik::account::db::detail {

// The arguments of a statement, each in any form the SQL handle takes.
template <class... A>
std::vector<sqldb::Param> Args(const A&... args) {
  return {sqldb::ToParam(args)...};
}

// A statement through the builder, run in the transaction when one is given, else on the handle.
// A statement given as complete SQL runs unchanged; one given as a base gets the builder's
// additions (default page, RETURNING of the field table).
inline sqldb::Query Complete(sqldb::SQLDB* db, sqldb::SQLTX* tx, std::string sql, std::vector<sqldb::Param> params) {
  sqldb::Query q;
  q.DB = db;
  q.Tx = tx;
  q.SQL = std::move(sql);
  q.Count = static_cast<std::int64_t>(params.size());
  q.Params = std::move(params);
  return q;
}

inline sqldb::Query Built(sqldb::SQLDB* db, sqldb::SQLTX* tx, std::string base, std::vector<sqldb::Param> params,
                          sqldb::QueryType type = sqldb::QuerySelect, std::span<const sqldb::Field> fields = {}) {
  sqldb::Query q;
  q.DB = db;
  q.Tx = tx;
  q.Base = std::move(base);
  q.Count = static_cast<std::int64_t>(params.size());
  q.Params = std::move(params);
  q.Type = type;
  q.Fields = fields;
  return q;
}

}  // namespace dravik::account::db::detail
