// Steps that every operation of the custom dashboard store takes: the account and user of the
// request, and the checks between running a statement and reading its result.
#pragma once

#include <cstdint>

#include "errors/errors.h"
#include "request/context.h"
#include "sqldb/sqldb.h"

namespace dravik::custom_dashboard::db::detail {

// The request's account; "Forbidden" "unable to get account id from context" around the
// accessor's failure.
errors::Result<std::int32_t> RequestAccount(const request::Context& ctx);
// The same failure as a new error, without the accessor's.
errors::Result<std::int32_t> RequestAccountNew(const request::Context& ctx);
// The request's user; "Forbidden" "unable to get user id from context" around the accessor's.
errors::Result<std::int32_t> RequestUser(const request::Context& ctx);

// The context's error once the request has ended.
inline errors::Status Live(const request::Context& ctx) {
  if (auto err = errors::Context(ctx)) return std::unexpected(std::move(*err));
  return {};
}

// A failure of a list statement: a bad search, filter or order passes unchanged, anything else is
// "InvalidValue" with the message.
errors::Error ListFailure(const errors::Error& err, std::string message);

// The rows an exec changed: the failure to run is "InvalidValue" with runMessage, the failure to
// read the count "Database" with countMessage; an ended request fails with its context error.
errors::Result<std::int64_t> ChangedRows(const request::Context& ctx, errors::Result<sqldb::SQLResult> ran,
                                         std::string_view runMessage, std::string_view countMessage);

}  // namespace dravik::custom_dashboard::db::detail
