// The one JSON module of the system: nlohmann's ordered document as the model, and our own writer
// that produces the exact text other components of the service expect.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace dravik::json {

// Objects keep the order in which fields were added: records add theirs in declared order, and
// maps are added with sorted keys.
using Value = nlohmann::ordered_json;

struct WriteOptions {
  bool escapeHTML = true;      // <, > and & as \u003c, \u003e, \u0026
  bool trailingNewline = false;
  std::string_view indent{};   // empty: compact
};

// Writes the document. Numbers take their shortest round-trip form (1000, 0.25, 1e+21, 1e-7),
// U+2028 and U+2029 are escaped, and invalid UTF-8 in strings becomes U+FFFD.
std::string Write(const Value& value, const WriteOptions& options = {});
void AppendValue(std::string& out, const Value& value, const WriteOptions& options = {});

// Appends a string literal with quotes and the writer's escaping.
void AppendQuoted(std::string& out, std::string_view text, bool escapeHTML = true);
std::string Quote(std::string_view text, bool escapeHTML = true);

// The shortest text that reads back as the same double: fixed notation, or exponent notation
// below 1e-6 and from 1e21 up ("1e+21", "1e-7").
std::string FormatFloat(double value);

// The deepest nesting of arrays and objects the readers accept; far beyond any record of the API.
inline constexpr int MaxDepth = 512;

struct ParseError {
  std::string message;
};

// Reads the first JSON value of the text; anything after it is ignored. Both readers refuse a
// document nested deeper than MaxDepth ("invalid JSON: nested deeper than 512 levels").
std::expected<Value, ParseError> Read(std::string_view text);
// Reads the text, which must hold exactly one JSON value (white space around it allowed).
std::expected<Value, ParseError> ReadAll(std::string_view text);

}  // namespace dravik::json
