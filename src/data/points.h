// The points of one metric's data as callers receive them: numeric rollups, histogram buckets and
// texts, each with its own JSON form, and the timestamp text they share.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "json/json.h"

namespace dravik::data {

using PointTime = std::chrono::sys_time<std::chrono::nanoseconds>;

class HistogramValue;
class NumericValue;
class TextValue;

class Value {
 public:
  virtual ~Value() = default;
  virtual HistogramValue* Histogram() { return nullptr; }
  virtual errors::Result<json::Value> MarshalJSON() const = 0;
  virtual NumericValue* Numeric() { return nullptr; }
  virtual TextValue* Text() { return nullptr; }
  virtual errors::Status UnmarshalJSON(std::string_view text) = 0;
};
using ValuePtr = std::shared_ptr<Value>;

// How numeric points are written: "legacy", "tuple" or "object" (any case), and for the last two
// the members wanted, in order.
struct NumericFormat {
  std::string Format{};              // "format"
  std::vector<std::string> Fields{}; // "format_fields", left out when empty

  json::Value ToJSON() const;
};

struct NumericData {
  std::int64_t Count = 0;
  double Counter = 0;
  double Counter2 = 0;
  double CounterStddev = 0;
  double Counter2Stddev = 0;
  double Derivative = 0;
  double Derivative2 = 0;
  double DerivativeStddev = 0;
  double Derivative2Stddev = 0;
  double Stddev = 0;
  double Value = 0;
  bool operator==(const NumericData&) const = default;
};

class NumericValue final : public Value {
 public:
  std::string TimestampUnits{};  // "ms": milliseconds; anything else: seconds
  NumericFormat Format{};
  PointTime Time{};
  std::optional<NumericData> Data{};

  NumericValue* Numeric() override { return this; }
  errors::Result<json::Value> MarshalJSON() const override;
  errors::Status UnmarshalJSON(std::string_view text) override;
  std::string Timestamp() const;
};

class HistogramValue final : public Value {
 public:
  std::string TimestampUnits{};
  PointTime Time{};
  std::chrono::nanoseconds Period{0};
  std::optional<std::map<std::string, std::int64_t>> Data{};

  HistogramValue* Histogram() override { return this; }
  errors::Result<json::Value> MarshalJSON() const override;
  errors::Status UnmarshalJSON(std::string_view text) override;
  std::string Timestamp() const;
};

class TextValue final : public Value {
 public:
  std::string TimestampUnits{};
  PointTime Time{};
  std::optional<std::string> Value{};

  TextValue* Text() override { return this; }
  errors::Result<json::Value> MarshalJSON() const override;
  errors::Status UnmarshalJSON(std::string_view text) override;
  std::string Timestamp() const;
};

// Whole seconds, then "." and three digits of milliseconds when there are any: "170", "170.250".
std::string formatTimestamp(PointTime t);
// Seconds, optionally "." and a count of milliseconds ("5" after the point is 5 ms).
errors::Result<PointTime> parseTimestamp(std::string_view text);
// A number of seconds with a fraction, as points and fetch queries carry their times: rounded to
// the millisecond and read by parseTimestamp.
errors::Result<PointTime> timeFromSeconds(double seconds);

// The time of whole Unix seconds; seconds beyond the times the type holds take its nearest bound.
PointTime unixSeconds(std::int64_t seconds);
// Seconds with the nanoseconds as a fraction, as periods are written.
double secondsOf(std::chrono::nanoseconds d);
// Truncates toward zero; values beyond the 64-bit range take its nearest bound.
std::int64_t truncateClamped(double value);

}  // namespace dravik::data
