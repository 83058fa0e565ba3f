// The binary fetch: the object forms of the request (packed) and of the DF4 answer (unpacked).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <flatbuffers/flatbuffers.h>

#include "tolvarkit/error.h"
#include "tolvarkit/fetch/df4_generated.h"
#include "tolvarkit/fetch/fetch_generated.h"

namespace tolvarkit::fetch {

using Kind = fb::Kind;
using Series = fb::Series;
using Builder = flatbuffers::FlatBufferBuilder;

// The optional members are left out of the packed table when absent, whereas Name, Transform and
// Label are written even when empty.
struct StreamRequestT {
  // Raw bytes, not the text form of the id. Packing takes them at whatever length they have.
  std::optional<std::vector<std::uint8_t>> CheckUuid;
  std::string Name;
  fb::Kind Kind = fb::Kind_UNKNOWN;
  std::string Transform;
  std::optional<std::vector<std::string>> TransformParams;
  std::string Label;
};

struct ReduceRequestT {
  std::string Label;
  std::string Method;
  std::optional<std::vector<std::string>> MethodParams;
};

// Times are whole milliseconds here, while FetchQuery holds nanoseconds. PeriodMs ends at
// 4294967295 ms, a little under 50 days, so a longer period must be caught before it is stored.
struct FetchT {
  std::uint64_t StartMs = 0;
  std::uint32_t PeriodMs = 0;
  std::uint32_t Count = 0;
  std::optional<std::vector<StreamRequestT>> Streams;
  std::optional<std::vector<ReduceRequestT>> Reduce;
};

// A key or value missing from the answer arrives as an empty string. Pairs are held in lists, not
// maps, so their order and any repeated keys survive.
struct KVPairT {
  std::string Key;
  std::string Value;
  bool operator==(const KVPairT&) const = default;
};

// UnPackDF4Buffer succeeds whatever Error and Warning hold, so a caller has to look at these lists
// itself.
struct GlobalMetaDataT {
  std::uint64_t StartMs = 0;
  std::uint32_t PeriodMs = 0;
  std::uint32_t Count = 0;
  std::vector<std::string> Error;
  std::vector<std::string> Warning;
  std::vector<KVPairT> Meta;
  bool operator==(const GlobalMetaDataT&) const = default;
};

struct ColumnMetaDataT {
  std::string Label;
  std::vector<KVPairT> Meta;
  bool operator==(const ColumnMetaDataT&) const = default;
};

// The three numbers are copied exactly as sent; unpacking does not combine Val and Exp into a
// bucket bound.
struct HistogramBucketT {
  std::int8_t Val = 0;
  std::int8_t Exp = 0;
  std::uint64_t Count = 0;
  bool operator==(const HistogramBucketT&) const = default;
};

struct HistogramT {
  std::vector<HistogramBucketT> Buckets;
  bool operator==(const HistogramT&) const = default;
};

// Equality compares doubles, and NaN is not equal to itself. Two series with NaN at the same place
// therefore differ, and so do the DF4T objects that contain them.
struct NumericSeriesT {
  std::vector<double> Values;
  bool operator==(const NumericSeriesT&) const = default;
};

struct HistSeriesT {
  std::vector<HistogramT> Values;
  bool operator==(const HistSeriesT&) const = default;
};

struct TextEntryT {
  std::uint64_t InternalOffsetMs = 0;
  std::string Value;
  bool operator==(const TextEntryT&) const = default;
};

// One position of a text series can hold several entries, each with its own offset in
// milliseconds.
struct TextMultiValueT {
  std::vector<TextEntryT> Entries;
  bool operator==(const TextMultiValueT&) const = default;
};

struct TextSeriesT {
  std::vector<TextMultiValueT> Values;
  bool operator==(const TextSeriesT&) const = default;
};

// Type repeats the union tag and Value holds the matching alternative. Value can be monostate even
// with a known Type, when the table was null, so test the variant before reading it.
struct SeriesT {
  fb::Series Type = fb::Series_NONE;
  std::variant<std::monostate, NumericSeriesT, HistSeriesT, TextSeriesT> Value;
  bool operator==(const SeriesT&) const = default;
};

// Kind is filled in even when Data is absent, so a known Kind does not promise that there are
// values.
struct SeriesContainerT {
  fb::Kind Kind = fb::Kind_UNKNOWN;
  std::optional<SeriesT> Data;
  bool operator==(const SeriesContainerT&) const = default;
};

// Meta and Columns are separate lists and unpacking does not compare their lengths. Check the size
// before using an index from one in the other.
struct DF4T {
  std::uint32_t Version = 0;
  std::optional<GlobalMetaDataT> Head;
  std::vector<ColumnMetaDataT> Meta;
  std::vector<SeriesContainerT> Columns;
  bool operator==(const DF4T&) const = default;
};

// Request side: each writes the table with everything below it; no object gives 0.
flatbuffers::Offset<fb::Fetch> FetchPack(Builder& b, const FetchT* t);
flatbuffers::Offset<fb::StreamRequest> StreamRequestPack(Builder& b, const StreamRequestT* t);
flatbuffers::Offset<fb::ReduceRequest> ReduceRequestPack(Builder& b, const ReduceRequestT* t);
// For code that adds fields by hand: start must be the value StartTable returned on this same
// builder, with no other table begun in between. The Pack functions do not need this, as their
// generated builders end the table in Finish.
inline flatbuffers::Offset<fb::Fetch> FetchEnd(Builder& b, flatbuffers::uoffset_t start) {
  return flatbuffers::Offset<fb::Fetch>(b.EndTable(start));
}
inline flatbuffers::Offset<fb::StreamRequest> StreamRequestEnd(Builder& b, flatbuffers::uoffset_t start) {
  return flatbuffers::Offset<fb::StreamRequest>(b.EndTable(start));
}
inline flatbuffers::Offset<fb::ReduceRequest> ReduceRequestEnd(Builder& b, flatbuffers::uoffset_t start) {
  return flatbuffers::Offset<fb::ReduceRequest>(b.EndTable(start));
}

// Answer side: an absent table gives no object.
std::optional<DF4T> UnPack(const fb::DF4* t);
// These overloads read the table in place without verifying it. Bytes that come from outside
// belong in UnPackDF4Buffer, which verifies before it unpacks.
std::optional<GlobalMetaDataT> UnPack(const fb::GlobalMetaData* t);
std::optional<ColumnMetaDataT> UnPack(const fb::ColumnMetaData* t);
std::optional<KVPairT> UnPack(const fb::KVPair* t);
std::optional<SeriesContainerT> UnPack(const fb::SeriesContainer* t);
std::optional<NumericSeriesT> UnPack(const fb::NumericSeries* t);
std::optional<HistSeriesT> UnPack(const fb::HistSeries* t);
std::optional<TextSeriesT> UnPack(const fb::TextSeries* t);
std::optional<TextMultiValueT> UnPack(const fb::TextMultiValue* t);
std::optional<TextEntryT> UnPack(const fb::TextEntry* t);
std::optional<HistogramT> UnPack(const fb::Histogram* t);
std::optional<HistogramBucketT> UnPack(const fb::HistogramBucket* t);
// The member by its tag; NONE and tags above 3 give none.
std::optional<SeriesT> SeriesUnPack(fb::Series tag, const void* table);

// A whole answer: checked to lie inside the bytes, then unpacked.
Result<DF4T> UnPackDF4Buffer(std::string_view bytes);

// A value without a name gives its number, as in "Kind(n)", and not an empty string.
std::string String(fb::Kind kind);
std::string String(fb::Series series);
// The four maps are built at first use and live until the program ends, so the references may be
// kept.
const std::map<fb::Kind, std::string>& EnumNamesKind();
const std::map<std::string, fb::Kind>& EnumValuesKind();
const std::map<fb::Series, std::string>& EnumNamesSeries();
const std::map<std::string, fb::Series>& EnumValuesSeries();

}  // namespace tolvarkit::fetch
