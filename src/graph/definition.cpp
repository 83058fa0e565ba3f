/*
 * Turns a graph definition into its stored JSON text and back. Write builds one JSON object member
 * by member and then serialises it; Read parses the text and hands readMembers a table that ties
 * each key to a reader for one field of a local Definition. The two lists of keys must agree, or a
 * value is lost between a save and the next load. Failures travel as plain text, and the first one
 * ends the work.
 */
#include "graph/definition.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "toolkit/parse_number.h"

namespace dravik::graph {
namespace {

void putText(json::Value& out, const char* key, const std::string& v) {
  if (!v.empty()) out[key] = v;
}

// Whole numbers only: a fractional one, or one beyond 64 bits, is refused rather than cut.
ReadResult readInt(const json::Value& v, std::string_view field, std::int64_t& out) {
  // Must come before the is_number_integer test, which is also true for unsigned values in
  // nlohmann::json. 9223372036854775807 is accepted and 9223372036854775808 is refused, where a
  // plain cast would turn it negative.
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return std::unexpected(detail::refusal(v, field, "integer"));
    }
    out = static_cast<std::int64_t>(v.get<std::uint64_t>());
    return {};
  }
  if (v.is_number_integer()) {
    out = v.get<std::int64_t>();
    return {};
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // Accepts 3.0 as 3 and refuses 3.5. The lower bound, -2^63, fits and is included; the upper
    // one, 2^63, is one past the largest value and is excluded, since casting it would be
    // undefined. NaN fails the first comparison.
    if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
      out = static_cast<std::int64_t>(d);
      return {};
    }
  }
  return std::unexpected(detail::refusal(v, field, "integer"));
}

// The reader keeps a reference to out, so out must live until the reading is done. Sets are
// gathered aside and moved in at the end, so a refused value leaves out as it was.
detail::Member stacks(std::string_view key, std::vector<std::vector<std::int64_t>>& out) {
  return {key, [&out](const json::Value& v, std::string_view field) -> ReadResult {
            if (v.is_null()) return {};
            if (!v.is_array()) return std::unexpected(detail::refusal(v, field, "list of lists"));
            std::vector<std::vector<std::int64_t>> sets;
            for (const auto& set : v) {
              std::vector<std::int64_t> positions;
              // A null set becomes an empty one and keeps its place: [[0,2],null,[1]] gives three
              // sets, the second empty. A null position inside a set is refused by readInt.
              if (!set.is_null()) {
                if (!set.is_array()) return std::unexpected(detail::refusal(set, field, "list"));
                for (const auto& p : set) {
                  std::int64_t n = 0;
                  if (auto st = readInt(p, field, n); !st) return st;
                  positions.push_back(n);
                }
              }
              sets.push_back(std::move(positions));
            }
            out = std::move(sets);
            return {};
          }};
}

// Seconds kept as a quoted decimal; a bare number is not read.
detail::Member quotedInt(std::string_view key, std::int64_t& out) {
  return {key, [&out](const json::Value& v, std::string_view field) -> ReadResult {
            if (v.is_null()) return {};
            if (v.is_string()) {
              if (auto n = toolkit::ParseDecimalInt64(v.get<std::string>())) {
                out = *n;
                return {};
              }
              return std::unexpected("invalid quoted integer " + json::Quote(v.get<std::string>(), false) + " for " +
                                     std::string(field));
            }
            return std::unexpected(detail::refusal(v, field, "quoted integer"));
          }};
}

template <class T>
detail::Member list(std::string_view key, std::vector<T>& out) {
  return {key, [&out](const json::Value& v, std::string_view field) -> ReadResult {
            // Null has to return here, leaving out unchanged, because the optional is dereferenced
            // below without a test.
            if (v.is_null()) return {};
            std::optional<std::vector<T>> read;
            if (auto st = detail::optList("", read).read(v, field); !st) return st;
            out = std::move(*read);
            return {};
          }};
}

}  // namespace

json::Value AxisDefinition::ToJSON() const {
  json::Value out = json::Value::object();
  out["min"] = Min;
  out["max"] = Max;
  // A null and a missing value look the same here, so a null "logarithmic" is not written back.
  if (!Logarithmic.is_null()) out["logarithmic"] = Logarithmic;
  return out;
}

ReadResult AxisDefinition::ReadJSON(const json::Value& value) {
  using namespace detail;
  return readMembers(value, "axis", {any("min", Min), any("max", Max), any("logarithmic", Logarithmic)});
}

json::Value EditingKeyDefinition::ToJSON() const {
  json::Value out = json::Value::object();
  out["user"] = User;
  out["key"] = Key;
  return out;
}

ReadResult EditingKeyDefinition::ReadJSON(const json::Value& value) {
  using namespace detail;
  return readMembers(value, "editing_key", {text("user", User), text("key", Key)});
}

std::expected<std::string, std::string> Definition::Write() const {
  json::Value out = json::Value::object();
  out["lines"] = Lines.ToJSON();
  out["yaxis"] = YAxis.ToJSON();
  out["y2axis"] = Y2Axis.ToJSON();
  if (!OverlaySets.empty()) {
    json::Value sets = json::Value::object();
    for (const auto& [key, set] : OverlaySets) sets[key] = set.ToJSON();
    out["overlay_sets"] = std::move(sets);
  }
  // Absent overlays are written as null and an empty map as {}, so the two stay apart in the
  // document; empty overlay sets are left out altogether.
  if (Overlays) {
    json::Value overlays = json::Value::object();
    for (const auto& [key, o] : *Overlays) overlays[key] = o.ToJSON();
    out["overlays"] = std::move(overlays);
  } else {
    out["overlays"] = nullptr;
  }
  if (!AccessKeys.empty()) {
    json::Value keys = json::Value::object();
    for (const auto& [key, k] : AccessKeys) {
      auto v = k.ToJSON();
      // One access key that cannot be written fails the whole document, so no text lacking a key
      // is returned.
      if (!v) return std::unexpected(v.error());
      keys[key] = std::move(*v);
    }
    out["access_keys"] = std::move(keys);
  }
  out["editing_key"] = EditingKey.ToJSON();
  if (Saved) out["saved"] = *Saved;
  out["graphid"] = GraphID;
  // This spelling of the key is the one Read looks for; changing it would lose the value in
  // documents already stored.
  putText(out, "account_timesone", AccountTimezone);
  putText(out, "last_update", LastUpdate);
  putText(out, "description", Description);
  putText(out, "window", Window);
  putText(out, "id", ID);
  putText(out, "title_truncated", TitleTruncated);
  putText(out, "times", Times);
  putText(out, "title", Title);
  putText(out, "line_style", LineStyle);
  if (!Stacks.empty()) out["stacks"] = Stacks;
  if (!Datapoints.empty()) {
    json::Value lines = json::Value::array();
    for (const auto& dp : Datapoints) lines.push_back(dp.ToJSON());
    out["datapoints"] = std::move(lines);
  }
  // Zero counts as not set and is left out. Other values are written as text, 1700000000 as
  // "1700000000", because quotedInt refuses a bare number.
  if (LastUpdateEpoch != 0) out["last_update_epoch"] = std::to_string(LastUpdateEpoch);
  return json::Write(out);
}

std::expected<Definition, std::string> Definition::Read(std::string_view input) {
  auto doc = json::ReadAll(input);
  if (!doc) return std::unexpected(doc.error().message);
  Definition d;
  using namespace detail;
  // The readers fill d in place through references, so d must stay where it is during this call.
  // After a failure it may be partly filled, and it is dropped in favour of the error text.
  auto st = readMembers(
      *doc, "definition",
      {plainRecord("lines", d.Lines), plainRecord("yaxis", d.YAxis), plainRecord("y2axis", d.Y2Axis),
       plainMap("overlay_sets", d.OverlaySets), optMap("overlays", d.Overlays), plainMap("access_keys", d.AccessKeys),
       plainRecord("editing_key", d.EditingKey), optFlag("saved", d.Saved), text("graphid", d.GraphID),
       text("account_timesone", d.AccountTimezone), text("last_update", d.LastUpdate),
       text("description", d.Description), text("window", d.Window), text("id", d.ID),
       text("title_truncated", d.TitleTruncated), text("times", d.Times), text("title", d.Title),
       text("line_style", d.LineStyle), stacks("stacks", d.Stacks), list("datapoints", d.Datapoints),
       quotedInt("last_update_epoch", d.LastUpdateEpoch)});
  if (!st) return std::unexpected(st.error());
  return d;
}

}  // namespace dravik::graph
