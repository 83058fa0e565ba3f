// Steps that every operation of the custom dashboard store takes: the account and user of the
// request, and the checks between running a statement and reading its result.
#pragma once

#include <cstdint>

#include <string_view>
#include <utility>
#include <vector>

#include "custom_dashboard/store.h"
#include "errors/errors.h"
#include "request/context.h"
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

}  // namespace dravik::custom_dashboard::db::detail
