/*
 * Builds typed log fields and hands them back by kind. Each factory widens its value into one of a
 * few shared storage members, and Marshal later switches on the kind to pick the encoder call and
 * narrow the value again, so kind and member must agree between the two. ToLogRecord and
 * InterleavedKVToFields feed event data and loose key/value lists through the same factories.
 */
#include "stats/tracer/field.h"

#include <type_traits>

#include <fmt/format.h>

#include "errors/errors.h"

namespace dravik::tracer {

// The member pointer picks the storage; the other value members keep their defaults, which lets
// operator== compare them all without looking at the kind first.
template <class Member, class V>
Field Field::holding(std::string key, Kind kind, Member Field::*member, V value) {
  Field f(std::move(key), kind);
  f.*member = std::move(value);
  return f;
}

Field Field::String(std::string key, std::string value) {
  return holding(std::move(key), Kind::String, &Field::text_, std::move(value));
}
Field Field::Bool(std::string key, bool value) {
  // A bool lives in int_ as 1 or 0, and Marshal turns it back with a test against zero.
  return holding(std::move(key), Kind::Bool, &Field::int_, std::int64_t{value ? 1 : 0});
}
Field Field::Int(std::string key, std::int64_t value) { return holding(std::move(key), Kind::Int, &Field::int_, value); }
Field Field::Int32(std::string key, std::int32_t value) {
  // Widening to 64 bits loses nothing, so the narrowing cast in Marshal yields the original
  // number.
  return holding(std::move(key), Kind::Int32, &Field::int_, std::int64_t{value});
}
Field Field::Int64(std::string key, std::int64_t value) {
  return holding(std::move(key), Kind::Int64, &Field::int_, value);
}
Field Field::Uint32(std::string key, std::uint32_t value) {
  return holding(std::move(key), Kind::Uint32, &Field::uint_, std::uint64_t{value});
}
Field Field::Uint64(std::string key, std::uint64_t value) {
  return holding(std::move(key), Kind::Uint64, &Field::uint_, value);
}
Field Field::Float32(std::string key, float value) {
  // Every float is exactly representable as a double, so Marshal's cast back to float restores it.
  return holding(std::move(key), Kind::Float32, &Field::float_, double{value});
}
Field Field::Float64(std::string key, double value) {
  return holding(std::move(key), Kind::Float64, &Field::float_, value);
}

Field Field::Error(std::string key, const errors::Error& err) { return Error(std::move(key), err.Text()); }

Field Field::Error(std::string key, std::optional<std::string> errorText) {
  Field f(std::move(key), Kind::Error);
  // Absence is kept apart from the text, so an error with an empty text still differs from no
  // error.
  f.absent_ = !errorText.has_value();
  if (errorText) f.text_ = std::move(*errorText);
  return f;
}

Field Field::Object(std::string key, std::string text) {
  return holding(std::move(key), Kind::Object, &Field::text_, std::move(text));
}

// The key stays empty because the logger emits fields under keys of its own.
Field Field::Lazy(LazyLogger logger) { return holding("", Kind::Lazy, &Field::lazy_, std::move(logger)); }

Field Field::Noop() { return Field("", Kind::Noop); }

void Field::Marshal(FieldEncoder& encoder) const {
  switch (kind_) {
    case Kind::String:
      encoder.EmitString(key_, text_);
      break;
    case Kind::Bool:
      encoder.EmitBool(key_, int_ != 0);
      break;
    case Kind::Int:
      encoder.EmitInt(key_, int_);
      break;
    case Kind::Int32:
      encoder.EmitInt32(key_, static_cast<std::int32_t>(int_));
      break;
    case Kind::Int64:
      encoder.EmitInt64(key_, int_);
      break;
    case Kind::Uint32:
      encoder.EmitUint32(key_, static_cast<std::uint32_t>(uint_));
      break;
    case Kind::Uint64:
      encoder.EmitUint64(key_, uint_);
      break;
    case Kind::Float32:
      encoder.EmitFloat32(key_, static_cast<float>(float_));
      break;
    case Kind::Float64:
      encoder.EmitFloat64(key_, float_);
      break;
    case Kind::Error:
      // Errors share EmitObject with objects, so an encoder cannot tell the two apart. Both arms
      // are views, which avoids copying the text.
      encoder.EmitObject(key_, absent_ ? std::string_view("<nil>") : std::string_view(text_));
      break;
    case Kind::Object:
      encoder.EmitObject(key_, text_);
      break;
    case Kind::Lazy:
      // Calling an empty std::function throws std::bad_function_call, so a lazy field without a
      // logger emits nothing.
      if (lazy_) encoder.EmitLazyLogger(lazy_);
      break;
    case Kind::Noop:
      break;
  }
}

// The kind counts too: Int 5 and Int64 5 under one key are unequal. A NaN value makes a field
// unequal even to itself.
bool Field::operator==(const Field& other) const {
  // Lazy loggers compare by presence only: functions have no equality.
  return key_ == other.key_ && kind_ == other.kind_ && text_ == other.text_ && int_ == other.int_ &&
         uint_ == other.uint_ && float_ == other.float_ && absent_ == other.absent_ &&
         static_cast<bool>(lazy_) == static_cast<bool>(other.lazy_);
}

// The timestamp is copied as it stands, a zero one included; no clock is read here.
LogRecord LogData::ToLogRecord() const {
  LogRecord record{Timestamp, {}};
  record.Fields.push_back(Field::String("event", Event));
  // The payload is rendered to text whatever its type, so a number becomes an object field here,
  // unlike in valueField.
  if (Payload) record.Fields.push_back(Field::Object("payload", DefaultText(*Payload)));
  return record;
}

namespace {

// Picks the factory from the type the variant holds. Small integers widen to the 32-bit kinds: an
// int8_t of -5 becomes an Int32 field of -5. Just one branch is compiled for each type, so the key
// is moved once.
Field valueField(std::string key, const TagValue& value) {
  return std::visit(
      [&](const auto& v) -> Field {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return Field::String(std::move(key), v);
        } else if constexpr (std::is_same_v<T, bool>) {
          return Field::Bool(std::move(key), v);
        } else if constexpr (std::is_same_v<T, std::int8_t> || std::is_same_v<T, std::int16_t> ||
                             std::is_same_v<T, std::int32_t>) {
          return Field::Int32(std::move(key), v);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return Field::Int64(std::move(key), v);
        } else if constexpr (std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t> ||
                             std::is_same_v<T, std::uint32_t>) {
          return Field::Uint32(std::move(key), v);
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          return Field::Uint64(std::move(key), v);
        } else if constexpr (std::is_same_v<T, float>) {
          return Field::Float32(std::move(key), v);
        } else if constexpr (std::is_same_v<T, double>) {
          return Field::Float64(std::move(key), v);
        } else {
          // Types without a field kind of their own end up as text; DefaultText gets the whole
          // variant, not the unpacked v.
          return Field::Object(std::move(key), DefaultText(value));
        }
      },
      value);
}

}  // namespace

std::expected<std::vector<Field>, std::string> InterleavedKVToFields(const std::vector<TagValue>& keyValues) {
  // Checking for an even count first keeps the read of keyValues[i + 1] in range. An empty list
  // passes and gives no fields.
  if (keyValues.size() % 2 != 0) {
    return std::unexpected(fmt::format("odd number of keys and values: {}", keyValues.size()));
  }
  std::vector<Field> fields;
  fields.reserve(keyValues.size() / 2);
  for (std::size_t i = 0; i < keyValues.size(); i += 2) {
    const auto* key = std::get_if<std::string>(&keyValues[i]);
    // Pairs are counted from zero: a bad key at index 4 is reported as pair 2. Fields already
    // built are discarded, so the caller gets all of them or an error.
    if (!key) return std::unexpected(fmt::format("key of pair {} is not a text", i / 2));
    fields.push_back(valueField(*key, keyValues[i + 1]));
  }
  return fields;
}

}  // namespace dravik::tracer
