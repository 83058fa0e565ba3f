// The binary-protocol bytes of a span record, as they are published, and back.
#pragma once

#include <string>
#include <string_view>

#include "errors/errors.h"
#include "stats/tracer/zipkincore/zipkincore_types.h"

namespace dravik::zipkincore {

// The record written with the binary protocol (strict writing) into a new memory buffer.
errors::Result<std::string> Encode(const Span& span);

// A record read back from its binary-protocol bytes; fields it does not define are skipped.
errors::Result<Span> Decode(std::string_view bytes);

}  // namespace dravik::zipkincore
