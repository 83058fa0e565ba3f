// Limits, hosts, countries and contact groups of an account.
#include "account/db/account_db.h"

#include <nlohmann/json.hpp>
#include "account/db/detail/readers.h"
#include "account/db/detail/statements.h"
#include "account/db/detail/wrap.h"

namespace dravik::account::db {
namespace {

// The destinations follow the column order of kSelectLimits, so a column added or moved there has
// to be matched here. HostsUsed is not among them and stays 0 until GetAccountLimits fills it. The
// scan error goes back unwrapped because the callers tell a missing row from a failed scan
// themselves.
errors::Status scanLimits(sqldb::SQLRow& row, AccountLimits& l) {
  return row.Scan(&l.AccountID, &l.PublicMetricLimit, &l.PublicMetricsUsed, &l.EnterpriseMetricLimit,
                  &l.EnterpriseMetricsUsed, &l.HostLimit, &l.MetricLimit, &l.MetricsUsed);
}

// The bare unexpected converts to a Result of any value type, so one helper serves methods that
// answer limits, a count, a bool or a string.
std::unexpected<errors::Error> fail(const errors::Code& code, std::string message) {
  return std::unexpected(errors::New(code, std::move(message)));
}
using detail::wrap;

}  // namespace

namespace detail {

errors::Result<AccountLimits> ReadAccountLimits(const request::Context& ctx, sqldb::SQLRow& row) {
  // Checked before the scan, so an ended request answers with the context's error and not with
  // whatever the scan would make of it.
  if (auto ended = errors::Context(ctx)) return std::unexpected(std::move(*ended));
  AccountLimits limits;
  if (auto st = scanLimits(row, limits); !st) {
    if (sqldb::IsNoRows(st.error())) return fail(errors::ErrNotFound, "account limits not found");
    return wrap(st.error(), errors::ErrDatabase, "unable to scan account limits data");
  }
  return limits;
}

errors::Result<std::int32_t> ReadHostsCount(const request::Context& ctx, sqldb::SQLRow& row) {
  if (auto ended = errors::Context(ctx)) return std::unexpected(std::move(*ended));
  std::int32_t count = 0;
  if (auto st = row.Scan(&count); !st) {
    // A count of 0 is an ordinary answer; ErrNotFound is only for a query that gives no row at
    // all.
    if (sqldb::IsNoRows(st.error())) return fail(errors::ErrNotFound, "account hosts not found");
    return wrap(st.error(), errors::ErrDatabase, "unable to scan account hosts count data");
  }
  return count;
}

errors::Result<std::vector<ContactGroup>> ReadContactGroups(const request::Context& ctx, Rows rows) {
  if (!rows) {
    // This one error passes through as it is, keeping its own code and text; other query failures
    // are wrapped as ErrDatabase.
    if (errors::ErrorHas(&rows.error(), "unable to parse query")) return std::unexpected(std::move(rows.error()));
    return wrap(rows.error(), errors::ErrDatabase, "unable to query account contact groups data");
  }
  std::vector<ContactGroup> out;
  while (true) {
    // Checked before each row, so a request that ends midway gives an error and the groups
    // gathered so far are dropped, not answered as a shortened list.
    if (auto ended = errors::Context(ctx)) return std::unexpected(std::move(*ended));
    if (!(*rows)->Next()) break;
    ContactGroup group;
    if (auto st = (*rows)->Scan(&group.ContactGroupID); !st) {
      return wrap(st.error(), errors::ErrDatabase, "unable to scan account contact group data");
    }
    out.push_back(group);
  }
  // Next answers false both at the end of the rows and after a failure. Without this check a
  // broken read would pass for a complete list.
  if (auto st = (*rows)->Err(); !st) {
    return wrap(st.error(), errors::ErrDatabase, "unable to retrieve account contact group data");
  }
  return out;
}

}  // namespace detail

errors::Result<AccountLimits> AccountDB::GetAccountLimits(const request::Context& ctx, sqldb::SQLTX* tx,
                                                          std::int32_t accountID) {
  if (accountID <= 0) return fail(errors::ErrInvalidValue, "unable to get account limits, invalid account id");
  auto q = detail::Complete(db_.get(), tx, std::string(detail::kSelectLimits), detail::Args(accountID));
  auto row = q.QueryRow(ctx);
  if (!row) return wrap(row.error(), errors::ErrInvalidValue, "invalid account limits search query");
  auto read = detail::ReadAccountLimits(ctx, **row);
  if (!read) return read;
  AccountLimits limits = std::move(*read);
  // The limits row brings no host usage, so a second query counts it, and a failed count fails the
  // whole call instead of answering HostsUsed 0.
  auto hosts = CountAccountHosts(ctx, limits.AccountID);
  if (!hosts) return std::unexpected(std::move(hosts.error()));
  limits.HostsUsed = *hosts;
  return limits;
}

// Looks for a limits row first, then updates or inserts. Only AccountID and MetricLimit of v are
// written: with 50 allowed and 12 used in the row, a v with MetricLimit 80 leaves 80 and 12, and
// without a row it inserts 80 and 0. The answer is read back through GetAccountLimits, so the
// other fields of v do not show in it.
errors::Result<AccountLimits> AccountDB::CreateAccountLimits(const request::Context& ctx, sqldb::SQLTX* tx,
                                                             AccountLimits v) {
  auto q = detail::Complete(db_.get(), tx, std::string(detail::kSelectLimits), detail::Args(v.AccountID));
  auto row = q.QueryRow(ctx);
  if (!row) return wrap(row.error(), errors::ErrInvalidValue, "invalid account limits search query");
  AccountLimits stored;
  bool exists = true;
  if (auto st = scanLimits(**row, stored); !st) {
    if (!sqldb::IsNoRows(st.error())) return wrap(st.error(), errors::ErrDatabase, "unable to select account limits data");
    exists = false;
  }
  std::string sql =
      exists ? "UPDATE account_limits SET metric_limit = $2 WHERE account_id = $1 RETURNING account_id"
             : "INSERT INTO account_limits (account_id, metric_limit, metrics_used) VALUES ($1, $2, 0) RETURNING account_id";
  auto write = detail::Complete(db_.get(), tx, std::move(sql), detail::Args(v.AccountID, v.MetricLimit));
  auto written = write.QueryRow(ctx);
  if (!written) return wrap(written.error(), errors::ErrInvalidValue, "invalid account limits insert query");
  // A write that returns no row is let through; the read below then decides the answer, with
  // ErrNotFound if the account has no limits row.
  if (auto st = (*written)->Scan(&v.AccountID); !st && !sqldb::IsNoRows(st.error())) {
    return wrap(st.error(), errors::ErrDatabase, "unable to scan account limits insert result");
  }
  return GetAccountLimits(ctx, tx, v.AccountID);
}

errors::Result<std::int32_t> AccountDB::CountAccountHosts(const request::Context& ctx, std::int32_t accountID) {
  if (accountID <= 0) return fail(errors::ErrInvalidValue, "unable to count account hosts, invalid account id");
  auto q = detail::Complete(db_.get(), nullptr, std::string(detail::kCountHosts), detail::Args(accountID));
  auto row = q.QueryRow(ctx);
  if (!row) return wrap(row.error(), errors::ErrInvalidValue, "invalid account hosts count query");
  return detail::ReadHostsCount(ctx, **row);
}

errors::Result<bool> AccountDB::IsAccountHost(const request::Context& ctx, std::int32_t accountID,
                                              std::string_view host) {
  if (accountID <= 0) return fail(errors::ErrInvalidValue, "unable to check account hosts, invalid account id");
  auto q = detail::Complete(db_.get(), nullptr,
                            "SELECT host FROM account_hosts WHERE account_id = $1 AND host = $2 LIMIT 1", detail::Args(accountID, std::string(host)));
  auto row = q.QueryRow(ctx);
  if (!row) return wrap(row.error(), errors::ErrInvalidValue, "invalid check account hosts query");
  if (auto ended = errors::Context(ctx)) return std::unexpected(std::move(*ended));
  std::string found;
  if (auto st = (*row)->Scan(&found); !st) {
    // A missing row is the answer false here, so errors are left for a bad id, an ended context or
    // a failed query.
    if (sqldb::IsNoRows(st.error())) return false;
    return wrap(st.error(), errors::ErrDatabase, "unable to scan check account hosts data");
  }
  return true;
}

errors::Result<std::string> AccountDB::GetCountry(const request::Context& ctx, std::string_view code) {
  auto q = detail::Complete(db_.get(), nullptr, "SELECT name FROM countries WHERE country_code = $1 LIMIT 1", detail::Args(std::string(code)));
  auto row = q.QueryRow(ctx);
  if (!row) return wrap(row.error(), errors::ErrInvalidValue, "invalid countries search query");
  if (auto ended = errors::Context(ctx)) return std::unexpected(std::move(*ended));
  std::string name;
  if (auto st = (*row)->Scan(&name); !st) {
    // Unlike in IsAccountHost, a missing row is an error, so an unknown code cannot be mistaken
    // for a country with an empty name.
    if (sqldb::IsNoRows(st.error())) return fail(errors::ErrNotFound, "country code not found");
    return wrap(st.error(), errors::ErrDatabase, "unable to scan countries data");
  }
  return name;
}

errors::Result<std::vector<ContactGroup>> AccountDB::GetContactGroups(const request::Context& ctx, sqldb::SQLTX* tx,
                                                                      std::int32_t accountID) {
  auto q = detail::Complete(db_.get(), tx, std::string(detail::kSelectContactGroups), detail::Args(accountID));
  // A failed query is handed on inside the Rows result and handled by the reader. An account
  // without groups gives an empty list, not ErrNotFound.
  return detail::ReadContactGroups(ctx, q.QueryRows(ctx));
}

}  // namespace dravik::account::db
