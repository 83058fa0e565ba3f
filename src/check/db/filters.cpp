// Filter sets: shared rows found by their content, each write drawing a new version from the
// sequence that also numbers check definitions.
#include <nlohmann/json.hpp>

#include "check/db/check_db.h"
#include "check/db/detail/store_steps.h"

namespace dravik::check::db {

namespace {

using detail::affectedRows;
using detail::contextLive;
using detail::fail;
using detail::failNew;
using detail::returnedID;

// The trailing space matters, as oneFilter appends a text starting with "WHERE". The column order
// must match its Scan.
constexpr std::string_view kFilterSQL =
    "SELECT check_filter_id, filter_regex, auto_add_limit, filter_version, filter_rules_json FROM check_filters ";

// Runs the filter SELECT with the given condition and reads at most one row. The condition's
// placeholders start at $1, as the base statement binds nothing.
errors::Result<CheckFilter> oneFilter(sqldb::SQLStatements& db, const request::Context& ctx, std::string_view where,
                                      std::span<const sqldb::Param> params) {
  auto rows = db.QueryContext(ctx, std::string(kFilterSQL) + std::string(where) + " LIMIT 1", params);
  if (!rows) return fail(rows.error(), errors::ErrInvalidValue, "invalid check filter ID search query");
  if (auto live = contextLive(ctx); !live) return std::unexpected(live.error());
  if (!(*rows)->Next()) {
    // Next is false for a failed read as well as for no row. The two must stay apart, because
    // SaveCheckFilter takes "not found" as its cue to insert.
    if (auto st = (*rows)->Err(); !st) return fail(st.error(), errors::ErrDatabase, "unable to scan check filter by ID row");
    return failNew(errors::ErrNotFound, "check filter not found");
  }
  CheckFilter f;
  std::optional<std::string> rules;
  if (auto st = (*rows)->Scan(&f.CheckFilterID, &f.FilterRegex, &f.AutoAddLimit, &f.FilterVersion, &rules); !st) {
    return fail(st.error(), errors::ErrDatabase, "unable to scan check filter by ID row");
  }
  // NULL rules read back as the empty string.
  f.FilterRulesJSON = rules.value_or("");
  return f;
}

}  // namespace

// Returns the first field that fails. An id of 0 passes, so a filter not yet stored can be
// validated; the rules text is not examined.
errors::Status CheckFilter::Validate() const {
  constexpr std::string_view kObject = "check_filter";
  if (CheckFilterID < 0) return std::unexpected(errors::Validation(kObject, "check_filter_id", CheckFilterID));
  if (FilterRegex.empty()) return std::unexpected(errors::Validation(kObject, "filter_regex", "must be provided"));
  if (AutoAddLimit < 0) return std::unexpected(errors::Validation(kObject, "auto_add_limit", AutoAddLimit));
  if (FilterVersion < 0) return std::unexpected(errors::Validation(kObject, "filter_version", FilterVersion));
  return {};
}

json::Value CheckFilter::ToJSON() const {
  json::Value out = json::Value::object();
  out["check_filter_id"] = CheckFilterID;
  out["filter_regex"] = FilterRegex;
  out["auto_add_limit"] = AutoAddLimit;
  out["filter_version"] = FilterVersion;
  out["filter_rules_json"] = FilterRulesJSON;
  return out;
}

errors::Result<CheckFilter> CheckDB::GetCheckFilterByID(const request::Context& ctx, sqldb::SQLTX* tx,
                                                        std::int32_t id) {
  const sqldb::Param params[] = {std::int64_t{id}};
  return oneFilter(on(tx), ctx, "WHERE check_filter_id = $1", params);
}

errors::Result<CheckFilter> CheckDB::GetCheckFilterByFilter(const request::Context& ctx, sqldb::SQLTX* tx,
                                                            std::string_view filterRegex,
                                                            std::string_view filterRulesJSON,
                                                            std::int32_t autoAddLimit) {
  // A bundle's own filter set ("check_...") matches whatever limit it was stored with; its caller
  // updates the limit when it differs.
  const sqldb::Param params[] = {std::string(filterRegex), std::string(filterRulesJSON), std::int64_t{autoAddLimit}};
  // The 6 is the length of 'check_'. A stored "check_7" with limit 0 is found when 10 is asked
  // for, while a regex without that prefix is found only when its limit equals the one given. The
  // regex and the rules must be equal in both cases.
  return oneFilter(on(tx), ctx,
                   "WHERE filter_regex = $1 AND filter_rules_json = $2 "
                   "AND (auto_add_limit = $3 OR left(filter_regex, 6) = 'check_')",
                   params);
}

// Updates the row when the filter's id exists and inserts otherwise. Lookup, write and final read
// are separate statements, so pass a transaction when they must hold together.
errors::Result<CheckFilter> CheckDB::SaveCheckFilter(const request::Context& ctx, sqldb::SQLTX* tx,
                                                     const CheckFilter* filter) {
  if (!filter) return std::unexpected(errors::Validation("check_filter", "check_filter", "<nil>"));
  if (auto st = filter->Validate(); !st) return std::unexpected(st.error());
  auto existing = GetCheckFilterByID(ctx, tx, filter->CheckFilterID);
  // The missing row is recognised by the message text set in oneFilter, so rewording it there
  // would turn every insert into an error. Other lookup failures stop the save before anything is
  // written.
  if (!existing && !errors::ErrorHas(&existing.error(), "check filter not found")) {
    return std::unexpected(existing.error());
  }
  std::vector<sqldb::Param> params;
  std::string sql;
  // The id is bound only for the update, which shifts the rest: the regex is $2 there but $1 in
  // the insert. An unknown id such as 42 is not kept; the new row gets its id from the database.
  if (existing) {
    sql = "UPDATE check_filters SET filter_regex = $2, auto_add_limit = $3, filter_rules_json = $4, "
          "filter_version = nextval('tavo_checks_filters_sequence_seq') WHERE check_filter_id = $1 "
          "RETURNING check_filter_id";
    params.push_back(std::int64_t{filter->CheckFilterID});
  } else {
    sql = "INSERT INTO check_filters (filter_regex, auto_add_limit, filter_rules_json, filter_version) "
          "VALUES ($1, $2, $3, nextval('tavo_checks_filters_sequence_seq')) RETURNING check_filter_id";
  }
  // Pushed in the order both statements share: regex, limit, rules. The filter's own FilterVersion
  // is not bound, as the sequence supplies the new one.
  params.push_back(filter->FilterRegex);
  params.push_back(std::int64_t{filter->AutoAddLimit});
  params.push_back(filter->FilterRulesJSON);
  auto id = returnedID(on(tx), ctx, sql, params, "invalid save check filter query",
                       "unable to scan check filter save result");
  if (!id) return std::unexpected(id.error());
  // Read again so that the caller gets the id and version the database assigned, not the values
  // passed in.
  return GetCheckFilterByID(ctx, tx, *id);
}

// Gives the number of rows removed; an id with no row gives 0 and no error. A refused statement is
// ErrInvalidValue, while a count that cannot be read is ErrDatabase.
errors::Result<std::int64_t> CheckDB::DeleteCheckFilter(const request::Context& ctx, sqldb::SQLTX* tx,
                                                        std::int32_t id) {
  const sqldb::Param params[] = {std::int64_t{id}};
  return affectedRows(on(tx), ctx, "DELETE FROM check_filters WHERE check_filter_id = $1", params,
                      errors::ErrInvalidValue, "invalid check filter delete query",
                      "unable to get delete check filter count");
}

}  // namespace dravik::check::db
