// Names of the annotation types, as their text forms spell them.
#pragma once

#include <string>
#include <string_view>

#include "errors/errors.h"
#include "stats/tracer/zipkincore/zipkincore_types.h"

namespace dravik::zipkincore {

// The type's name ("BOOL" ... "STRING"); "<UNSET>" for any other value.
std::string AnnotationTypeString(int value);

// The type of an exact, case-sensitive name; "not a valid AnnotationType string" otherwise.
errors::Result<AnnotationType::type> AnnotationTypeFromString(std::string_view name);

}  // namespace dravik::zipkincore
