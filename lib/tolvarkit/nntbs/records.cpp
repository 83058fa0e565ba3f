/*
 * Writes the plain records as FlatBuffers tables from the leaves upwards: a merge packs its ops,
 * an op its metric and NNTs, and those lead down through blocks and datums to single numeric
 * values. FlatBuffers forbids starting a string, vector or table while another table is open in
 * the same builder, so each function creates its children first and only then constructs its own
 * table builder. Offsets returned by the children are what the parent stores. The enum maps near
 * the end are separate from packing and serve the conversion between enum values and names.
 */
#include "tolvarkit/nntbs/records.h"

#include <fmt/format.h>

#include "tolvarkit/detail/flatbuffers_lists.h"

namespace tolvarkit::nntbs {
namespace {

// Gives the held alternative when it is a T, otherwise the caller's fallback. The result points
// into one of the two arguments, so both must outlive its use; that is why each case below
// declares its own default record.
template <class T, class U>
const T* member(const U& u, T& fallback) {
  if (const T* held = std::get_if<T>(&u.Value)) return held;
  return &fallback;
}

using detail::tables;

}  // namespace

flatbuffers::Offset<fb::IntValue> IntValuePack(Builder& b, const IntValueT* t) {
  // The zero offset stands for "no table", which callers test with IsNull. By default the builder
  // leaves out a scalar equal to its schema default, and readers get that default back.
  return t ? fb::CreateIntValue(b, t->V) : 0;
}
flatbuffers::Offset<fb::UintValue> UintValuePack(Builder& b, const UintValueT* t) {
  return t ? fb::CreateUintValue(b, t->V) : 0;
}
flatbuffers::Offset<fb::LongValue> LongValuePack(Builder& b, const LongValueT* t) {
  return t ? fb::CreateLongValue(b, t->V) : 0;
}
flatbuffers::Offset<fb::UlongValue> UlongValuePack(Builder& b, const UlongValueT* t) {
  return t ? fb::CreateUlongValue(b, t->V) : 0;
}
flatbuffers::Offset<fb::DoubleValue> DoubleValuePack(Builder& b, const DoubleValueT* t) {
  return t ? fb::CreateDoubleValue(b, t->V) : 0;
}
flatbuffers::Offset<fb::AbsentValue> AbsentValuePack(Builder& b, const AbsentValueT* t) {
  return t ? fb::CreateAbsentValue(b, t->V) : 0;
}
flatbuffers::Offset<fb::NullValue> NullValuePack(Builder& b, const NullValueT* t) {
  return t ? fb::CreateNullValue(b, t->V, t->OrigType) : 0;
}

flatbuffers::Offset<void> NumericValuePack(Builder& b, const NumericValueT* t) {
  if (!t) return 0;
  // The tag alone picks the table, whatever the variant holds. With the DoubleValue tag and a
  // LongValueT of 5 inside, member() finds no DoubleValueT and a DoubleValue with V = 0 is
  // written; the 5 is not converted. Union() drops the table type from the offset, so the tag must
  // travel with it.
  switch (t->Type) {
    case fb::NumericValue_IntValue: {
      IntValueT d;
      return IntValuePack(b, member(*t, d)).Union();
    }
    case fb::NumericValue_UintValue: {
      UintValueT d;
      return UintValuePack(b, member(*t, d)).Union();
    }
    case fb::NumericValue_LongValue: {
      LongValueT d;
      return LongValuePack(b, member(*t, d)).Union();
    }
    case fb::NumericValue_UlongValue: {
      UlongValueT d;
      return UlongValuePack(b, member(*t, d)).Union();
    }
    case fb::NumericValue_DoubleValue: {
      DoubleValueT d;
      return DoubleValuePack(b, member(*t, d)).Union();
    }
    case fb::NumericValue_AbsentValue: {
      AbsentValueT d;
      return AbsentValuePack(b, member(*t, d)).Union();
    }
    case fb::NumericValue_NullValue: {
      NullValueT d;
      return NullValuePack(b, member(*t, d)).Union();
    }
    default:
      return 0;
  }
}

flatbuffers::Offset<fb::NNTDatum> NNTDatumPack(Builder& b, const NNTDatumT* t) {
  if (!t) return 0;
  // Must come before the builder on the next line, because packing the value opens a table of its
  // own.
  const flatbuffers::Offset<void> value = t->Value ? NumericValuePack(b, &*t->Value) : 0;
  fb::NNTDatumBuilder tb(b);
  tb.add_zero(t->Zero);
  tb.add_count(t->Count);
  tb.add_stddev(t->Stddev);
  // A union takes two fields, the tag and the offset, and a reader needs the tag to know which
  // table the offset leads to. With Value unset, neither field is added.
  if (t->Value) tb.add_value_type(t->Value->Type);
  if (!value.IsNull()) tb.add_value(value);
  tb.add_derivative(t->Derivative);
  tb.add_derivative_stddev(t->DerivativeStddev);
  tb.add_counter(t->Counter);
  tb.add_counter_stddev(t->CounterStddev);
  return tb.Finish();
}

flatbuffers::Offset<fb::NNTBlock> NNTBlockPack(Builder& b, const NNTBlockT* t) {
  if (!t) return 0;
  auto data = tables<fb::NNTDatum>(b, t->Data, NNTDatumPack);
  fb::NNTBlockBuilder tb(b);
  tb.add_type(t->Type);
  tb.add_crc(t->Crc);
  tb.add_version(t->Version);
  tb.add_block_floor(t->BlockFloor);
  tb.add_creation_us(t->CreationUs);
  // The test is on the optional, not on the list's size, so an unset list leaves the field out.
  if (t->Data) tb.add_data(data);
  return tb.Finish();
}

flatbuffers::Offset<fb::NNT> NNTPack(Builder& b, const NNTT* t) {
  if (!t) return 0;
  auto blocks = tables<fb::NNTBlock>(b, t->Blocks, NNTBlockPack);
  fb::NNTBuilder tb(b);
  tb.add_epoch(t->Epoch);
  tb.add_apocalypse(t->Apocalypse);
  tb.add_period(t->Period);
  if (t->Blocks) tb.add_blocks(blocks);
  return tb.Finish();
}

flatbuffers::Offset<fb::MetricLocator> MetricLocatorPack(Builder& b, const MetricLocatorT* t) {
  if (!t) return 0;
  flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>> uuid = 0;
  // An engaged but empty vector still gets a real offset, so a reader can tell an empty UUID from
  // an unset one. The same holds for the stream tags below.
  if (t->CheckUuid) uuid = b.CreateVector(*t->CheckUuid);
  // The name is not optional: even an empty one is stored as a string of length zero.
  auto name = b.CreateString(t->MetricName);
  flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<flatbuffers::String>>> tags = 0;
  if (t->StreamTags) tags = b.CreateVectorOfStrings(*t->StreamTags);
  fb::MetricLocatorBuilder tb(b);
  if (t->CheckUuid) tb.add_check_uuid(uuid);
  tb.add_metric_name(name);
  if (t->StreamTags) tb.add_stream_tags(tags);
  return tb.Finish();
}

flatbuffers::Offset<fb::MetricInfo> MetricInfoPack(Builder& b, const MetricInfoT* t) {
  if (!t) return 0;
  auto locator = t->MetricLocator ? MetricLocatorPack(b, &*t->MetricLocator) : 0;
  auto checkName = b.CreateString(t->CheckName);
  fb::MetricInfoBuilder tb(b);
  // A null offset means that the record had no locator, and the field then stays absent.
  if (!locator.IsNull()) tb.add_metric_locator(locator);
  tb.add_account_id(t->AccountId);
  tb.add_check_name(checkName);
  tb.add_check_category(t->CheckCategory);
  return tb.Finish();
}

flatbuffers::Offset<fb::NNTMergeOp> NNTMergeOpPack(Builder& b, const NNTMergeOpT* t) {
  if (!t) return 0;
  auto metric = t->Metric ? MetricInfoPack(b, &*t->Metric) : 0;
  auto nnt = tables<fb::NNT>(b, t->Nnt, NNTPack);
  fb::NNTMergeOpBuilder tb(b);
  if (!metric.IsNull()) tb.add_metric(metric);
  if (t->Nnt) tb.add_nnt(nnt);
  return tb.Finish();
}

flatbuffers::Offset<fb::NNTMerge> NNTMergePack(Builder& b, const NNTMergeT* t) {
  if (!t) return 0;
  auto ops = tables<fb::NNTMergeOp>(b, t->Ops, NNTMergeOpPack);
  fb::NNTMergeBuilder tb(b);
  if (t->Ops) tb.add_ops(ops);
  // This ends the table, not the buffer. The caller still has to pass the offset to the builder's
  // own Finish before the bytes can be used.
  return tb.Finish();
}

const std::map<fb::BlockType, std::string>& EnumNamesBlockType() {
  // Built on the first call, which C++ guarantees to happen once even with several threads, and
  // never changed afterwards, so the returned reference stays valid and can be read concurrently.
  static const auto names = [] {
    std::map<fb::BlockType, std::string> m;
    // The counter is an int because an unscoped enum has no increment operator.
    for (int v = fb::BlockType_MIN; v <= fb::BlockType_MAX; ++v) {
      m[static_cast<fb::BlockType>(v)] = fb::EnumNameBlockType(static_cast<fb::BlockType>(v));
    }
    return m;
  }();
  return names;
}

const std::map<std::string, fb::BlockType>& EnumValuesBlockType() {
  static const auto values = [] {
    std::map<std::string, fb::BlockType> m;
    // Inverts the name map instead of listing the values again, so both directions agree.
    for (const auto& [v, n] : EnumNamesBlockType()) m[n] = v;
    return m;
  }();
  return values;
}

const std::map<fb::NumericValue, std::string>& EnumNamesNumericValue() {
  static const auto names = [] {
    std::map<fb::NumericValue, std::string> m;
    for (int v = fb::NumericValue_MIN; v <= fb::NumericValue_MAX; ++v) {
      m[static_cast<fb::NumericValue>(v)] = fb::EnumNameNumericValue(static_cast<fb::NumericValue>(v));
    }
    return m;
  }();
  return names;
}

std::string String(fb::BlockType type) {
  const auto& names = EnumNamesBlockType();
  if (auto it = names.find(type); it != names.end()) return it->second;
  // A value outside the known range still gives readable text with its number in brackets.
  return fmt::format("BlockType({})", static_cast<int>(type));
}

std::string String(fb::NumericValue tag) {
  const auto& names = EnumNamesNumericValue();
  if (auto it = names.find(tag); it != names.end()) return it->second;
  // For example, a tag of 9 lies above the highest member and gives "NumericValue(9)".
  return fmt::format("NumericValue({})", static_cast<unsigned>(tag));
}

}  // namespace tolvarkit::nntbs
