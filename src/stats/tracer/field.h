// Typed log fields of the tracing interface and the records spans keep them in.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stats/tracer/values.h"

namespace dravik::errors {
class Error;
}

namespace dravik::tracer {

class FieldEncoder;

// Adds fields of its own to an encoder when the record is rendered, not when it is logged.
using LazyLogger = std::function<void(FieldEncoder&)>;

// Receives the fields of a record one by one, each by its kind.
class FieldEncoder {
 public:
  virtual ~FieldEncoder() = default;
  virtual void EmitString(std::string_view key, std::string_view value) = 0;
  virtual void EmitBool(std::string_view key, bool value) = 0;
  virtual void EmitInt(std::string_view key, std::int64_t value) = 0;
  virtual void EmitInt32(std::string_view key, std::int32_t value) = 0;
  virtual void EmitInt64(std::string_view key, std::int64_t value) = 0;
  virtual void EmitUint32(std::string_view key, std::uint32_t value) = 0;
  virtual void EmitUint64(std::string_view key, std::uint64_t value) = 0;
  virtual void EmitFloat32(std::string_view key, float value) = 0;
  virtual void EmitFloat64(std::string_view key, double value) = 0;
  // An object (and an error) arrives as its default text rendering.
  virtual void EmitObject(std::string_view key, std::string_view text) = 0;
  virtual void EmitLazyLogger(const LazyLogger& logger) = 0;
};

// One typed log field: a key, a kind and a value.
class Field {
 public:
  enum class Kind { String, Bool, Int, Int32, Int64, Uint32, Uint64, Float32, Float64, Error, Object, Lazy, Noop };

  static Field String(std::string key, std::string value);
  static Field Bool(std::string key, bool value);
  static Field Int(std::string key, std::int64_t value);
  static Field Int32(std::string key, std::int32_t value);
  static Field Int64(std::string key, std::int64_t value);
  static Field Uint32(std::string key, std::uint32_t value);
  static Field Uint64(std::string key, std::uint64_t value);
  static Field Float32(std::string key, float value);
  static Field Float64(std::string key, double value);
  // An error field holds the error's text; an absent error renders as "<nil>".
  static Field Error(std::string key, const errors::Error& err);
  static Field Error(std::string key, std::optional<std::string> errorText);
  static Field Object(std::string key, std::string text);
  static Field Lazy(LazyLogger logger);
  static Field Noop();

  const std::string& Key() const { return key_; }
  Kind GetKind() const { return kind_; }
  const std::string& Text() const { return text_; }  // String, Error (when present), Object
  std::int64_t IntValue() const { return int_; }      // Bool (0/1), Int, Int32, Int64
  std::uint64_t UintValue() const { return uint_; }   // Uint32, Uint64
  double FloatValue() const { return float_; }        // Float32, Float64
  bool ErrorIsAbsent() const { return kind_ == Kind::Error && absent_; }

  // Hands the field to the encoder by its kind.
  void Marshal(FieldEncoder& encoder) const;

  bool operator==(const Field& other) const;

 private:
  Field(std::string key, Kind kind) : key_(std::move(key)), kind_(kind) {}
  // A field of the kind with the value in the one member that holds that kind's values.
  template <class Member, class V>
  static Field holding(std::string key, Kind kind, Member Field::*member, V value);

  std::string key_;
  Kind kind_;
  std::string text_;
  std::int64_t int_ = 0;
  std::uint64_t uint_ = 0;
  double float_ = 0;
  bool absent_ = false;
  LazyLogger lazy_;
};

// One log record of a span.
struct LogRecord {
  Time Timestamp{};
  std::vector<Field> Fields{};
};

// The older form of a log: an event text and an optional payload.
struct LogData {
  Time Timestamp{};  // zero: the moment of logging
  std::string Event{};
  std::optional<TagValue> Payload{};

  // The record of this data: "event" and, with a payload, the object field "payload".
  LogRecord ToLogRecord() const;
};

// Turns alternating keys and values into typed fields. The keys must be texts and the count even;
// otherwise the text of the failure is returned.
std::expected<std::vector<Field>, std::string> InterleavedKVToFields(const std::vector<TagValue>& keyValues);

}  // namespace dravik::tracer
