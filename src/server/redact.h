// Keeps credentials out of the logs: query parameters and JSON body fields whose names look
// secret (toolkit::SensitiveName) are logged with their values replaced, also inside text values
// that hold a JSON document of their own.
#pragma once

#include <string>
#include <string_view>

#include "toolkit/sensitive_name.h"

namespace dravik::server {

using toolkit::RedactedValue;
using toolkit::SensitiveName;

// The raw query with the values of sensitive parameters replaced; other pairs stay as received.
std::string RedactQuery(std::string_view rawQuery);
// A request URI (path and query) with its query redacted.
std::string RedactURI(std::string_view uri);
// A body for the log: a JSON body with the values of sensitive fields replaced at any depth, a
// form body redacted like a query, any other body unchanged.
std::string RedactBody(std::string_view body);
// A body as every log line holds it: redacted as above, then cut to a few KiB with its full
// length (json::CutText), so a caller's large bodies cost the logs little.
std::string LogBody(std::string_view body);

}  // namespace dravik::server
