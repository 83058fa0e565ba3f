// The account of the request as every statement of the store is scoped to it.
#pragma once

#include <cstdint>

#include "errors/errors.h"
#include "request/context.h"

namespace dravik::metric::db::detail {

// "Forbidden" "unable to get account id from context" around the accessor's failure.
errors::Result<std::int32_t> accountID(const request::Context& ctx);

}  // namespace dravik::metric::db::detail
