// The NNT block-store merge message in FlatBuffers form: object forms and their packing.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <flatbuffers/flatbuffers.h>

#include "tolvarkit/nntbs/nntbs_generated.h"

namespace tolvarkit::nntbs {

using BlockType = fb::BlockType;
using NumericValue = fb::NumericValue;
using Builder = flatbuffers::FlatBufferBuilder;

// The numeric records differ only in the type of V. Keeping them as separate types lets the
// variant in NumericValueT tell them apart, and each one packs into its own table.
struct IntValueT {
  std::int32_t V = 0;
};
struct UintValueT {
  std::uint32_t V = 0;
};
struct LongValueT {
  std::int64_t V = 0;
};
struct UlongValueT {
  std::uint64_t V = 0;
};
struct DoubleValueT {
  double V = 0;
};
struct AbsentValueT {
  bool V = false;
};
struct NullValueT {
  bool V = false;
  // Written as a plain number beside the flag; packing does not check it.
  std::int32_t OrigType = 0;
};

// The tag names the member; a member of another table than the tag's is packed as the tag's
// table with its defaults.
struct NumericValueT {
  // Set this together with Value. If it stays NONE while Value holds an IntValueT of 5, packing
  // writes no member and the 5 is lost.
  fb::NumericValue Type = fb::NumericValue_NONE;
  std::variant<std::monostate, IntValueT, UintValueT, LongValueT, UlongValueT, DoubleValueT, AbsentValueT, NullValueT>
      Value;
};

struct NNTDatumT {
  bool Zero = false;
  std::uint32_t Count = 0;
  float Stddev = 0;
  // Unset leaves out both the union's tag and its member, which differs from a set value of zero.
  std::optional<NumericValueT> Value;
  float Derivative = 0;
  float DerivativeStddev = 0;
  float Counter = 0;
  float CounterStddev = 0;
};

struct NNTBlockT {
  fb::BlockType Type = fb::BlockType_All;
  std::uint32_t Crc = 0;
  // Packing copies this as it stands and does not compute it from Data, so whoever fills the block
  // must set it.
  std::uint32_t Version = 0;
  std::uint64_t BlockFloor = 0;
  std::uint64_t CreationUs = 0;
  // Unset means that the field is left out of the table.
  std::optional<std::vector<NNTDatumT>> Data;
};

struct NNTT {
  std::uint64_t Epoch = 0;
  std::uint64_t Apocalypse = 0;
  std::uint32_t Period = 0;
  std::optional<std::vector<NNTBlockT>> Blocks;
};

struct MetricLocatorT {
  // Raw bytes, copied in order without a length check.
  std::optional<std::vector<std::uint8_t>> CheckUuid;
  // Unlike its two optional neighbours, this is written even when empty.
  std::string MetricName;
  std::optional<std::vector<std::string>> StreamTags;
};

struct MetricInfoT {
  std::optional<MetricLocatorT> MetricLocator;
  std::int32_t AccountId = 0;
  std::string CheckName;
  std::int32_t CheckCategory = 0;
};

struct NNTMergeOpT {
  std::optional<MetricInfoT> Metric;
  std::optional<std::vector<NNTT>> Nnt;
};

// The root of the message. It owns everything below it by value, and the builder copies what it
// packs, so the tree may be destroyed once packing returns.
struct NNTMergeT {
  std::optional<std::vector<NNTMergeOpT>> Ops;
};

// Each writes the table with everything below it and gives its offset; no object gives 0.
flatbuffers::Offset<fb::NNTMerge> NNTMergePack(Builder& b, const NNTMergeT* t);
// An offset has meaning only within the builder that produced it. None of these functions may be
// called while a table is open in that builder, since each starts a table itself when given an
// object.
flatbuffers::Offset<fb::NNTMergeOp> NNTMergeOpPack(Builder& b, const NNTMergeOpT* t);
flatbuffers::Offset<fb::NNT> NNTPack(Builder& b, const NNTT* t);
flatbuffers::Offset<fb::NNTBlock> NNTBlockPack(Builder& b, const NNTBlockT* t);
flatbuffers::Offset<fb::NNTDatum> NNTDatumPack(Builder& b, const NNTDatumT* t);
flatbuffers::Offset<fb::MetricInfo> MetricInfoPack(Builder& b, const MetricInfoT* t);
flatbuffers::Offset<fb::MetricLocator> MetricLocatorPack(Builder& b, const MetricLocatorT* t);
flatbuffers::Offset<fb::IntValue> IntValuePack(Builder& b, const IntValueT* t);
flatbuffers::Offset<fb::UintValue> UintValuePack(Builder& b, const UintValueT* t);
flatbuffers::Offset<fb::LongValue> LongValuePack(Builder& b, const LongValueT* t);
flatbuffers::Offset<fb::UlongValue> UlongValuePack(Builder& b, const UlongValueT* t);
flatbuffers::Offset<fb::DoubleValue> DoubleValuePack(Builder& b, const DoubleValueT* t);
flatbuffers::Offset<fb::AbsentValue> AbsentValuePack(Builder& b, const AbsentValueT* t);
flatbuffers::Offset<fb::NullValue> NullValuePack(Builder& b, const NullValueT* t);
// The member table that the tag names; NONE, a tag above 7 or no object give 0.
flatbuffers::Offset<void> NumericValuePack(Builder& b, const NumericValueT* t);

// Closes a table that was opened by hand: start must be the value that StartTable returned on the
// same builder, and the fields are added between the two calls. The template only gives the raw
// offset its table type.
template <class Table>
flatbuffers::Offset<Table> End(Builder& b, flatbuffers::uoffset_t start) {
  return flatbuffers::Offset<Table>(b.EndTable(start));
}
inline flatbuffers::Offset<fb::NNTMerge> NNTMergeEnd(Builder& b, flatbuffers::uoffset_t start) {
  return End<fb::NNTMerge>(b, start);
}
inline flatbuffers::Offset<fb::NNTDatum> NNTDatumEnd(Builder& b, flatbuffers::uoffset_t start) {
  return End<fb::NNTDatum>(b, start);
}

std::string String(fb::BlockType type);
std::string String(fb::NumericValue tag);
// The maps are built on first use and live until the program ends, so callers may keep the
// references.
const std::map<fb::BlockType, std::string>& EnumNamesBlockType();
const std::map<std::string, fb::BlockType>& EnumValuesBlockType();
const std::map<fb::NumericValue, std::string>& EnumNamesNumericValue();

inline constexpr const char* kMergeMediaType = "application/tolvar-nntbs";
// A FlatBuffers file identifier has exactly four characters. NNTMergePack does not write it; it
// enters the buffer only when passed to the builder's Finish.
inline constexpr const char* kMergeIdentifier = "QVNN";

}  // namespace tolvarkit::nntbs
