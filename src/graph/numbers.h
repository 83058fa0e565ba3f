// Number texts of the graph document and its rules: the parser's complaints as refusals quote
// them, and the plain decimal forms the document keeps numbers in.
#pragma once

#include <string>
#include <string_view>

#include "json/json.h"

namespace dravik::graph {

// The complaint about a text that is no decimal integer of that many bits:
// parsing "x": invalid syntax, or parsing "x": value out of range.
std::string intParseError(std::string_view text, int bits);
// The same for a text that is no decimal number.
std::string floatParseError(std::string_view text);

// A value as refusals print it: whole numbers set by a rule in decimal, anything else in its
// default text form.
std::string printed(const json::Value& value);

// The shortest decimal text that reads back as the value, never in exponent form (5e3 is 5000).
std::string plainDecimal(double value);

}  // namespace dravik::graph
