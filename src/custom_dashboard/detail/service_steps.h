// What every operation of the custom dashboard service does on its way: the debug entry on the
// way out, and the answer to an id that is no UUID.
#pragma once

#include <string_view>
#include <nlohmann/json.hpp>

#include "errors/errors.h"
#include "logger/logger.h"
#include "request/context.h"

namespace dravik::custom_dashboard::detail {

// "request processed" at debug level with the operation's data and its failure, if any.
template <class T>
void LogProcessed(logger::Logger& log, const request::Context& ctx, const errors::Result<T>& result,
                  const logger::Data& data) {
  log.Write(ctx, logger::LvlDebug, result ? logger::ErrorArg() : logger::ErrorArg(result.error()), &data,
            "request processed");
}

// "InvalidValue" "invalid uuid: <id>".
errors::Error InvalidUUID(std::string_view id);

}  // namespace dravik::custom_dashboard::detail
