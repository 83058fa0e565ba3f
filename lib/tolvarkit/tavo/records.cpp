/*
 * Writes metric samples into a FlatBuffers builder from the leaves up: a list packs its metrics, a
 * metric its value, and a value the union member chosen by its tag. A builder cannot hold a
 * string, vector or second table while one table is open, so each function finishes its children
 * first and opens its own table last. A null object yields offset 0, and parents leave a field out
 * when its offset is 0. None of these functions finishes the buffer; that is left to the caller.
 */
#include "tolvarkit/tavo/records.h"

#include <fmt/format.h>

#include "tolvarkit/detail/flatbuffers_lists.h"

namespace tolvarkit::tavo {
namespace {

// Never returns null, so the pack function it feeds always writes a table. The result may point at
// fallback, which therefore has to outlive the call; the callers use a local declared in the same
// case.
template <class T>
const T* member(const MetricValueUnionT& u, T& fallback) {
  if (const T* held = std::get_if<T>(&u.Value)) return held;
  return &fallback;
}

using detail::tables;
using detail::texts;

}  // namespace

// A value equal to the schema default takes no space unless the builder forces defaults; readers
// get the default back. The same holds for the other scalar tables below.
flatbuffers::Offset<fb::IntValue> IntValuePack(Builder& b, const IntValueT* t) {
  if (!t) return 0;
  fb::IntValueBuilder tb(b);
  tb.add_value(t->Value);
  return tb.Finish();
}

flatbuffers::Offset<fb::UintValue> UintValuePack(Builder& b, const UintValueT* t) {
  if (!t) return 0;
  fb::UintValueBuilder tb(b);
  tb.add_value(t->Value);
  return tb.Finish();
}

flatbuffers::Offset<fb::LongValue> LongValuePack(Builder& b, const LongValueT* t) {
  if (!t) return 0;
  fb::LongValueBuilder tb(b);
  tb.add_value(t->Value);
  return tb.Finish();
}

flatbuffers::Offset<fb::UlongValue> UlongValuePack(Builder& b, const UlongValueT* t) {
  if (!t) return 0;
  fb::UlongValueBuilder tb(b);
  tb.add_value(t->Value);
  return tb.Finish();
}

flatbuffers::Offset<fb::DoubleValue> DoubleValuePack(Builder& b, const DoubleValueT* t) {
  if (!t) return 0;
  fb::DoubleValueBuilder tb(b);
  tb.add_value(t->Value);
  return tb.Finish();
}

flatbuffers::Offset<fb::StringValue> StringValuePack(Builder& b, const StringValueT* t) {
  if (!t) return 0;
  // The string has to be complete before the table builder opens, as FlatBuffers asserts against
  // nested construction.
  auto value = b.CreateString(t->Value);
  fb::StringValueBuilder tb(b);
  tb.add_value(value);
  return tb.Finish();
}

flatbuffers::Offset<fb::HistogramBucket> HistogramBucketPack(Builder& b, const HistogramBucketT* t) {
  if (!t) return 0;
  fb::HistogramBucketBuilder tb(b);
  // The 8-byte count goes in before the single bytes, which keeps alignment padding low. Changing
  // the order of the add calls changes the bytes written, though not what readers see.
  tb.add_count(t->Count);
  tb.add_val(t->Val);
  tb.add_exp(t->Exp);
  return tb.Finish();
}

flatbuffers::Offset<fb::Histogram> HistogramPack(Builder& b, const HistogramT* t) {
  if (!t) return 0;
  auto buckets = tables<fb::HistogramBucket>(b, t->Buckets, HistogramBucketPack);
  fb::HistogramBuilder tb(b);
  // Tests the optional and not its size, so an empty list is still passed on while an absent one
  // is left out.
  if (t->Buckets) tb.add_buckets(buckets);
  tb.add_cumulative(t->Cumulative);
  return tb.Finish();
}

// The table has no fields; what it tells the reader is carried by the union tag stored beside it.
// The other two absent tables work the same way.
flatbuffers::Offset<fb::AbsentNumericValue> AbsentNumericValuePack(Builder& b, const AbsentNumericValueT* t) {
  if (!t) return 0;
  return fb::AbsentNumericValueBuilder(b).Finish();
}

flatbuffers::Offset<fb::AbsentStringValue> AbsentStringValuePack(Builder& b, const AbsentStringValueT* t) {
  if (!t) return 0;
  return fb::AbsentStringValueBuilder(b).Finish();
}

flatbuffers::Offset<fb::AbsentHistogramValue> AbsentHistogramValuePack(Builder& b, const AbsentHistogramValueT* t) {
  if (!t) return 0;
  return fb::AbsentHistogramValueBuilder(b).Finish();
}

// The tag alone decides, and nothing is converted: tag LongValue with an IntValueT of 7 inside
// packs a LongValue of 0. Union() erases the table type from the offset, so whoever stores it has
// to store the tag as well.
flatbuffers::Offset<void> MetricValueUnionPack(Builder& b, const MetricValueUnionT* t) {
  if (!t) return 0;
  switch (t->Type) {
    case fb::MetricValueUnion_IntValue: {
      IntValueT d;
      return IntValuePack(b, member(*t, d)).Union();
    }
    case fb::MetricValueUnion_UintValue: {
      UintValueT d;
      return UintValuePack(b, member(*t, d)).Union();
    }
    case fb::MetricValueUnion_LongValue: {
      LongValueT d;
      return LongValuePack(b, member(*t, d)).Union();
    }
    case fb::MetricValueUnion_UlongValue: {
      UlongValueT d;
      return UlongValuePack(b, member(*t, d)).Union();
    }
    case fb::MetricValueUnion_DoubleValue: {
      DoubleValueT d;
      return DoubleValuePack(b, member(*t, d)).Union();
    }
    case fb::MetricValueUnion_StringValue: {
      StringValueT d;
      return StringValuePack(b, member(*t, d)).Union();
    }
    case fb::MetricValueUnion_Histogram: {
      HistogramT d;
      return HistogramPack(b, member(*t, d)).Union();
    }
    case fb::MetricValueUnion_AbsentNumericValue: {
      AbsentNumericValueT d;
      return AbsentNumericValuePack(b, member(*t, d)).Union();
    }
    case fb::MetricValueUnion_AbsentStringValue: {
      AbsentStringValueT d;
      return AbsentStringValuePack(b, member(*t, d)).Union();
    }
    case fb::MetricValueUnion_AbsentHistogramValue: {
      AbsentHistogramValueT d;
      return AbsentHistogramValuePack(b, member(*t, d)).Union();
    }
    default:
      return 0;
  }
}

// The name, the whole value tree and the tags are written before the table is opened. An empty
// name is still stored, as a zero-length string.
flatbuffers::Offset<fb::MetricValue> MetricValuePack(Builder& b, const MetricValueT* t) {
  if (!t) return 0;
  auto name = b.CreateString(t->Name);
  const flatbuffers::Offset<void> value = t->Value ? MetricValueUnionPack(b, &*t->Value) : 0;
  auto tags = texts(b, t->StreamTags);
  fb::MetricValueBuilder tb(b);
  tb.add_name(name);
  tb.add_timestamp(t->Timestamp);
  // A union takes two fields, tag and offset. With tag NONE the union pack gives 0, and no offset
  // is added.
  if (t->Value) tb.add_value_type(t->Value->Type);
  if (!value.IsNull()) tb.add_value(value);
  tb.add_generation(t->Generation);
  if (t->StreamTags) tb.add_stream_tags(tags);
  return tb.Finish();
}

flatbuffers::Offset<fb::Metric> MetricPack(Builder& b, const MetricT* t) {
  if (!t) return 0;
  auto checkName = b.CreateString(t->CheckName);
  auto checkUuid = b.CreateString(t->CheckUuid);
  // Finishes the nested value completely, including its strings and union member, before
  // MetricBuilder starts.
  auto value = t->Value ? MetricValuePack(b, &*t->Value) : 0;
  fb::MetricBuilder tb(b);
  tb.add_timestamp(t->Timestamp);
  tb.add_check_name(checkName);
  tb.add_check_uuid(checkUuid);
  tb.add_account_id(t->AccountId);
  if (!value.IsNull()) tb.add_value(value);
  return tb.Finish();
}

flatbuffers::Offset<fb::MetricList> MetricListPack(Builder& b, const MetricListT* t) {
  if (!t) return 0;
  // Packs each metric in full before the list's own table is opened; absent Metrics leave the
  // field out.
  auto metrics = tables<fb::Metric>(b, t->Metrics, MetricPack);
  fb::MetricListBuilder tb(b);
  if (t->Metrics) tb.add_metrics(metrics);
  return tb.Finish();
}

const std::map<MetricValueUnion, std::string>& EnumNamesMetricValueUnion() {
  // Filled on the first call and shared afterwards. Initialisation of a local static is
  // thread-safe, and callers may keep the reference.
  static const std::map<MetricValueUnion, std::string> names = [] {
    std::map<MetricValueUnion, std::string> m;
    // Counts in int because the enum itself has no increment; the range includes NONE.
    for (int tag = fb::MetricValueUnion_MIN; tag <= fb::MetricValueUnion_MAX; ++tag) {
      m[static_cast<MetricValueUnion>(tag)] = fb::EnumNameMetricValueUnion(static_cast<MetricValueUnion>(tag));
    }
    return m;
  }();
  return names;
}

std::string String(MetricValueUnion tag) {
  const auto& names = EnumNamesMetricValueUnion();
  if (auto it = names.find(tag); it != names.end()) return it->second;
  // The cast makes fmt print the tag as a number, for example MetricValueUnion(42).
  return fmt::format("MetricValueUnion({})", static_cast<unsigned>(tag));
}

}  // namespace tolvarkit::tavo
