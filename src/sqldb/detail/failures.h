// The handle's own failures, as "Database" errors whose hidden foreign code tells their kind, so
// IsNoRows, IsNetworkError, IsClosedPool and SQLState find them inside any wrapping.
#pragma once

#include <source_location>
#include <string>
#include <string_view>

#include <libpq-fe.h>

#include "errors/errors.h"

namespace dravik::sqldb::detail {

enum class Failure {
  Network = 1,  // a dial, read or write on a connection failed
  ClosedPool,   // the pool was closed before the statement got a connection
  NoRows,       // a single-row query found no row
  TxDone,       // the transaction was already committed or rolled back
};

errors::Error failure(Failure kind, std::string message,
                      std::source_location where = std::source_location::current());

// The error of a result the server refused: its severity, message and SQLSTATE.
errors::Error serverError(const PGresult* result, std::source_location where = std::source_location::current());

// libpq's text of a failed connection, its lines joined.
std::string connectionMessage(const PGconn* conn);

// "database connection pool is not started".
errors::Error notStarted(std::source_location where = std::source_location::current());

}  // namespace dravik::sqldb::detail
