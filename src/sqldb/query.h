// The statement builder every store runs its statements through. Parse turns a list request into
// SQL on the store's base statement: the search expression and each "f_" filter become
// conditions, then the order, limit and offset follow; inserts, updates and deletes get a
// RETURNING list, and a delete without parameters or without WHERE is refused. Values from the
// request travel as numbered parameters; the only request text placed in the statement itself is
// the severity digits of a search, each one of "1" to "5".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "request/context.h"
#include "search/query_tree.h"
#include "sqldb/field.h"
#include "sqldb/param.h"
#include "sqldb/query_request.h"

namespace dravik::sqldb {

class SQLDB;
class SQLTX;
class SQLResult;
class SQLRows;
class SQLRow;

enum QueryType : int {
  QuerySelect = 0,
  QueryInsert = 1,
  QueryUpdate = 2,
  QueryDelete = 3,
  QueryExec = 4,  // gets no order, limit, offset or RETURNING ("SET CONSTRAINTS ALL DEFERRED")
};

// Rows a list returns when the request names no size, and at most.
inline constexpr std::int64_t kDefaultLimit = 20;
inline constexpr std::int64_t kMaxLimit = 1000;

struct Query {
  SQLDB* DB = nullptr;  // where the statement runs when Tx is absent
  SQLTX* Tx = nullptr;  // the transaction the statement runs in, when present
  std::optional<QueryRequest> Req{};
  std::string Base{};  // the store's statement, with "$1".."$Count" for its own arguments
  std::string SQL{};   // the final statement; a caller that fills it gets it run unchanged
  std::span<const Field> Fields{};  // the store's searchable fields; the table outlives the query
  std::vector<Param> Params{};    // arguments in placeholder order, the store's own first
  std::int64_t Count = 0;         // placeholders used so far; the caller sets it to Params.size()
  std::int64_t Limit = 0;         // rows wanted; 0 is the default

  // The time window of the alert list over "occurred_on" of "cases" (Unix seconds, 0 = unset).
  std::int64_t MinRange = 0;
  bool MinRangeOk = false;
  std::int64_t MinRangeParam = 0;
  std::int64_t MaxRange = 0;
  bool MaxRangeOk = false;
  std::int64_t MaxRangeParam = 0;
  std::int64_t RangeLimit = 0;  // the widest window in seconds; 0 = no window

  QueryType Type = QuerySelect;

  // The clock of the time window, in Unix seconds; the system clock when empty.
  std::function<std::int64_t()> Now{};

  // Builds SQL from Base, Req, Fields and Type, appending to Params and raising Count. Every
  // failure is "InvalidValue" and leaves SQL empty.
  errors::Status Parse();

  // The runners: each runs Parse first when SQL is empty (a Parse failure runs nothing), then SQL
  // with Params through Tx when it is set, else through DB. QueryRow reports the row's own
  // failure at its Scan. (QueryRows is the list runner: a member cannot share the class's name.)
  errors::Result<SQLResult> Exec(const request::Context& ctx);
  errors::Result<std::unique_ptr<SQLRows>> QueryRows(const request::Context& ctx);
  errors::Result<std::unique_ptr<SQLRow>> QueryRow(const request::Context& ctx);

 private:
  errors::Status parseSearch();
  errors::Result<std::string> parseSearchNode(const search::QueryNode* node, bool root);
  errors::Result<std::string> parseMatch(const search::QueryNode& node);
  errors::Status parseFilter(std::string_view name, std::string_view value);
  // Converts and appends the value's parameter; gives whether one was appended.
  errors::Result<bool> addParam(const Field& field, std::string_view value, bool regex = false);
  errors::Result<std::string> formatParam(const Field& field, std::string_view op, std::string_view value,
                                          bool regex = false);
  void timeWindow(const Field& field, std::string_view value);
  errors::Result<std::vector<std::string>> windowConditions();
  void appendCondition(std::string_view condition);
  std::int64_t now() const;
};

// Turns a search value into a LIKE pattern: "*" and "?" are the wildcards, a backslash before
// either keeps it literal, "°" and "÷" stand for a literal "*" and "?", and LIKE's own "%" and
// "_" match only themselves.
std::string escapeWildcards(std::string_view text);

}  // namespace dravik::sqldb
