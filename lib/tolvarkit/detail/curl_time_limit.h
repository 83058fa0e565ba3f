// What a transfer that libcurl gave up at its time limit reports.
#pragma once

#include <chrono>
#include <string>

#include "request/context.h"
#include "tolvarkit/error.h"

namespace tolvarkit {

// libcurl counts whole milliseconds and may give a transfer up most of one before its limit: a
// time-out this close to the caller's deadline is that deadline, whose rest libcurl was given.
inline constexpr std::chrono::milliseconds kCurlTimeSlack{2};

// A time-out within the slack of the caller's deadline waits the deadline out and is the caller's
// own end, so no caller ever hears of a passed deadline its context has not reached yet. Any other
// is a limit of the client's own: a passed deadline around the cause, while the caller's context
// lives on.
Error curlTimeLimit(const dravik::request::Context& ctx, std::string cause);

}  // namespace tolvarkit
