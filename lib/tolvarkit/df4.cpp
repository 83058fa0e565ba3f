/*
 * Converts DF4 responses between JSON text, a generic JSON tree and typed structures, and reads
 * typed columns out of the cells. Decoding parses the text, then df4ResponseFromJSON walks the
 * tree, passing the head to df4HeadFromJSON and the cells to df4ValueFromJSON; encoding takes the
 * mirrored path. The first wrong type ends a decode with an error, while null mostly counts as
 * absent. The column readers return one entry per cell, so indexes match across them. replaceInf
 * works on raw text, since bare inf and nan words are not JSON.
 */
#include "tolvarkit/df4.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/json.h"
#include "tolvarkit/codec.h"
#include "tolvarkit/df4_json.h"
#include "toolkit/parse_number.h"

namespace tolvarkit {
namespace {

using Value = nlohmann::ordered_json;

std::string typeName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::string: return "string";
    case Value::value_t::array: return "array";
    case Value::value_t::object: return "object";
    // Signed, unsigned and floating numbers all share this name.
    default: return "number";
  }
}

Error unmarshalType(const Value& v, std::string_view into) {
  return Error(fmt::format("json: cannot unmarshal {} into Go value of type {}", typeName(v), into));
}

// Takes a number either as JSON number or as decimal text, so 60 and "60" both give 60. On failure
// the output keeps its earlier value.
Status readHeadNumber(const std::string& key, const Value& v, std::int64_t& out) {
  if (v.is_string()) {
    const std::string text = v.get<std::string>();
    auto n = dravik::toolkit::ParseDecimalInt64(text);
    if (!n) {
      return Fail(fmt::format("unable to parse {} value from JSON data: strconv.ParseInt: parsing \"{}\": invalid syntax",
                              key, text));
    }
    out = *n;
    return {};
  }
  // is_number_integer is also true for unsigned values, hence the second test. Those go on through
  // double below.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<std::int64_t>();
    return {};
  }
  if (v.is_number()) {
    // A fraction is cut toward zero, 2.9 to 2, and an unsigned 2^63 gives INT64_MIN rather than a
    // wrapped value.
    out = truncateToInt64(v.get<double>());
    return {};
  }
  return Fail(fmt::format("unable to parse {} value from JSON data", key));
}

// Accepts one string or an array of strings, the two shapes textsJSON writes.
Status readHeadTexts(const std::string& key, const Value& v, std::vector<std::string>& out) {
  if (v.is_string()) {
    out = {v.get<std::string>()};
    return {};
  }
  if (v.is_array()) {
    // Collected aside, so a wrong element halfway through leaves the output as it was.
    std::vector<std::string> list;
    for (const auto& e : v) {
      if (!e.is_string()) return Fail(fmt::format("unable to parse {} value from JSON data", key));
      list.push_back(e.get<std::string>());
    }
    // An empty array does not clear texts that are already there.
    if (!list.empty()) out = std::move(list);
    return {};
  }
  return Fail(fmt::format("unable to parse {} value from JSON data", key));
}

Value textsJSON(const std::vector<std::string>& texts) {
  // A single text is written as a bare string, not as an array of one.
  if (texts.size() == 1) return texts.front();
  Value list = Value::array();
  for (const auto& t : texts) list.push_back(t);
  return list;
}

// Tells whether a word ends where a JSON value may end. Only these three characters count, so a
// word before a space or a closing brace is not taken as a number.
bool isStructuralFollower(char c) { return c == ',' || c == ']' || c == '\n'; }

}  // namespace

// Builds a cell recursively. Every JSON number becomes a double, integers included, so the cell
// for 3 holds 3.0 and not an int64.
DF4Value df4ValueFromJSON(const Value& v) {
  switch (v.type()) {
    case Value::value_t::boolean: return DF4Value(v.get<bool>());
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: return DF4Value(v.get<double>());
    case Value::value_t::string: return DF4Value(v.get<std::string>());
    case Value::value_t::array: {
      DF4Value::List list;
      list.reserve(v.size());
      for (const auto& e : v) list.push_back(df4ValueFromJSON(e));
      return DF4Value(std::move(list));
    }
    case Value::value_t::object: {
      // Gathered in a sorted map first, so the object is built from its members in key order.
      std::map<std::string, DF4Value> members;
      for (const auto& [k, e] : v.items()) members[k] = df4ValueFromJSON(e);
      DF4Value::Object object(members.begin(), members.end());
      return DF4Value(std::move(object));
    }
    // Null becomes the empty cell.
    default: return DF4Value();
  }
}

Value df4ValueToJSON(const DF4Value& cell) {
  // Picks the branch by the type the cell holds at run time; lists and objects recurse through
  // this function.
  return std::visit(
      [](const auto& x) -> Value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, float>) {
          // Widening keeps the float's exact value, so 0.1f appears as about 0.10000000149 rather
          // than 0.1.
          return static_cast<double>(x);
        } else if constexpr (std::is_same_v<T, DF4Value::List>) {
          Value list = Value::array();
          for (const auto& e : x) list.push_back(df4ValueToJSON(e));
          return list;
        } else if constexpr (std::is_same_v<T, DF4Value::Object>) {
          // Sorts pointers by key, which avoids copying the cells. The JSON object keeps insertion
          // order, so the output order does not depend on that of the source.
          std::map<std::string, const DF4Value*> sorted;
          for (const auto& [k, e] : x) sorted[k] = &e;
          Value object = Value::object();
          for (const auto& [k, e] : sorted) object[k] = df4ValueToJSON(*e);
          return object;
        } else if constexpr (std::is_same_v<T, DF4Value::BucketsPtr>) {
          // A null histogram pointer is written as null, unlike an empty histogram, which gives an
          // empty object.
          if (!x) return nullptr;
          Value object = Value::object();
          for (const auto& [k, n] : *x) object[k] = n;
          return object;
        } else {
          // The remaining types convert to JSON directly; a type added to the variant lands here
          // unless it gets a branch of its own.
          return x;
        }
      },
      cell.V);
}

// Fills an existing head: members that are absent keep their values, unknown keys are skipped, and
// null changes nothing. Members read before a failure stay set.
Status df4HeadFromJSON(const Value& v, DF4Head& head) {
  if (v.is_null()) return {};
  if (!v.is_object()) {
    return Fail(Error::Wrap("unable to unmarshal df4 head value from JSON data",
                            unmarshalType(v, "map[string]interface {}")));
  }
  for (const auto& [key, member] : v.items()) {
    // Starts as success, which is what unknown keys and "explain" leave it at.
    Status s;
    if (key == "count") {
      s = readHeadNumber(key, member, head.Count);
    } else if (key == "start") {
      s = readHeadNumber(key, member, head.Start);
    } else if (key == "period") {
      s = readHeadNumber(key, member, head.Period);
    } else if (key == "error") {
      s = readHeadTexts(key, member, head.Error);
    } else if (key == "warning") {
      s = readHeadTexts(key, member, head.Warning);
    } else if (key == "explain") {
      // Kept as JSON text rather than as a tree; sorting the members first makes equal values give
      // equal text.
      head.Explain = dravik::json::Write(sortedMembers(member));
    }
    if (!s) return s;
  }
  return {};
}

Result<Value> df4HeadToJSON(const DF4Head& head) {
  Value out = Value::object();
  // These three are written even when 0; the members below are left out when empty.
  out["count"] = head.Count;
  out["start"] = head.Start;
  out["period"] = head.Period;
  if (!head.Error.empty()) out["error"] = textsJSON(head.Error);
  if (!head.Warning.empty()) out["warning"] = textsJSON(head.Warning);
  if (!head.Explain.empty()) {
    // The stored text is parsed again so that it goes in as a JSON value, not as a quoted string.
    // Text that does not parse fails the whole head.
    auto explain = dravik::json::ReadAll(head.Explain);
    if (!explain) return Fail("json: error calling MarshalJSON for type DF4Head: invalid explain value");
    out["explain"] = std::move(*explain);
  }
  return out;
}

Result<std::string> DF4Head::MarshalJSON() const {
  auto v = df4HeadToJSON(*this);
  if (!v) return Fail(v.error());
  return dravik::json::Write(*v);
}

Status DF4Head::UnmarshalJSON(std::string_view json) {
  auto v = dravik::json::ReadAll(json);
  // The namespace is spelled out because inside DF4Head the plain name Error means the member.
  // df4HeadFromJSON wraps a non-object in the same message itself.
  if (!v) return Fail(tolvarkit::Error::Wrap("unable to unmarshal df4 head value from JSON data", tolvarkit::Error(v.error().message)));
  return df4HeadFromJSON(*v, *this);
}

// Reads a response member by member; null for the whole, or for version, meta or data, leaves the
// defaults. Unknown members are ignored.
Result<DF4Response> df4ResponseFromJSON(const Value& v) {
  DF4Response r;
  if (v.is_null()) return r;
  if (!v.is_object()) return Fail(unmarshalType(v, "tolvarkit.DF4Response"));
  if (auto it = v.find("version"); it != v.end() && !it->is_null()) {
    if (!it->is_string()) return Fail(unmarshalType(*it, "string"));
    r.Ver = it->get<std::string>();
  }
  // No null test is needed, as df4HeadFromJSON accepts null.
  if (auto it = v.find("head"); it != v.end()) {
    if (auto s = df4HeadFromJSON(*it, r.Head); !s) return Fail(s.error());
  }
  if (auto it = v.find("meta"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(unmarshalType(*it, "[]tolvarkit.DF4Meta"));
    for (const auto& m : *it) {
      DF4Meta meta;
      // A null entry still adds an empty DF4Meta below, so later entries keep their positions.
      if (!m.is_null()) {
        if (!m.is_object()) return Fail(unmarshalType(m, "tolvarkit.DF4Meta"));
        for (const auto& [key, field] : m.items()) {
          if (field.is_null()) continue;
          if (key == "kind" || key == "label") {
            if (!field.is_string()) return Fail(unmarshalType(field, "string"));
            (key == "kind" ? meta.Kind : meta.Label) = field.get<std::string>();
          } else if (key == "tags") {
            if (!field.is_array()) return Fail(unmarshalType(field, "[]string"));
            for (const auto& t : field) {
              if (!t.is_string() && !t.is_null()) return Fail(unmarshalType(t, "string"));
              // A null tag becomes an empty string, which keeps the number of tags.
              meta.Tags.push_back(t.is_string() ? t.get<std::string>() : std::string());
            }
          }
        }
      }
      r.Meta.push_back(std::move(meta));
    }
  }
  if (auto it = v.find("data"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(unmarshalType(*it, "[]tolvarkit.DF4Data"));
    for (const auto& column : *it) {
      DF4Data data;
      // A null column is added as one without cells, so the columns after it do not shift.
      if (!column.is_null()) {
        if (!column.is_array()) return Fail(unmarshalType(column, "tolvarkit.DF4Data"));
        data.Values.reserve(column.size());
        for (const auto& cell : column) data.Values.push_back(df4ValueFromJSON(cell));
      }
      r.Data.push_back(std::move(data));
    }
  }
  return r;
}

// Writes head, meta and data in every case, the last two as empty arrays if need be; an empty
// version or tag list is left out. It fails only when the head does.
Result<Value> df4ResponseToJSON(const DF4Response& r) {
  Value out = Value::object();
  if (!r.Ver.empty()) out["version"] = r.Ver;
  auto head = df4HeadToJSON(r.Head);
  if (!head) return Fail(head.error());
  out["head"] = std::move(*head);
  Value meta = Value::array();
  for (const auto& m : r.Meta) {
    Value e = Value::object();
    e["kind"] = m.Kind;
    e["label"] = m.Label;
    if (!m.Tags.empty()) e["tags"] = m.Tags;
    meta.push_back(std::move(e));
  }
  out["meta"] = std::move(meta);
  Value data = Value::array();
  for (const auto& column : r.Data) {
    Value c = Value::array();
    for (const auto& cell : column.Values) c.push_back(df4ValueToJSON(cell));
    data.push_back(std::move(c));
  }
  out["data"] = std::move(data);
  return out;
}

Result<DF4Response> DecodeDF4Response(std::string_view json) {
  auto v = decodeJSON(json);
  // Passed on as it is, because decodeJSON already put "failed to decode JSON" in front; only
  // errors about the shape are wrapped below.
  if (!v) return Fail(v.error());
  auto r = df4ResponseFromJSON(*v);
  if (!r) return Fail(Error::Wrap("failed to decode JSON", r.error()));
  return r;
}

Result<std::string> EncodeDF4Response(const DF4Response& response) {
  auto v = df4ResponseToJSON(response);
  if (!v) return Fail(v.error());
  return dravik::json::Write(*v);
}

// Widens doubles, floats and 64-bit integers to double. Any other cell, a bool or numeric text
// included, gives an empty entry. Integers beyond 2^53 may be rounded.
std::vector<std::optional<double>> DF4Data::Numeric() const {
  std::vector<std::optional<double>> out;
  out.reserve(Values.size());
  for (const auto& cell : Values) {
    if (auto d = cell.As<double>()) {
      out.emplace_back(*d);
    } else if (auto f = cell.As<float>()) {
      out.emplace_back(static_cast<double>(*f));
    } else if (auto i = cell.As<std::int64_t>()) {
      out.emplace_back(static_cast<double>(*i));
    } else {
      out.emplace_back();
    }
  }
  return out;
}

std::vector<std::optional<std::string>> DF4Data::Text() const {
  std::vector<std::optional<std::string>> out;
  out.reserve(Values.size());
  for (const auto& cell : Values) {
    if (auto s = cell.As<std::string>()) {
      out.emplace_back(*s);
      continue;
    }
    std::optional<std::string> text;
    // Also reads a list of pairs and takes the second item of the first pair: [[12.5, "up"]] gives
    // "up". Later pairs are not looked at, and any other shape gives an empty entry.
    if (auto list = cell.As<DF4Value::List>(); list && !list->empty()) {
      if (auto pair = list->front().As<DF4Value::List>(); pair && pair->size() >= 2) {
        if (auto second = (*pair)[1].As<std::string>()) text = *second;
      }
    }
    out.push_back(std::move(text));
  }
  return out;
}

// Returns ready buckets or builds them from an object cell. Other cells give a null pointer, which
// sets them apart from a histogram with no buckets.
std::vector<DF4Value::BucketsPtr> DF4Data::Histogram() const {
  std::vector<DF4Value::BucketsPtr> out;
  out.reserve(Values.size());
  for (const auto& cell : Values) {
    if (auto ready = cell.As<DF4Value::BucketsPtr>()) {
      // Hands out the cell's own pointer, so the result shares these buckets with the column.
      out.push_back(*ready);
    } else if (auto object = cell.As<DF4Value::Object>()) {
      auto buckets = std::make_shared<DF4Value::Buckets>();
      for (const auto& [k, v] : *object) {
        // Counts read from JSON arrive as doubles, so 3.0 becomes 3. Members that are not numbers
        // are skipped.
        if (auto d = v.As<double>()) {
          (*buckets)[k] = truncateToInt64(*d);
        } else if (auto f = v.As<float>()) {
          (*buckets)[k] = truncateToInt64(static_cast<double>(*f));
        } else if (auto i = v.As<std::int64_t>()) {
          (*buckets)[k] = *i;
        }
      }
      out.push_back(std::move(buckets));
    } else {
      out.push_back(nullptr);
    }
  }
  return out;
}

// Turns empty list cells into null in place; lists with items and all other cells stay as they
// are.
void DF4Data::NullEmpty() {
  for (auto& cell : Values) {
    if (auto list = cell.As<DF4Value::List>(); list && list->empty()) cell = DF4Value();
  }
}

// The members are assigned one by one, so a member added to DF4Response must be added here too or
// the copy will lack it.
DF4Response DF4Response::Copy() const {
  DF4Response out;
  out.Ver = Ver;
  out.Head = Head;
  out.Meta = Meta;
  out.Data = Data;
  return out;
}

// Copies the text and swaps bare infinity and NaN words for the largest finite double, outside
// strings only. "[1,-inf]" becomes "[1,-1.7976931348623157e+308]", and NaN gets the positive
// number.
std::string replaceInf(std::string_view body) {
  static constexpr std::string_view kMax = "1.7976931348623157e+308";
  // The flag marks the word that needs a minus sign. The plus of "+inf" is dropped, as a JSON
  // number cannot start with one.
  static constexpr std::pair<std::string_view, bool> kWords[] = {
      {"+inf", false}, {"-inf", true}, {"inf", false}, {"NaN", false}, {"nan", false}};
  std::string out;
  out.reserve(body.size());
  bool inString = false;
  for (std::size_t i = 0; i < body.size();) {
    const char c = body[i];
    if (inString) {
      out.push_back(c);
      // A backslash is copied together with the character after it, so an escaped quote does not
      // end the string.
      if (c == '\\' && i + 1 < body.size()) {
        out.push_back(body[i + 1]);
        i += 2;
        continue;
      }
      if (c == '"') inString = false;
      ++i;
      continue;
    }
    if (c == '"') {
      inString = true;
      out.push_back(c);
      ++i;
      continue;
    }
    bool replaced = false;
    for (const auto& [word, negative] : kWords) {
      // The word must be followed by one of the structural characters, so "info" is left alone,
      // and so is a word at the very end of the text.
      if (body.substr(i, word.size()) == word && i + word.size() < body.size() &&
          isStructuralFollower(body[i + word.size()])) {
        if (negative) out.push_back('-');
        out += kMax;
        i += word.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

}  // namespace tolvarkit
