// The stored values of one metric stream: numeric rollups, histograms and texts, each read from
// and written as a small JSON array.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvarkit/error.h"

namespace qorvantallhist {
class Histogram;
}

namespace tolvarkit {

using ValueTime = std::chrono::sys_time<std::chrono::nanoseconds>;

struct RollupValue {
  ValueTime Time{};
  std::optional<double> Value;

  std::string Timestamp() const;
  Result<std::string> MarshalJSON() const;
  Status UnmarshalJSON(std::string_view json);
  bool operator==(const RollupValue&) const = default;
};

struct RollupAllData {
  std::int64_t Count = 0;
  double Value = 0;
  double Stddev = 0;
  double Derivative = 0;
  double DerivativeStddev = 0;
  double Derivative2 = 0;
  double Derivative2Stddev = 0;
  double Counter = 0;
  double CounterStddev = 0;
  double Counter2 = 0;
  double Counter2Stddev = 0;
  bool operator==(const RollupAllData&) const = default;
};

struct RollupAllValue {
  ValueTime Time{};
  std::optional<RollupAllData> Data;

  std::string Timestamp() const;
  Result<std::string> MarshalJSON() const;
  Status UnmarshalJSON(std::string_view json);
  bool operator==(const RollupAllValue&) const = default;
};

struct HistogramValue {
  ValueTime Time{};
  std::chrono::nanoseconds Period{0};
  std::optional<std::map<std::string, std::int64_t>> Data;

  std::string Timestamp() const;
  Result<std::string> MarshalJSON() const;
  Status UnmarshalJSON(std::string_view json);
  bool operator==(const HistogramValue&) const = default;
};

struct TextValue {
  ValueTime Time{};
  std::optional<std::string> Value;
  bool operator==(const TextValue&) const = default;
};

using TextValueResponse = std::vector<TextValue>;
// "failed to decode JSON response: %w" when the text is no list of lists.
Result<TextValueResponse> decodeTextValueResponse(std::string_view json);

struct HistogramData {
  std::int64_t AccountID = 0;
  std::string Metric;
  std::string ID;
  std::string CheckName;
  std::int64_t Offset = 0;
  std::int64_t Period = 0;
  const qorvantallhist::Histogram* Histogram = nullptr;  // written in its own JSON form; null: null
};

struct TextData {
  std::string Metric;
  std::string ID;
  std::string Offset;
  std::string Value;
};

// The rollup data types the rollup read accepts.
bool validRollupType(std::string_view type);

}  // namespace tolvarkit
