// What the handle and its transactions share when they run a pipeline: each statement's span and
// the outcome of its connection turned into what the caller takes.
#pragma once

#include <string_view>

#include "sqldb/detail/pg_conn.h"
#include "sqldb/detail/telemetry.h"
#include "sqldb/pipeline.h"

namespace dravik::sqldb::detail {

// The span name of the statement: "exec", "query" or "query_row", as when it runs alone.
std::string_view OperationName(Pipeline::Kind kind);

// Ends the statement's span as its single run would and gives its result.
Pipeline::Settled SettleOutcome(Pipeline::Kind kind, Outcome out, SpanFinisher finish);

}  // namespace dravik::sqldb::detail
