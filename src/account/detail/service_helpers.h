// What the account service's operations share: the caller's user id and the closing log entry.
#pragma once

#include <cstdint>
#include <expected>

#include "errors/errors.h"
#include "logger/logger.h"
#include "request/accessors.h"
#include "request/context.h"

namespace dravik::account::detail {

// The caller's user id; "Forbidden" when the context holds none.
inline errors::Result<std::int32_t> CallerID(const request::Context& ctx) {
  auto id = request::ContextUserID(ctx);
  if (!id) return std::unexpected(errors::New(errors::ErrForbidden, "unable to get user id from context"));
  return *id;
}

// "request processed" at debug level with the outcome's error, if any.
template <class T>
void LogProcessed(logger::Logger& log, const request::Context& ctx, const std::expected<T, errors::Error>& outcome,
                  const logger::Data& data) {
  log.Write(ctx, logger::LvlDebug, outcome ? logger::ErrorArg() : logger::ErrorArg(outcome.error()), &data,
            "request processed");
}

}  // namespace dravik::account::detail
