/*
 * Maps annotation type values to names and back through the one Thrift value-to-name table, so
 * both directions know the same types.
 */
#include "stats/tracer/zipkincore/annotation_type.h"

namespace dravik::zipkincore {

std::string AnnotationTypeString(int value) {
  const auto it = _AnnotationType_VALUES_TO_NAMES.find(value);
  return it == _AnnotationType_VALUES_TO_NAMES.end() ? "<UNSET>" : it->second;
}

errors::Result<AnnotationType::type> AnnotationTypeFromString(std::string_view name) {
  // The table is keyed by value, so a name needs a scan.
  for (const auto& [value, text] : _AnnotationType_VALUES_TO_NAMES) {
    if (name == text) return static_cast<AnnotationType::type>(value);
  }
  return std::unexpected(errors::New(errors::ErrInvalidValue, "not a valid AnnotationType string"));
}

}  // namespace dravik::zipkincore
