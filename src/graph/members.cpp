/*
 * Reads JSON objects into record fields through a table of entries, each pairing a key with a
 * closure that checks the value's kind and writes the field. The helper functions build the
 * entries, and readMembers walks the object, finds the entry for each key and runs it. The
 * closures hold references to the fields, so the record must outlive its entries. On null,
 * optional fields are cleared while plain text and flags keep their value.
 */
#include "graph/members.h"

#include <cmath>

#include "toolkit/ascii_text.h"

namespace dravik::graph::detail {

std::string kindOf(const json::Value& value) {
  switch (value.type()) {
    case json::Value::value_t::null:
      return "null";
    case json::Value::value_t::boolean:
      return "bool";
    case json::Value::value_t::string:
      return "string";
    case json::Value::value_t::array:
      return "array";
    case json::Value::value_t::object:
      return "object";
    // Integers, unsigned integers and floats all land here and share one name in messages.
    default:
      return "number";
  }
}

// A text found where Guide.hidden wants a flag gives "cannot read string into Guide.hidden of type
// bool".
std::string refusal(const json::Value& value, std::string_view field, std::string_view want) {
  return "cannot read " + kindOf(value) + " into " + std::string(field) + " of type " + std::string(want);
}

// Null changes nothing and unknown keys are skipped. The first refusal stops the walk, but fields
// read before it keep their new values.
ReadResult readMembers(const json::Value& value, std::string_view record, std::initializer_list<Member> members) {
  if (value.is_null()) return {};
  if (!value.is_object()) return std::unexpected(refusal(value, record, record));
  for (auto it = value.begin(); it != value.end(); ++it) {
    const Member* target = nullptr;
    // An exact match is sought first, so the looser comparison below cannot take a key that has
    // its own entry.
    for (const auto& m : members) {
      if (m.key == it.key()) {
        target = &m;
        break;
      }
    }
    if (!target) {
      // Falls back to ignoring ASCII case. Two spellings of one key both write the same field, and
      // the later one visited wins.
      const std::string lowered = toolkit::ToLowerASCII(it.key());
      for (const auto& m : members) {
        if (toolkit::ToLowerASCII(m.key) == lowered) {
          target = &m;
          break;
        }
      }
    }
    if (!target) continue;
    // The path uses the entry's spelling of the key, not the document's.
    if (auto st = target->read(it.value(), std::string(record) + "." + std::string(target->key)); !st) return st;
  }
  return {};
}

Member text(std::string_view key, std::string& out) {
  return {key, [&out](const json::Value& v, std::string_view field) -> ReadResult {
            if (v.is_null()) return {};
            if (!v.is_string()) return std::unexpected(refusal(v, field, "string"));
            out = v.get<std::string>();
            return {};
          }};
}

Member optText(std::string_view key, std::optional<std::string>& out) {
  return {key, [&out](const json::Value& v, std::string_view field) -> ReadResult {
            if (v.is_null()) {
              out.reset();
              return {};
            }
            if (!v.is_string()) return std::unexpected(refusal(v, field, "string"));
            out = v.get<std::string>();
            return {};
          }};
}

Member flag(std::string_view key, bool& out) {
  return {key, [&out](const json::Value& v, std::string_view field) -> ReadResult {
            if (v.is_null()) return {};
            if (!v.is_boolean()) return std::unexpected(refusal(v, field, "bool"));
            out = v.get<bool>();
            return {};
          }};
}

Member optFlag(std::string_view key, std::optional<bool>& out) {
  return {key, [&out](const json::Value& v, std::string_view field) -> ReadResult {
            if (v.is_null()) {
              out.reset();
              return {};
            }
            if (!v.is_boolean()) return std::unexpected(refusal(v, field, "bool"));
            out = v.get<bool>();
            return {};
          }};
}

// Copies a value with every number turned into a double, at any depth, so 5 is held as 5.0 and
// code that reads such fields meets one number kind. Integers beyond 2^53 may be rounded.
json::Value anyValue(const json::Value& value) {
  if (value.is_number()) return json::Value(value.get<double>());
  if (value.is_array()) {
    json::Value out = json::Value::array();
    for (const auto& item : value) out.push_back(anyValue(item));
    return out;
  }
  if (value.is_object()) {
    json::Value out = json::Value::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = anyValue(it.value());
    return out;
  }
  return value;
}

// Accepts every kind and so never fails; null is stored as null over the old value.
Member any(std::string_view key, json::Value& out) {
  return {key, [&out](const json::Value& v, std::string_view) -> ReadResult {
            out = anyValue(v);
            return {};
          }};
}

// An unsigned whole number: a negative or fractional one is refused, never cut.
Member optUint(std::string_view key, std::optional<std::uint64_t>& out) {
  return {key, [&out](const json::Value& v, std::string_view field) -> ReadResult {
            if (v.is_null()) {
              out.reset();
              return {};
            }
            if (v.is_number_unsigned()) {
              out = v.get<std::uint64_t>();
              return {};
            }
            // Reached by integers held as signed, which may still be non-negative.
            if (v.is_number_integer()) {
              if (v.get<std::int64_t>() < 0) return std::unexpected(refusal(v, field, "unsigned integer"));
              out = static_cast<std::uint64_t>(v.get<std::int64_t>());
              return {};
            }
            // A float with no fraction counts as whole: 3.0 is read as 3, while 3.5 falls through
            // to the refusal.
            if (v.is_number_float()) {
              const double d = v.get<double>();
              // 2^64 is the first double beyond the range.
              if (d >= 0 && d < 18446744073709551616.0 && std::trunc(d) == d) {
                out = static_cast<std::uint64_t>(d);
                return {};
              }
            }
            return std::unexpected(refusal(v, field, "unsigned integer"));
          }};
}

Member optTextList(std::string_view key, std::optional<std::vector<std::string>>& out) {
  return {key, [&out](const json::Value& v, std::string_view field) -> ReadResult {
            if (v.is_null()) {
              out.reset();
              return {};
            }
            if (!v.is_array()) return std::unexpected(refusal(v, field, "list of string"));
            // Collected apart and moved in at the end, so a refused item leaves the field
            // unchanged.
            std::vector<std::string> list;
            for (const auto& item : v) {
              // A null item keeps its place as empty text: ["a", null] gives "a" and "".
              if (item.is_null()) {
                list.emplace_back();
                continue;
              }
              if (!item.is_string()) return std::unexpected(refusal(item, field, "string"));
              list.push_back(item.get<std::string>());
            }
            out = std::move(list);
            return {};
          }};
}

}  // namespace dravik::graph::detail
