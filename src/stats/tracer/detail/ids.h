// The source of trace and span ids: a generator of its own on each thread.
#pragma once

#include <cstdint>
#include <utility>

namespace dravik::tracer::detail {

// A uniformly drawn id from 0 to 2^63 - 1.
std::int64_t randomID();
// One draw, given twice: the trace id and the span id of a new root span.
std::pair<std::int64_t, std::int64_t> randomID2();

}  // namespace dravik::tracer::detail
