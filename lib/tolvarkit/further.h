// The rest of the database's HTTP interface: activity rebuilds, Graphite-style finds and reads,
// metric location, Lua extensions, NNT and numeric values, raw values and raw writes.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tolvarkit/error.h"

namespace tolvarkit {

// The answer of a write.
struct LumbraPutResponse {
  // A count other than 0 does not make decodeLumbraPutResponse fail, so callers have to check it
  // themselves.
  std::uint64_t Errors = 0;
  std::uint64_t Misdirected = 0;
  std::uint64_t Records = 0;
  std::uint64_t Updated = 0;
  bool operator==(const LumbraPutResponse&) const = default;
};
// A null body and missing members give zeros; a negative or fractional count is a failure.
Result<LumbraPutResponse> decodeLumbraPutResponse(std::string_view body);
// "&{<errors> <misdirected> <records> <updated>}".
std::string PutResponseText(const LumbraPutResponse& r);

struct RebuildActivityRequest {
  std::string UUID;
  std::string Metric;
};

struct GraphiteOptions {
  std::int64_t Limit = 0;
};

struct GraphiteMetric {
  bool Leaf = false;
  std::string Name;
  std::map<std::string, std::string> Data;
  bool operator==(const GraphiteMetric&) const = default;
};

struct GraphiteLookup {
  std::int64_t Start = 0;
  std::int64_t End = 0;
  // An empty list is sent as null.
  std::vector<std::string> Names;
};

struct GraphiteDatapoints {
  std::int64_t From = 0;
  std::int64_t To = 0;
  std::int64_t Step = 0;
  // The optional keeps a point without a value apart from a real 0.
  std::map<std::string, std::vector<std::optional<double>>> Series;
};

struct ExtensionParam {
  std::string Type;
  bool Optional = false;
  std::shared_ptr<const nlohmann::ordered_json> Default;  // absent: null
  std::string Description;
  std::vector<std::string> AliasList;
  // Set from the parameter's key unless the entry brings its own "name", so it can differ from the
  // key in LuaExtension::Params.
  std::string Name;
};

// Apart from Name, members keep these defaults when the answer lacks them or gives them another
// type.
struct LuaExtension {
  std::string Documentation;
  std::string Method;
  bool ParseJSONPayload = false;
  std::map<std::string, ExtensionParam> Params;
  std::string Man;
  std::string Name;
  std::string Description;
};

using LuaExtensions = std::map<std::string, LuaExtension>;
// The map is keyed by the member names of the body. Look extensions up by that key, since
// LuaExtension::Name may hold something else.
Result<LuaExtensions> decodeLuaExtensions(std::string_view body);

struct ExtParam {
  std::string Name;
  std::string Value;
};

// The statistics of one write, or of one part of it.
struct NNTPartsData {
  // The order of these members matters: NNTDataToJSON fills the struct by position.
  std::int64_t Count = 0;
  std::int64_t Value = 0;
  std::int64_t Derivative = 0;
  std::int64_t Counter = 0;
  std::int64_t StdDev = 0;
  std::int64_t DerivativeStdDev = 0;
  std::int64_t CounterStdDev = 0;
};

// With Data empty, Period is still sent, next to a null in place of the list.
struct Parts {
  std::int64_t Period = 0;
  std::vector<NNTPartsData> Data;
};

// Repeats the seven statistics of NNTPartsData as flat members, so a statistic added there has to
// be added here and in NNTDataToJSON as well.
struct NNTData {
  std::int64_t Count = 0;
  std::int64_t Value = 0;
  std::int64_t Derivative = 0;
  std::int64_t Counter = 0;
  std::int64_t StdDev = 0;
  std::int64_t DerivativeStdDev = 0;
  std::int64_t CounterStdDev = 0;
  std::string Metric;
  std::string ID;
  std::int64_t Offset = 0;
  // The type is qualified because the member has the same name and hides it inside this struct.
  tolvarkit::Parts Parts;
};

using NumericPartsData = NNTPartsData;
using NumericParts = Parts;
using NumericWrite = NNTData;

// Decoded times are whole seconds, although the type could hold finer ones.
struct NNTValue {
  std::chrono::sys_time<std::chrono::nanoseconds> Time{};
  std::int64_t Value = 0;
  bool operator==(const NNTValue&) const = default;
};

// A statistic that the answer leaves out or gives as null stays 0, so 0 does not prove that a
// value was sent.
struct NNTAllValue {
  std::chrono::sys_time<std::chrono::nanoseconds> Time{};
  std::int64_t Count = 0;
  std::int64_t Value = 0;
  std::int64_t StdDev = 0;
  std::int64_t Derivative = 0;
  std::int64_t DerivativeStdDev = 0;
  std::int64_t Counter = 0;
  std::int64_t CounterStdDev = 0;
  std::int64_t Derivative2 = 0;
  std::int64_t Derivative2StdDev = 0;
  std::int64_t Counter2 = 0;
  std::int64_t Counter2StdDev = 0;
  bool operator==(const NNTAllValue&) const = default;
};

using NumericValue = NNTValue;
using NumericAllValue = NNTAllValue;

// The answer gives milliseconds, but decoding keeps whole seconds. Several values from within one
// second therefore share the same Time, and it is no unique key.
struct RawNumericValue {
  std::chrono::sys_time<std::chrono::nanoseconds> Time{};
  double Value = 0;
  bool operator==(const RawNumericValue&) const = default;
};

// The JSON forms of the written records.
nlohmann::ordered_json NNTDataToJSON(const NNTData& data);
nlohmann::ordered_json GraphiteLookupToJSON(const GraphiteLookup& lookup);
nlohmann::ordered_json RebuildActivityRequestToJSON(const RebuildActivityRequest& request);

// Value answers; family is "nnt" or "numeric".
Result<std::vector<NNTValue>> decodeNNTValues(std::string_view body, std::string_view family);
// Accepts short tuples and fractional times, which decodeNNTValues refuses.
Result<std::vector<NNTAllValue>> decodeNNTAllValues(std::string_view body, std::string_view family);
// Takes no family, as its error messages have a fixed wording.
Result<std::vector<RawNumericValue>> decodeRawNumericValues(std::string_view body);

}  // namespace tolvarkit
