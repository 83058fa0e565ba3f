// Agent metric samples in FlatBuffers form: the object forms of the metric-list message and the
// functions that pack them into a builder.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <flatbuffers/flatbuffers.h>

#include "tolvarkit/tavo/metric_list_generated.h"

namespace tolvarkit::tavo {

using MetricValueUnion = fb::MetricValueUnion;

struct IntValueT {
  std::int32_t Value = 0;
};
struct UintValueT {
  std::uint32_t Value = 0;
};
struct LongValueT {
  std::int64_t Value = 0;
};
struct UlongValueT {
  std::uint64_t Value = 0;
};
struct DoubleValueT {
  double Value = 0;
};
struct StringValueT {
  std::string Value;
};
struct HistogramBucketT {
  std::int8_t Val = 0;
  std::int8_t Exp = 0;
  std::uint64_t Count = 0;
};
struct HistogramT {
  std::optional<std::vector<HistogramBucketT>> Buckets;  // absent: not written
  bool Cumulative = false;
};
struct AbsentNumericValueT {};
struct AbsentStringValueT {};
struct AbsentHistogramValueT {};

// The tag names the member; a member of another table than the tag's is packed as the tag's
// table with its defaults.
struct MetricValueUnionT {
  MetricValueUnion Type = fb::MetricValueUnion_NONE;
  std::variant<std::monostate, IntValueT, UintValueT, LongValueT, UlongValueT, DoubleValueT, StringValueT, HistogramT,
               AbsentNumericValueT, AbsentStringValueT, AbsentHistogramValueT>
      Value;
};

struct MetricValueT {
  std::string Name;
  std::uint64_t Timestamp = 0;
  std::optional<MetricValueUnionT> Value;
  std::int16_t Generation = 0;
  std::optional<std::vector<std::string>> StreamTags;
};

struct MetricT {
  std::uint64_t Timestamp = 0;
  std::string CheckName;
  std::string CheckUuid;
  std::int32_t AccountId = 0;
  std::optional<MetricValueT> Value;
};

struct MetricListT {
  std::optional<std::vector<MetricT>> Metrics;
};

using Builder = flatbuffers::FlatBufferBuilder;

// Each writes the table with everything below it and gives its offset; no object gives 0.
flatbuffers::Offset<fb::MetricList> MetricListPack(Builder& b, const MetricListT* t);
flatbuffers::Offset<fb::Metric> MetricPack(Builder& b, const MetricT* t);
flatbuffers::Offset<fb::MetricValue> MetricValuePack(Builder& b, const MetricValueT* t);
flatbuffers::Offset<fb::Histogram> HistogramPack(Builder& b, const HistogramT* t);
flatbuffers::Offset<fb::HistogramBucket> HistogramBucketPack(Builder& b, const HistogramBucketT* t);
flatbuffers::Offset<fb::IntValue> IntValuePack(Builder& b, const IntValueT* t);
flatbuffers::Offset<fb::UintValue> UintValuePack(Builder& b, const UintValueT* t);
flatbuffers::Offset<fb::LongValue> LongValuePack(Builder& b, const LongValueT* t);
flatbuffers::Offset<fb::UlongValue> UlongValuePack(Builder& b, const UlongValueT* t);
flatbuffers::Offset<fb::DoubleValue> DoubleValuePack(Builder& b, const DoubleValueT* t);
flatbuffers::Offset<fb::StringValue> StringValuePack(Builder& b, const StringValueT* t);
flatbuffers::Offset<fb::AbsentNumericValue> AbsentNumericValuePack(Builder& b, const AbsentNumericValueT* t);
flatbuffers::Offset<fb::AbsentStringValue> AbsentStringValuePack(Builder& b, const AbsentStringValueT* t);
flatbuffers::Offset<fb::AbsentHistogramValue> AbsentHistogramValuePack(Builder& b, const AbsentHistogramValueT* t);
// The member table that the tag names; NONE, a tag above 10 or no object give 0.
flatbuffers::Offset<void> MetricValueUnionPack(Builder& b, const MetricValueUnionT* t);

// Closes the table under construction that started at start.
template <class Table>
flatbuffers::Offset<Table> End(Builder& b, flatbuffers::uoffset_t start) {
  return flatbuffers::Offset<Table>(b.EndTable(start));
}
inline flatbuffers::Offset<fb::MetricList> MetricListEnd(Builder& b, flatbuffers::uoffset_t start) {
  return End<fb::MetricList>(b, start);
}
inline flatbuffers::Offset<fb::Metric> MetricEnd(Builder& b, flatbuffers::uoffset_t start) {
  return End<fb::Metric>(b, start);
}
inline flatbuffers::Offset<fb::MetricValue> MetricValueEnd(Builder& b, flatbuffers::uoffset_t start) {
  return End<fb::MetricValue>(b, start);
}

// The tag's name, else "MetricValueUnion(<n>)".
std::string String(MetricValueUnion tag);
const std::map<MetricValueUnion, std::string>& EnumNamesMetricValueUnion();

// The media type and file identifier of the metric-list message.
inline constexpr const char* kMetricListMediaType = "application/x-qorvanta-metric-list-flatbuffer";
inline constexpr const char* kMetricListIdentifier = "QVML";

}  // namespace tolvarkit::tavo
