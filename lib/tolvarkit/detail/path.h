// Request paths built from a caller's texts: each segment query-escaped, so a slash or a dot in a
// metric name never adds or removes a segment.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace tolvarkit {

// "/" and the escaped segments joined by "/", cleaned. A segment that is exactly "." or ".." is
// written %2E or %2E%2E.
std::string segmentPath(std::initializer_list<std::string_view> segments);

}  // namespace tolvarkit
