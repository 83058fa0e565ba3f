// The DF4 answer of ZELK queries and fetches: a head, one meta entry per column and the columns of
// untyped values, one per period.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "tolvarkit/error.h"

namespace tolvarkit {

// One cell of a column. As read from JSON: null, a boolean, a number (a double), a text, a list or
// an object (members in key order). Columns built in memory may also hold 32-bit floats, 64-bit
// integers and ready-made bucket maps, which are shared, not copied.
struct DF4Value {
  using List = std::vector<DF4Value>;
  using Object = std::vector<std::pair<std::string, DF4Value>>;
  using Buckets = std::map<std::string, std::int64_t>;
  using BucketsPtr = std::shared_ptr<Buckets>;

  std::variant<std::monostate, bool, double, float, std::int64_t, std::string, List, Object, BucketsPtr> V;

  DF4Value() = default;
  template <class T>
    requires(!std::is_same_v<std::decay_t<T>, DF4Value>)
  DF4Value(T value) : V(std::move(value)) {}
  DF4Value(const char* text) : V(std::string(text)) {}
  DF4Value(int value) : V(static_cast<double>(value)) {}

  bool IsNull() const { return std::holds_alternative<std::monostate>(V); }
  template <class T>
  const T* As() const { return std::get_if<T>(&V); }
  bool operator==(const DF4Value&) const = default;
};

struct DF4Head {
  std::int64_t Count = 0;
  std::int64_t Start = 0;
  std::int64_t Period = 0;
  std::vector<std::string> Error;
  std::vector<std::string> Warning;
  std::string Explain;  // raw JSON, compact, members sorted

  // The compact JSON form: one error or warning as a bare text, several as a list, none left out.
  Result<std::string> MarshalJSON() const;
  Status UnmarshalJSON(std::string_view json);
  bool operator==(const DF4Head&) const = default;
};

struct DF4Meta {
  std::string Kind;
  std::string Label;
  std::vector<std::string> Tags;
  bool operator==(const DF4Meta&) const = default;
};

class DF4Data {
 public:
  DF4Data() = default;
  DF4Data(std::vector<DF4Value> values) : Values(std::move(values)) {}

  std::vector<std::optional<double>> Numeric() const;
  std::vector<std::optional<std::string>> Text() const;
  // Null entries are absent; an object without numeric members gives an empty map.
  std::vector<DF4Value::BucketsPtr> Histogram() const;
  // Empty lists become null, in place.
  void NullEmpty();

  std::vector<DF4Value> Values;
  bool operator==(const DF4Data&) const = default;
};

struct DF4Response {
  std::string Ver;
  DF4Head Head;
  std::vector<DF4Meta> Meta;
  std::vector<DF4Data> Data;
  std::string Query;  // never in the JSON form

  // A new response: new meta and column lists holding the same entries, no query.
  DF4Response Copy() const;
  bool operator==(const DF4Response&) const = default;
};

// The first JSON value of the text as a response ("failed to decode JSON: %w" and the head's
// messages on failure).
Result<DF4Response> DecodeDF4Response(std::string_view json);
// The JSON form ("version" left out when empty), "<", ">" and "&" escaped, no line feed.
Result<std::string> EncodeDF4Response(const DF4Response& response);

// The body with the database's bare words for infinity and NaN, followed by a comma, a closing
// bracket or a line feed and standing outside JSON texts, replaced by the largest finite double.
std::string replaceInf(std::string_view body);

}  // namespace tolvarkit
