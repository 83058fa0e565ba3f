// A JSON value as the refusal messages of the lenient request readers show it.
#pragma once

#include <string>

#include "json/json.h"

namespace dravik::json {

// A text as it is, null as "<nil>", anything else as compact JSON with "<", ">" and "&" unescaped;
// cut to a few hundred bytes (CutText).
std::string Shown(const Value& value);

}  // namespace dravik::json
