// The pieces of the authentication stage that the time-series routes and the suites share: the
// share id of a request, the check named by a time-series read path, and whether a check belongs
// to an account.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "request/context.h"
#include "server/http.h"

namespace dravik::server {

class Server;

// Request headers the stage reads and writes.
inline constexpr std::string_view HeaderAuthToken = "X-Qorvanta-Auth-Token";
inline constexpr std::string_view HeaderShareID = "X-Qorvanta-Share-Id";
inline constexpr std::string_view HeaderAccount = "X-Qorvanta-Account";
inline constexpr std::string_view HeaderAuthTokenID = "X-Qorvanta-Auth-Token-Id";
inline constexpr std::string_view HeaderUserID = "X-Qorvanta-User-Id";

// The share id of the request: the query parameter "share_id", else the header, else the member
// "share_id" of a JSON body; empty when none. Reading the body leaves it in place for later
// stages; a body that cannot be read is replaced by "unable to access request body".
std::string getShareID(Request& r);

// The check UUID named by a "/lumbra/raw/", "/lumbra/rollup", "/lumbra/histogram" or
// "/lumbra/read" path, in canonical form; "InvalidValue" otherwise.
errors::Result<std::string> getPathUUID(std::string_view path);

// None when the check belongs to the account: from the check-ownership cache entry when there is
// one, else from the check's "__account:" tags in the time-series database (then cached for a day).
errors::Status verifyCheckAccount(Server& s, const request::Context& ctx, std::string_view checkUUID,
                                  std::int32_t accountID);

}  // namespace dravik::server
