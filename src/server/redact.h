// Keeps credentials out of the logs: query parameters and JSON body fields whose names look
// secret (toolkit::SensitiveName) are logged with their values replaced, also inside text values
// that hold a JSON document of their own; a body that is no JSON nor a form is logged by its size.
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
// A body for the log: a JSON body with the values of sensitive fields replaced at any depth (one
// with none kept as it came, spacing included), a form body redacted like a query, an empty body
// empty. Any other body (JSON cut short or otherwise broken, plain text, blanks) could hold a
// credential where no reader finds its field: only its size is given, "(35 bytes, not valid JSON)".
std::string RedactBody(std::string_view body);
// A body as every log line holds it: redacted as above, then cut to a few KiB with its full
// length (json::CutText), so a caller's large bodies cost the logs little.
std::string LogBody(std::string_view body);

}  // namespace dravik::server
