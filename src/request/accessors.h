// One accessor per request-context value, the caller's identity read from the request JWT, and
// the permission check that every service runs before it acts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "request/context.h"
#include "request/context_keys.h"

namespace dravik::request {

// Plain accessors: the value when the context holds one ("Context" error otherwise).
errors::Result<std::string> ContextJWT(const Context& ctx);
errors::Result<std::string> ContextService(const Context& ctx);
errors::Result<std::string> ContextRemote(const Context& ctx);
errors::Result<std::string> ContextTraceID(const Context& ctx);
errors::Result<std::vector<URL>> ContextServers(const Context& ctx);
errors::Result<URL> ContextTarget(const Context& ctx);
errors::Result<std::string> ContextOperation(const Context& ctx);
errors::Result<URL> ContextRequestURL(const Context& ctx);
errors::Result<std::string> ContextRequestBody(const Context& ctx);
errors::Result<std::int32_t> ContextTolvarClusterID(const Context& ctx);
errors::Result<std::int64_t> ContextRetries(const Context& ctx);

// Identity accessors. A non-empty JWT in the context is validated on every call and its claims
// alone decide; without one the account and user ids come from the plain values. Failures are
// "Forbidden".
errors::Result<std::int32_t> ContextAccountID(const Context& ctx);
errors::Result<std::int32_t> ContextUserID(const Context& ctx);
errors::Result<std::int32_t> ContextAuthTokenID(const Context& ctx);

// The "perm" claim's bits; 0 without a valid JWT.
Permissions ContextPermissions(const Context& ctx);

// None when the caller holds the required permission (read always passes; admin and all need
// every bit of the required value); "Forbidden" when not; "InvalidValue" for a required value
// other than admin, write, read or all.
errors::Status ContextHasPermissions(const Context& ctx, Permissions required);

// A fresh context holding the values of every key above, without deadline or cancellation, for
// work that must outlive the request. Values under other keys (a trace span) are not carried.
Context ContextCopyWithoutTimeout(const Context& ctx);

}  // namespace dravik::request
