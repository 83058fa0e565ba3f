// The value a save writes for a field: the caller's where given, else the stored one.
#pragma once

#include <optional>

namespace dravik::account::db::detail {

template <class T>
std::optional<T> firstOf(const std::optional<T>& caller, const std::optional<T>& stored) {
  return caller ? caller : stored;
}

}  // namespace dravik::account::db::detail
