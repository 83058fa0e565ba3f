// What the gateway puts on every request the library sends, and how the library's log lines reach
// the gateway's logger.
#pragma once

#include <cstdint>
#include <memory>

#include "errors/errors.h"
#include "lumbra/lumbra.h"
#include "request/context.h"
#include "tolvarkit/config.h"

namespace dravik::logger {
class Logger;
}
namespace dravik::stats {
class Telemetry;
}

namespace dravik::lumbra {

// The request hook: JSON content type, the span's peer tag and B3 headers, and the caller's trace
// event level up to the configured cap (at most 2).
RequestFunc lumbraRequestHook(std::shared_ptr<stats::Telemetry> tel);

// The trace-event level the context carries: "InvalidValue" for text that is no decimal number,
// "InvalidParameter" when there is none.
errors::Result<std::int64_t> contextTraceEvent(const request::Context& ctx);

// The library's finished lines as entries of the logger, at their own levels.
std::shared_ptr<tolvarkit::Logger> libraryLogger(std::shared_ptr<logger::Logger> log);

}  // namespace dravik::lumbra
