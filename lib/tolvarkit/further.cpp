/*
 * Translates between the JSON of the HTTP interface and the structs of further.h. The encoders use
 * ordered JSON, so the order of the assignments is the order of the members in the output. The
 * decoders parse the whole body, check its outer shape and then fill one struct per element,
 * giving up the entire answer at the first error. They differ in strictness: counters and integer
 * values must be exact, while the Lua extension decoder passes over members of the wrong type.
 * Members that are absent keep the struct's defaults.
 */
#include "tolvarkit/further.h"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/json.h"
#include "tolvarkit/codec.h"
#include "toolkit/checked_time.h"

namespace tolvarkit {
namespace {

using JSON = nlohmann::ordered_json;
using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

// The library counts unsigned numbers as integers too, so the first test has to exclude them.
// Parsed -5 takes the first branch and 5 the second. An unsigned value above INT64_MAX gives none
// instead of wrapping negative, and so does any floating number, even 5.0.
std::optional<std::int64_t> exactInteger(const JSON& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= INT64_MAX) return static_cast<std::int64_t>(v.get<std::uint64_t>());
  return std::nullopt;
}

// A negative number gives none: -1 would otherwise turn into 18446744073709551615. The second
// branch serves non-negative values that are stored as signed.
std::optional<std::uint64_t> exactUnsigned(const JSON& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// Shared by a whole write and each of its parts, so both show the same seven members in the same
// order.
JSON statistics(const NNTPartsData& p) {
  JSON o = JSON::object();
  o["count"] = p.Count;
  o["value"] = p.Value;
  o["derivative"] = p.Derivative;
  o["counter"] = p.Counter;
  o["stddev"] = p.StdDev;
  o["derivative_stddev"] = p.DerivativeStdDev;
  o["counter_stddev"] = p.CounterStdDev;
  return o;
}

Error deserializeFailure(std::string_view family, std::string_view detail) {
  return Error(fmt::format("failed to deserialize {} average response: {}", family, detail));
}

}  // namespace

Result<LumbraPutResponse> decodeLumbraPutResponse(std::string_view body) {
  auto v = decodeJSON(body);
  if (!v) return Fail(v.error());
  LumbraPutResponse r;
  // A body of null counts as an answer with nothing in it and gives four zeros.
  if (v->is_null()) return r;
  if (!v->is_object()) {
    return Fail(fmt::format("failed to decode JSON: json: cannot unmarshal {} into a value of type LumbraPutResponse", v->type_name()));
  }
  // Ties each JSON key to the member it fills. The pointers lead into r, so r must stay in place
  // until the loop is done.
  const std::pair<const char*, std::uint64_t*> fields[] = {
      {"errors", &r.Errors}, {"misdirected", &r.Misdirected}, {"records", &r.Records}, {"updated", &r.Updated}};
  for (const auto& [key, target] : fields) {
    auto it = v->find(key);
    // An absent or null member keeps its 0, and keys outside the table are ignored. Only a present
    // value that is no exact unsigned integer fails the answer.
    if (it == v->end() || it->is_null()) continue;
    auto n = exactUnsigned(*it);
    if (!n) return Fail(fmt::format("failed to decode JSON: json: cannot unmarshal {} into field {} of type uint64", it->dump(), key));
    *target = *n;
  }
  return r;
}

std::string PutResponseText(const LumbraPutResponse& r) {
  // Doubled braces print as one brace, so the counts 1, 0, 25 and 3 give "&{1 0 25 3}".
  return fmt::format("&{{{} {} {} {}}}", r.Errors, r.Misdirected, r.Records, r.Updated);
}

JSON NNTDataToJSON(const NNTData& d) {
  // Filled by position, so the values must follow the member order of NNTPartsData. All seven are
  // of one type, and the compiler would not notice a swap.
  JSON o = statistics({d.Count, d.Value, d.Derivative, d.Counter, d.StdDev, d.DerivativeStdDev, d.CounterStdDev});
  o["metric"] = d.Metric;
  o["id"] = d.ID;
  o["offset"] = d.Offset;
  // The parts are a pair of the period and the list of statistics. Period 60 without data gives
  // [60,null]; with two parts it gives [60,[{...},{...}]], the list being nested as a single
  // element.
  JSON parts = JSON::array({d.Parts.Period});
  if (d.Parts.Data.empty()) {
    parts.push_back(nullptr);
  } else {
    JSON list = JSON::array();
    for (const auto& p : d.Parts.Data) list.push_back(statistics(p));
    parts.push_back(std::move(list));
  }
  o["parts"] = std::move(parts);
  return o;
}

JSON GraphiteLookupToJSON(const GraphiteLookup& l) {
  JSON o = JSON::object();
  o["start"] = l.Start;
  o["end"] = l.End;
  // No names are written as null, not as an empty array.
  o["names"] = l.Names.empty() ? JSON(nullptr) : JSON(l.Names);
  return o;
}

JSON RebuildActivityRequestToJSON(const RebuildActivityRequest& r) {
  JSON o = JSON::object();
  o["check_uuid"] = r.UUID;
  o["metric_name"] = r.Metric;
  return o;
}

Result<LuaExtensions> decodeLuaExtensions(std::string_view body) {
  auto v = decodeJSON(body);
  if (!v) return Fail(v.error());
  // A null body is refused here, whereas decodeLumbraPutResponse accepts it.
  if (!v->is_object()) {
    return Fail(fmt::format("failed to decode JSON: json: cannot unmarshal {} into a value of type LuaExtensions", v->type_name()));
  }
  LuaExtensions out;
  for (const auto& [key, value] : v->items()) {
    LuaExtension ext;
    // The key serves as the name until a "name" string replaces it. An entry whose value is no
    // object still appears in the result, with only this name set.
    ext.Name = key;
    if (value.is_object()) {
      const std::pair<const char*, std::string*> texts[] = {{"name", &ext.Name},
                                                            {"method", &ext.Method},
                                                            {"man", &ext.Man},
                                                            {"description", &ext.Description},
                                                            {"documentation", &ext.Documentation}};
      for (const auto& [member, target] : texts) {
        // A member of another type is passed over and the target keeps what it had, so one odd
        // member does not cost the whole answer.
        if (auto it = value.find(member); it != value.end() && it->is_string()) *target = it->get<std::string>();
      }
      if (auto it = value.find("PARSE_JSON_PAYLOAD"); it != value.end() && it->is_boolean()) {
        ext.ParseJSONPayload = it->get<bool>();
      }
      if (auto it = value.find("params"); it != value.end() && it->is_object()) {
        for (const auto& [pname, p] : it->items()) {
          if (!p.is_object()) continue;
          ExtensionParam param;
          param.Name = pname;
          if (auto f = p.find("name"); f != p.end() && f->is_string()) param.Name = f->get<std::string>();
          if (auto f = p.find("type"); f != p.end() && f->is_string()) param.Type = f->get<std::string>();
          if (auto f = p.find("description"); f != p.end() && f->is_string()) param.Description = f->get<std::string>();
          if (auto f = p.find("optional"); f != p.end() && f->is_boolean()) param.Optional = f->get<bool>();
          // Keeps any JSON value, whatever its type. An explicit null gives a pointer to a JSON
          // null, while an absent member leaves the pointer itself empty.
          if (auto f = p.find("default"); f != p.end()) param.Default = std::make_shared<const JSON>(*f);
          if (auto f = p.find("alias_list"); f != p.end() && f->is_array()) {
            // An alias that is no string keeps its place as an empty string.
            for (const auto& a : *f) param.AliasList.push_back(a.is_string() ? a.get<std::string>() : std::string());
          }
          // Filed under the key from the body, even when the parameter's own "name" differs.
          ext.Params[pname] = std::move(param);
        }
      }
    }
    out[key] = std::move(ext);
  }
  return out;
}

// The strict decoder of the value answers: each element must be exactly [seconds, value] with two
// integers. [1700000000,5] is accepted, while [1700000000,2.5] and [1700000000] fail the whole
// answer.
Result<std::vector<NNTValue>> decodeNNTValues(std::string_view body, std::string_view family) {
  auto v = dravik::json::Read(body);
  if (!v) return Fail(deserializeFailure(family, v.error().message));
  std::vector<NNTValue> out;
  if (v->is_null()) return out;
  if (!v->is_array()) return Fail(deserializeFailure(family, "json: cannot unmarshal into a list of tuples"));
  for (const auto& tuple : *v) {
    if (!tuple.is_array() || tuple.size() != 2) {
      return Fail(deserializeFailure(family, "json: a tuple is no array of two integers: " + tuple.dump()));
    }
    auto t = exactInteger(tuple[0]);
    auto value = exactInteger(tuple[1]);
    if (!t || !value) return Fail(deserializeFailure(family, "json: cannot unmarshal " + tuple.dump() + " into integers"));
    // Nanoseconds in 64 bits reach only about 9223372036 seconds from the epoch, so a time can be
    // a valid integer and still not fit.
    auto time = dravik::toolkit::UnixTime(*t);
    if (!time) return Fail(deserializeFailure(family, "json: time out of range: " + tuple.dump()));
    out.push_back({*time, *value});
  }
  return out;
}

// Looser about shape than decodeNNTValues: a short tuple, or an element of another type, leaves
// defaults in place. An empty tuple thus gives the epoch with all statistics 0.
Result<std::vector<NNTAllValue>> decodeNNTAllValues(std::string_view body, std::string_view family) {
  auto v = dravik::json::Read(body);
  if (!v) return Fail(deserializeFailure(family, v.error().message));
  std::vector<NNTAllValue> out;
  if (v->is_null()) return out;
  if (!v->is_array()) return Fail(deserializeFailure(family, "json: cannot unmarshal into a list of tuples"));
  for (const auto& tuple : *v) {
    if (!tuple.is_array()) return Fail(deserializeFailure(family, "json: a tuple is no array: " + tuple.dump()));
    NNTAllValue value;
    if (!tuple.empty() && tuple[0].is_number()) {
      // A fractional time is cut toward zero before the conversion: 1700000000.9 becomes
      // 1700000000.
      auto time = dravik::toolkit::ToNanoseconds(std::chrono::duration<double>(std::trunc(tuple[0].get<double>())));
      if (!time) return Fail(deserializeFailure(family, "json: time out of range: " + tuple.dump()));
      value.Time = TimePoint(*time);
    }
    if (tuple.size() > 1 && tuple[1].is_object()) {
      // The pointers lead into the local value, so every field must be set before push_back copies
      // it into the list.
      const std::pair<const char*, std::int64_t*> fields[] = {
          {"count", &value.Count},       {"value", &value.Value},
          {"stddev", &value.StdDev},     {"derivative", &value.Derivative},
          {"derivative_stddev", &value.DerivativeStdDev}, {"counter", &value.Counter},
          {"counter_stddev", &value.CounterStdDev},       {"derivative2", &value.Derivative2},
          {"derivative2_stddev", &value.Derivative2StdDev}, {"counter2", &value.Counter2},
          {"counter2_stddev", &value.Counter2StdDev}};
      for (const auto& [key, target] : fields) {
        auto it = tuple[1].find(key);
        if (it == tuple[1].end() || it->is_null()) continue;
        auto n = exactInteger(*it);
        // Fractions are allowed in the time but not in the statistics: 2.5 for "value" fails the
        // answer.
        if (!n) {
          return Fail(deserializeFailure(
              family, fmt::format("failed to unmarshal value from tuple: json: cannot unmarshal {} into field {} of type int64",
                                  it->dump(), key)));
        }
        *target = *n;
      }
    }
    out.push_back(value);
  }
  return out;
}

Result<std::vector<RawNumericValue>> decodeRawNumericValues(std::string_view body) {
  auto v = dravik::json::Read(body);
  if (!v) return Fail("failed to deserialize raw numeric response " + v.error().message);
  std::vector<RawNumericValue> out;
  if (v->is_null()) return out;
  if (!v->is_array()) return Fail(std::string("failed to deserialize raw numeric response json: cannot unmarshal into a list of tuples"));
  for (const auto& tuple : *v) {
    if (!tuple.is_array()) return Fail("failed to deserialize raw numeric response json: a tuple is no array: " + tuple.dump());
    RawNumericValue value;
    if (!tuple.empty() && tuple[0].is_number()) {
      // Milliseconds, of which the whole seconds (toward zero) are kept.
      const double ms = std::trunc(tuple[0].get<double>());
      // The division comes first and the cut second: 1700000000999 ms gives 1700000000.999 and
      // then 1700000000 s. For times before the epoch, -1500 ms gives -1 s.
      auto time = dravik::toolkit::ToNanoseconds(std::chrono::duration<double>(std::trunc(ms / 1000)));
      if (!time) return Fail("failed to deserialize raw numeric response json: time out of range: " + tuple.dump());
      value.Time = TimePoint(*time);
    }
    // A second element that is no number, such as null, leaves the value 0. The tuple is still
    // added, so the result has as many entries as the answer.
    if (tuple.size() > 1 && tuple[1].is_number()) value.Value = tuple[1].get<double>();
    out.push_back(value);
  }
  return out;
}

}  // namespace tolvarkit
