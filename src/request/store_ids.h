// The account and user ids of a request as the stores read them: a failure is "Forbidden" "unable
// to get account id from context" (or "... user id ...") around the accessor's own.
#pragma once

#include <cstdint>

#include "errors/errors.h"
#include "request/context.h"

namespace dravik::request {

errors::Result<std::int32_t> StoreAccountID(const Context& ctx);
errors::Result<std::int32_t> StoreUserID(const Context& ctx);

}  // namespace dravik::request
