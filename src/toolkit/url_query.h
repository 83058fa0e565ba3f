// URL query texts: form-data decoding into names with their values, and percent-escaping of query
// components and path segments.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace dravik::toolkit {

// Names in byte order, each with its values in the order they appeared.
using QueryValues = std::map<std::string, std::vector<std::string>>;

struct URLQueryError {
  std::string message;
};

// Decodes a query ("a=1&b=x+y&a=%2F"): pairs split at "&", name and value at the first "=", "+"
// read as a blank and percent escapes decoded; empty pairs are skipped and a pair without "="
// has an empty value. A bad escape ("invalid URL escape \"%zz\"") or a ";" inside a pair
// ("invalid semicolon separator in query") fails the whole text; the first failure is reported.
std::expected<QueryValues, URLQueryError> ParseQuery(std::string_view query);

// Decodes one query component: "+" is a blank, "%XX" a byte.
std::expected<std::string, URLQueryError> QueryUnescape(std::string_view text);
// Decodes one path segment: "%XX" is a byte, "+" stays.
std::expected<std::string, URLQueryError> PathUnescape(std::string_view text);

// Escapes a query component: letters, digits and "-_.~" stay, a blank becomes "+", every other
// byte "%XX" (upper-case hex).
std::string QueryEscape(std::string_view text);
// Escapes a path segment: letters, digits, "-_.~" and "$&+:=@" stay, every other byte "%XX".
std::string PathEscape(std::string_view text);

// "name=value" pairs joined by "&", names in order, each part query-escaped.
std::string EncodeQuery(const QueryValues& values);

}  // namespace dravik::toolkit
