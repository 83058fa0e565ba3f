/*
 * Turns the JSON of a tag search into the structs of tags.h and back, and rewrites tags into the
 * form the database stores. On the way in, the two decode functions parse the body and pass the
 * tree down through items, item and latestList; the first mismatch ends the decode, and its error
 * is wrapped once at the top. On the way out, the ToJSON functions fill ordered objects, so keys
 * appear in the order of assignment. encodeTags stands apart from both paths and runs each half of
 * a tag through writtenPart. Nothing is kept between calls.
 */
#include "tolvarkit/tags.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/json.h"
#include "tolvarkit/base64.h"
#include "tolvarkit/codec.h"
#include "toolkit/rfc3339.h"

namespace tolvarkit {
namespace {

using Value = nlohmann::ordered_json;

// Callers supply the tail of the message, so a number given for uuid reads "json: cannot unmarshal
// number into field uuid of type string".
Error shape(std::string_view what) { return Error("json: cannot unmarshal " + std::string(what)); }

// Null reads as the empty string, so afterwards a null member looks the same as a missing one.
Result<std::string> text(const Value& v, std::string_view field) {
  if (v.is_null()) return std::string();
  if (!v.is_string()) return Fail(shape(fmt::format("{} into field {} of type string", v.type_name(), field)));
  return v.get<std::string>();
}

// nlohmann parses non-negative integers as unsigned and negative ones as signed, hence two
// branches: -5 takes the first, 5 the second. 9223372036854775808 is one above INT64_MAX and
// fails, as does 3.0, which is stored as a float. Null gives 0.
Result<std::int64_t> integer(const Value& v, std::string_view field) {
  if (v.is_null()) return std::int64_t{0};
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= INT64_MAX) return static_cast<std::int64_t>(v.get<std::uint64_t>());
  return Fail(shape(fmt::format("{} into field {} of type int64", v.dump(), field)));
}

Result<std::vector<std::string>> texts(const Value& v, std::string_view field) {
  std::vector<std::string> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return Fail(shape(fmt::format("{} into field {} of type []string", v.type_name(), field)));
  // A null element becomes an empty string instead of being dropped, so positions are kept.
  for (const auto& e : v) {
    auto t = text(e, field);
    if (!t) return Fail(t.error());
    out.push_back(std::move(*t));
  }
  return out;
}

// One latest value: [time, value or null].
template <class T>
Result<T> latestValue(const Value& v, std::string_view kind, bool numeric) {
  const std::string raw = v.dump();
  if (!v.is_array() || v.size() != 2) {
    return Fail(fmt::format("unable to decode latest {} value, invalid length: {}", kind, raw));
  }
  if (!v[0].is_number()) return Fail(fmt::format("unable to decode latest {} value, invalid timestamp: {}", kind, raw));
  T out;
  // Reading the time as a double also admits fractional or exponent forms such as 1.5e9.
  out.Time = truncateToInt64(v[0].get<double>());
  // Null leaves Value unset, which keeps "no value" apart from 0 and from an empty string.
  if (!v[1].is_null()) {
    // This test must agree with the branch below: get<double>() on a string, or get<std::string>()
    // on a number, would throw instead of returning a Fail.
    if (numeric ? !v[1].is_number() : !v[1].is_string()) {
      return Fail(fmt::format("unable to decode latest {} value, invalid value: {}", kind, raw));
    }
    // The choice is made at compile time because a string cannot be assigned to an optional
    // double. Text and histogram values share one struct, so both take the string branch.
    if constexpr (std::is_same_v<T, FindTagsLatestNumeric>) {
      out.Value = v[1].get<double>();
    } else {
      out.Value = v[1].get<std::string>();
    }
  }
  return out;
}

// The key doubles as the kind named in error messages. A missing or null list leaves out as it
// was; after a failure, out may hold the entries before the bad one, so the caller must discard
// it.
template <class T>
Status latestList(const Value& obj, const char* key, bool numeric, std::vector<T>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_array()) return Fail(shape(fmt::format("{} into field latest.{}", it->type_name(), key)));
  for (const auto& e : *it) {
    auto v = latestValue<T>(e, key, numeric);
    if (!v) return Fail(v.error());
    out.push_back(std::move(*v));
  }
  return {};
}

// Walks the members in document order and skips unknown keys, so extra fields do no harm. Members
// that are missing keep the struct's defaults, and null in place of the whole object gives a
// default item.
Result<FindTagsItem> item(const Value& v) {
  FindTagsItem out;
  if (v.is_null()) return out;
  if (!v.is_object()) return Fail(shape(fmt::format("{} into a value of type FindTagsItem", v.type_name())));
  for (const auto& [key, member] : v.items()) {
    if (key == "uuid" || key == "metric_name" || key == "type") {
      auto t = text(member, key);
      if (!t) return Fail(t.error());
      (key == "uuid" ? out.UUID : key == "type" ? out.Type : out.MetricName) = std::move(*t);
    } else if (key == "check_tags") {
      auto t = texts(member, key);
      if (!t) return Fail(t.error());
      out.CheckTags = std::move(*t);
    } else if (key == "account_id") {
      auto n = integer(member, key);
      if (!n) return Fail(n.error());
      out.AccountID = *n;
    } else if (key == "activity") {
      out.Activity.clear();
      if (member.is_null()) continue;
      if (!member.is_array()) return Fail(shape(fmt::format("{} into field activity", member.type_name())));
      for (const auto& range : member) {
        std::vector<std::int64_t> r;
        // A null range is kept as an empty one, so [[1,2],null] gives two ranges.
        if (!range.is_null()) {
          if (!range.is_array()) return Fail(shape(fmt::format("{} into field activity", range.type_name())));
          for (const auto& n : range) {
            auto i = integer(n, key);
            if (!i) return Fail(i.error());
            r.push_back(*i);
          }
        }
        out.Activity.push_back(std::move(r));
      }
    } else if (key == "latest") {
      if (member.is_null()) continue;
      if (!member.is_object()) return Fail(shape(fmt::format("{} into field latest", member.type_name())));
      // Built in a local and moved in only after all three lists succeed. An empty object still
      // sets Latest, whereas null leaves it unset.
      FindTagsLatest latest;
      Status s = latestList(member, "numeric", true, latest.Numeric);
      // Each list is read only if the one before succeeded, so s holds the first error.
      if (s) s = latestList(member, "text", false, latest.Text);
      if (s) s = latestList(member, "histogram", false, latest.Histogram);
      if (!s) return Fail(s.error());
      out.Latest = std::move(latest);
    }
  }
  return out;
}

// One bad element fails the whole list; no partial result is returned.
Result<std::vector<FindTagsItem>> items(const Value& v) {
  std::vector<FindTagsItem> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return Fail(shape(fmt::format("{} into a value of type []FindTagsItem", v.type_name())));
  for (const auto& e : v) {
    auto i = item(e);
    if (!i) return Fail(i.error());
    out.push_back(std::move(*i));
  }
  return out;
}

// Adds two layers, for a body that parsed but has the wrong shape. Errors from decodeJSON get only
// the outer layer from the callers.
Error decodeFailure(const Error& e) { return Error::Wrap("unable to decode Lumbra response", Error::Wrap("failed to decode JSON", e)); }

// Mirrors latestValue: an unset Value is written as null, as in [1700,null], and reads back as
// unset.
Value latestJSON(const FindTagsLatest& l) {
  Value out = Value::object();
  auto pairs = [](const auto& list) {
    Value arr = Value::array();
    for (const auto& e : list) {
      Value v = Value::array();
      v.push_back(e.Time);
      if (e.Value) {
        v.push_back(*e.Value);
      } else {
        v.push_back(nullptr);
      }
      arr.push_back(std::move(v));
    }
    return arr;
  };
  if (!l.Numeric.empty()) out["numeric"] = pairs(l.Numeric);
  if (!l.Text.empty()) out["text"] = pairs(l.Text);
  if (!l.Histogram.empty()) out["histogram"] = pairs(l.Histogram);
  return out;
}

// Plain bytes of a category; a value also allows ":" and "=".
bool plainTagByte(char c, bool value) {
  // Explicit ASCII ranges keep the answer independent of the locale; bytes of multi-byte UTF-8
  // characters match nothing here and so force base64.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  if (std::string_view("`+\"'!@#$%^&/?._-").find(c) != std::string_view::npos) return true;
  return value && (c == ':' || c == '=');
}

// The two-character text b" also passes, its quote serving as both start and end, so writtenPart
// has to guard its length arithmetic.
bool isBase64Form(std::string_view text) {
  return text.size() >= 2 && text.starts_with("b\"") && text.back() == '"';
}

std::string byteList(std::string_view bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ' ';
    // Without the cast, bytes from 0x80 up would print as negative numbers where char is signed.
    out += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  return out + "]";
}

// Encodes the whole part as soon as one byte is not plain: the category "my env" becomes
// b"bXkgZW52". An empty part stays empty, which encodeTags relies on to detect a missing category.
Result<std::string> writtenPart(std::string_view part, bool value) {
  if (isBase64Form(part)) {
    // Drops the two leading characters and the closing quote: b"Zm9v" has 7, so 4 remain. For a
    // length of 2 the subtraction would wrap around, hence the size test.
    const std::string_view inner = part.size() > 3 ? part.substr(2, part.size() - 3) : std::string_view();
    // Decoded only to check validity; on success the original text is returned unchanged.
    auto decoded = DecodeBase64Partial(inner);
    if (decoded.Err) {
      return Fail(fmt::format("invalid base64 tag {}: {} {}", value ? "value" : "category", byteList(decoded.Bytes),
                              decoded.Err->Text()));
    }
    return std::string(part);
  }
  for (char c : part) {
    if (!plainTagByte(c, value)) return "b\"" + EncodeBase64(part) + "\"";
  }
  return std::string(part);
}

}  // namespace

Result<std::vector<FindTagsItem>> decodeFindTagsItems(std::string_view body) {
  auto v = decodeJSON(body);
  if (!v) return Fail(Error::Wrap("unable to decode Lumbra response", v.error()));
  auto out = items(*v);
  if (!out) return Fail(decodeFailure(out.error()));
  return out;
}

// Members are checked in the order items, count, estimate, whatever their order in the body, so
// that order decides which error is reported. Missing or null ones keep empty, 0 and false.
Result<FindTagsResult> decodeFindTagsResult(std::string_view body) {
  auto v = decodeJSON(body);
  if (!v) return Fail(Error::Wrap("unable to decode Lumbra response", v.error()));
  FindTagsResult out;
  if (v->is_null()) return out;
  if (!v->is_object()) return Fail(decodeFailure(shape(fmt::format("{} into a value of type FindTagsResult", v->type_name()))));
  if (auto it = v->find("items"); it != v->end()) {
    auto i = items(*it);
    if (!i) return Fail(decodeFailure(i.error()));
    out.Items = std::move(*i);
  }
  if (auto it = v->find("count"); it != v->end()) {
    auto n = integer(*it, "count");
    if (!n) return Fail(decodeFailure(n.error()));
    out.Count = *n;
  }
  if (auto it = v->find("estimate"); it != v->end() && !it->is_null()) {
    if (!it->is_boolean()) return Fail(decodeFailure(shape(fmt::format("{} into field estimate of type bool", it->type_name()))));
    out.Estimate = it->get<bool>();
  }
  return out;
}

Value FindTagsItemToJSON(const FindTagsItem& i) {
  Value out = Value::object();
  out["uuid"] = i.UUID;
  if (!i.CheckTags.empty()) out["check_tags"] = i.CheckTags;
  out["metric_name"] = i.MetricName;
  out["type"] = i.Type;
  out["account_id"] = i.AccountID;
  if (!i.Activity.empty()) out["activity"] = i.Activity;
  if (i.Latest) out["latest"] = latestJSON(*i.Latest);
  return out;
}

Value FindTagsResultToJSON(const FindTagsResult& r) {
  Value out = Value::object();
  // A search without hits thus gives {"count":0,"estimate":false}.
  if (!r.Items.empty()) {
    Value list = Value::array();
    for (const auto& i : r.Items) list.push_back(FindTagsItemToJSON(i));
    out["items"] = std::move(list);
  }
  out["count"] = r.Count;
  out["estimate"] = r.Estimate;
  return out;
}

// Writes each field even at its default; the Start and End times and their string counterparts go
// out side by side under separate keys.
Value FindTagsOptionsToJSON(const FindTagsOptions& o) {
  Value out = Value::object();
  out["Start"] = dravik::toolkit::FormatRFC3339Nano(o.Start);
  out["End"] = dravik::toolkit::FormatRFC3339Nano(o.End);
  out["activity_start_secs"] = o.StartStr;
  out["activity_end_secs"] = o.EndStr;
  out["activity"] = o.Activity;
  out["latest"] = o.Latest;
  out["count_only"] = o.CountOnly;
  out["limit"] = o.Limit;
  return out;
}

Value ModifyTagsToJSON(const ModifyTags& m) {
  Value out = Value::object();
  if (!m.Add.empty()) out["add"] = m.Add;
  if (!m.Remove.empty()) out["remove"] = m.Remove;
  return out;
}

// Empty tags are skipped, so the result can be shorter than the input and indexes need not match.
// The first bad tag fails the whole call.
Result<std::vector<std::string>> encodeTags(const std::vector<std::string>& tags) {
  std::vector<std::string> out;
  for (const auto& tag : tags) {
    if (tag.empty()) continue;
    // Only the first colon splits: "a:b:c" has category a and value b:c, whose colon is plain.
    // Without a colon, npos makes the category the whole tag.
    const std::size_t colon = tag.find(':');
    const std::string_view category = std::string_view(tag).substr(0, colon);
    auto cat = writtenPart(category, false);
    if (!cat) return Fail(cat.error());
    // Rejects tags such as ":x".
    if (cat->empty()) return Fail("invalid tag passed: " + tag);
    if (colon == std::string::npos) {
      // The colon is added even without a value, so "env" and "env:" both come out as "env:".
      out.push_back(*cat + ":");
      continue;
    }
    auto value = writtenPart(std::string_view(tag).substr(colon + 1), true);
    if (!value) return Fail(value.error());
    out.push_back(*cat + ":" + *value);
  }
  return out;
}

}  // namespace tolvarkit
