// Conversion of a finished span to the span record that is published.
#pragma once

#include <memory>
#include <optional>

#include "stats/tracer/tracing.h"
#include "stats/tracer/zipkincore/zipkincore_types.h"

namespace dravik::tracer {

// The record of a span of this tracer; none for an absent span or a span of another kind. The
// local endpoint (this host's IPv4 address, port 0, the tracer's service name) is looked up anew
// for every span.
std::optional<zipkincore::Span> BuildZipkinThrift(const std::shared_ptr<Span>& span);

}  // namespace dravik::tracer
