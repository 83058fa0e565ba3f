// What the nullable fields of fields.h share: how a read starts and their JSON form. Kept out of
// fields.h so that the fields stay plain aggregates their callers can build with designated
// initializers.
#pragma once

#include <nlohmann/json.hpp>

#include "json/json.h"

namespace dravik::request::detail {

// Starts a read: the field is set, with the zero value. When the input is null the field is null
// and complete, and the answer is false.
template <class Field>
bool StartRead(Field& field, bool null) {
  field.Set = true;
  field.Valid = !null;
  field.Value = {};
  return !null;
}

// The value, or null unless set and valid.
template <class Field>
json::Value NullableJSON(const Field& field) {
  if (field.Set && field.Valid) return field.Value;
  return nullptr;
}

}  // namespace dravik::request::detail
