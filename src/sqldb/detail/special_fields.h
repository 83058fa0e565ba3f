// The columns the builder treats apart from their type.
#pragma once

#include <string_view>

#include "sqldb/field.h"

namespace dravik::sqldb::detail {

// The alert's open/cleared state, tested through cases.cleared_on.
inline bool isAlertActive(const Field& f) { return f.Name == "active" && f.Table == "cases"; }
// Broker groups of the service itself have no account.
inline bool isBrokerGroupType(const Field& f) { return f.Name == "type" && f.Table == "tavo_groups"; }
inline bool isAlertSeverity(const Field& f) {
  return (f.Name == "severities" || f.Name == "severity" || f.Name == "priority") && f.Table == "cases";
}
// The alert's stream tags, searched as a pattern over their written form.
inline bool isAlertSignature(const Field& f) { return f.Name == "signature" && f.Table == "cases"; }
inline bool isAlertOccurredOn(const Field& f) {
  return f.Type == FieldTime && f.Name == "occurred_on" && f.Table == "cases";
}

inline bool hasWildcard(std::string_view text) {
  return text.find_first_of("*?") != std::string_view::npos || text.find("÷") != std::string_view::npos ||
         text.find("°") != std::string_view::npos;
}

inline bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace dravik::sqldb::detail
