// Steps that every operation of the custom dashboard store takes: the account and user of the
// request, and the checks between running a statement and reading its result.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "custom_dashboard/db/uuid_text.h"
#include "custom_dashboard/store.h"
#include "errors/errors.h"
#include "request/context.h"
#include "sqldb/query.h"
#include "sqldb/store_reads.h"

namespace dravik::custom_dashboard::db::detail {

// The request's account; "Forbidden" "unable to get account id from context" around the
// accessor's failure.
errors::Result<std::int32_t> RequestAccount(const request::Context& ctx);
// The same failure as a new error, without the accessor's.
errors::Result<std::int32_t> RequestAccountNew(const request::Context& ctx);
// The request's user; "Forbidden" "unable to get user id from context" around the accessor's.
errors::Result<std::int32_t> RequestUser(const request::Context& ctx);

// The read steps every store shares.
using sqldb::ChangedRows;
using sqldb::ListFailure;
using sqldb::ListMessages;
using sqldb::Live;
using sqldb::ReadAllRows;
using sqldb::ReadListPage;
using sqldb::ReadRow;
using sqldb::RowMessages;

// The columns of a metric query row, as every read of them scans them.
inline constexpr std::string_view kMetricQueryColumns =
    "custom_dashboard_metric_queries.query_uuid::text, custom_dashboard_metric_queries.account_id, "
    "custom_dashboard_metric_queries.title, custom_dashboard_metric_queries.last_modified_by, "
    "EXTRACT(epoch FROM custom_dashboard_metric_queries.last_modified_on)::bigint, "
    "custom_dashboard_metric_queries.query, custom_dashboard_metric_queries.zelk, "
    "custom_dashboard_metric_queries.transform, custom_dashboard_metric_queries.units, "
    "custom_dashboard_metric_queries.stream, custom_dashboard_metric_queries.is_shared";
// The failures of every read of metric query rows.
inline constexpr ListMessages kMetricQueryListMessages{"unable to query metric queries data",
                                                       "unable to scan metric query row",
                                                       "unable to retrieve metric querys data"};

// The account's dashboards list of the request (the statement built, or its failure, by the
// query's runners) and the scan of its rows; base replaces the list's own statement when given,
// with the same "$1".
sqldb::Query DashboardListQuery(sqldb::SQLDB* db, sqldb::SQLTX* tx, const std::optional<sqldb::QueryRequest>& req,
                                std::int32_t account, std::string_view base = {});
errors::Status ScanDashboard(sqldb::SQLRows& row, CustomDashboard& d);
inline constexpr ListMessages kDashboardListMessages{"unable to query custom dashboards data",
                                                     "unable to scan custom dashboard row",
                                                     "unable to retrieve custom dashboards data"};

// A page of the request's account's rows: the list statement (its "$1" the account) with the
// request's search, order and size over the searchable fields.
template <class T, class Scan>
errors::Result<sqldb::ListPage<T>> ReadAccountPage(const request::Context& ctx, sqldb::SQLDB* db, sqldb::SQLTX* tx,
                                                   const std::optional<sqldb::QueryRequest>& req,
                                                   const std::string& base, std::span<const sqldb::Field> fields,
                                                   const ListMessages& m, Scan&& scan) {
  auto account = RequestAccount(ctx);
  if (!account) return std::unexpected(account.error());
  sqldb::Query q{.DB = db, .Tx = tx, .Req = req, .Base = base, .Fields = fields,
                 .Params = {std::int64_t{*account}}, .Count = 1};
  return ReadListPage<T>(ctx, q, m, scan);
}

// Every row of a statement that picks by a UUID array ($1, the texts in canonical form; a text
// that is no UUID matches nothing) within the request's account ($2).
template <class T, class Scan>
errors::Result<std::vector<T>> ReadByUUIDs(const request::Context& ctx, sqldb::SQLDB* db, sqldb::SQLTX* tx,
                                           const std::string& sql, std::vector<std::string> uuids,
                                           const ListMessages& m, Scan&& scan) {
  auto account = RequestAccount(ctx);
  if (!account) return std::unexpected(account.error());
  sqldb::Query q{.DB = db, .Tx = tx, .SQL = sql, .Params = {CanonicalUUIDs(std::move(uuids)), std::int64_t{*account}},
                 .Count = 2};
  return ReadAllRows<T>(ctx, q, m, scan);
}

}  // namespace dravik::custom_dashboard::db::detail
