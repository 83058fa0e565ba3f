// The three propagators the tracer picks by format.
#pragma once

#include <optional>

#include "stats/tracer/tracing.h"

namespace dravik::tracer::detail {

// The number of B3 trace-state entries an extraction needs: trace id, parent span id, span id
// and sampled.
inline constexpr int tracerStateFieldCount = 4;

inline constexpr std::string_view fieldNameTraceID = "x-b3-traceid";
inline constexpr std::string_view fieldNameParentSpanID = "x-b3-parentspanid";
inline constexpr std::string_view fieldNameSpanID = "x-b3-spanid";
inline constexpr std::string_view fieldNameSampled = "x-b3-sampled";
inline constexpr std::string_view prefixBaggage = "baggage-";

class textMapPropagator {
 public:
  errors::Status Inject(const SpanContext& context, Carrier& carrier) const;
  errors::Result<std::optional<SpanContext>> Extract(const Carrier& carrier) const;
};

class binaryPropagator {
 public:
  errors::Status Inject(const SpanContext&, Carrier&) const { return {}; }
  errors::Result<std::optional<SpanContext>> Extract(const Carrier&) const { return std::nullopt; }
};

class accessorPropagator {
 public:
  errors::Status Inject(const SpanContext& context, Carrier& carrier) const;
  errors::Result<std::optional<SpanContext>> Extract(const Carrier& carrier) const;
};

}  // namespace dravik::tracer::detail
