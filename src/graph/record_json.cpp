// The graph record's JSON: members in the record's order, absent lists and texts as null unless
// the member is left out when empty.
#include <nlohmann/json.hpp>

#include "graph/graph.h"
#include "toolkit/sensitive_name.h"

namespace dravik::graph {
namespace {

// Absent becomes null, so the member still appears in the output; use putText or putFlag where it
// should be left out instead.
json::Value optional(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(); }
json::Value optional(const std::optional<std::uint64_t>& v) { return v ? json::Value(*v) : json::Value(); }

void putText(json::Value& out, const char* key, const std::string& v) {
  if (!v.empty()) out[key] = v;
}

// Only an absent flag is left out; one set to false is written as false.
void putFlag(json::Value& out, const char* key, const std::optional<bool>& v) {
  if (v) out[key] = *v;
}

// Absent and empty stay distinct: no list gives null, an empty list gives []. Reading keeps the
// difference, since optList clears the field on null and stores an empty list for []. The item's
// ToJSON must return a plain value, so access keys, whose ToJSON can fail, are not written through
// here.
template <class T>
json::Value listOf(const std::optional<std::vector<T>>& list) {
  if (!list) return json::Value();
  json::Value out = json::Value::array();
  for (const auto& item : *list) out.push_back(item.ToJSON());
  return out;
}

// A number kept as its literal text: a JSON number, or a text that holds one.
detail::Member numberText(std::string_view key, std::optional<std::string>& out) {
  // The closure refers to the field itself, so the record has to outlive the read.
  return {key, [&out](const json::Value& v, std::string_view field) -> ReadResult {
            if (v.is_null()) {
              out.reset();
              return {};
            }
            if (v.is_number()) {
              out = json::Write(v);
              return {};
            }
            if (v.is_string()) {
              // The text must parse as JSON and be a number: "300" is kept in its own spelling,
              // while "abc" and "true" are refused. The empty test comes before front and back,
              // which may not be called on an empty text, and a space at either end is refused
              // even if the parser would skip it.
              auto n = json::ReadAll(v.get<std::string>());
              if (n && n->is_number() && !v.get<std::string>().empty() && v.get<std::string>().front() != ' ' &&
                  v.get<std::string>().back() != ' ') {
                out = v.get<std::string>();
                return {};
              }
              return std::unexpected("invalid number literal " + json::Quote(v.get<std::string>(), false) +
                                     " for " + std::string(field));
            }
            return std::unexpected(detail::refusal(v, field, "number"));
          }};
}

// The way back from numberText: the literal "300" becomes the JSON number 300. The literal may
// also have been set in code rather than read, so it is parsed again here, and whitespace anywhere
// in it is refused.
std::expected<json::Value, std::string> numberValue(const std::string& literal) {
  auto n = json::ReadAll(literal);
  if (!n || !n->is_number() || literal.find_first_of(" \t\r\n") != std::string::npos) {
    return std::unexpected("invalid number literal " + json::Quote(literal, false));
  }
  return *n;
}

}  // namespace

std::string graphIDOf(std::string_view cid) {
  std::string id(cid);
  // Cuts out the first occurrence of the prefix; an id without it comes back unchanged.
  if (auto at = id.find(kGraphPrefix); at != std::string::npos) id.erase(at, kGraphPrefix.size());
  return id;
}

// Every member here is optional, so a definition with nothing set is written as {}.
json::Value LineDefinition::ToJSON() const {
  json::Value out = json::Value::object();
  if (!Fill.is_null()) out["fill"] = Fill;
  if (!Radius.is_null()) out["radius"] = Radius;
  if (!LineWidth.is_null()) out["LineWidth"] = LineWidth;
  putFlag(out, "steps", Steps);
  putFlag(out, "show", Show);
  putFlag(out, "skip_gaps", SkipGaps);
  return out;
}

ReadResult LineDefinition::ReadJSON(const json::Value& value) {
  using namespace detail;
  // "LineWidth" is spelled as in ToJSON, unlike its lower-case neighbours. Reading falls back to a
  // match without regard to case, so "linewidth" reaches the same field.
  return readMembers(value, "lines",
                     {any("fill", Fill), any("radius", Radius), any("LineWidth", LineWidth), optFlag("steps", Steps),
                      optFlag("show", Show), optFlag("skip_gaps", SkipGaps)});
}

// Members follow three patterns: some are always written with whatever they hold, some become null
// when absent, and some are left out. With nothing set, "search" shows as null while "target" does
// not appear, so choose the helper with care when adding a member.
json::Value Datapoint::ToJSON() const {
  json::Value out = json::Value::object();
  out["check_id"] = CheckID;
  out["alpha"] = Alpha;
  if (!MetricClusterID.is_null()) out["metric_cluster_id"] = MetricClusterID;
  out["derive"] = Derive;
  out["search"] = optional(Search);
  out["metric_name"] = optional(MetricName);
  out["zelk"] = optional(ZELK);
  out["legend_formula"] = optional(LegendFormula);
  out["color"] = optional(Color);
  out["data_formula"] = optional(DataFormula);
  // Absent lines are left out, whereas an absent stack is written as null.
  if (Lines) out["lines"] = Lines->ToJSON();
  out["stack"] = optional(Stack);
  putText(out, "target", Target);
  putText(out, "id", ID);
  putText(out, "dp_id", DPID);
  putText(out, "math1", Math1);
  putText(out, "math2", Math2);
  out["axis"] = Axis;
  putText(out, "metric_display_name", MetricDisplayName);
  putText(out, "aggregate_function", AggregateFunc);
  out["metric_type"] = MetricType;
  putText(out, "module", Module);
  putText(out, "mouse_title", MouseTitle);
  out["name"] = Name;
  putText(out, "numeric_type", NumericType);
  putText(out, "agent", Agent);
  out["hidden"] = Hidden;
  // Written only when true, while hidden is written either way.
  if (Active) out["active"] = true;
  return out;
}

ReadResult Datapoint::ReadJSON(const json::Value& value) {
  using namespace detail;
  // The nested lines record is read into a copy of the current one and stored only on success, so
  // a failure inside it leaves the earlier lines as they were; null clears them.
  return readMembers(
      value, "datapoint",
      {any("check_id", CheckID), any("alpha", Alpha), any("metric_cluster_id", MetricClusterID),
       any("derive", Derive), optText("search", Search), optText("metric_name", MetricName), optText("zelk", ZELK),
       optText("legend_formula", LegendFormula), optText("color", Color), optText("data_formula", DataFormula),
       record("lines", Lines), optUint("stack", Stack), text("target", Target), text("id", ID), text("dp_id", DPID),
       text("math1", Math1), text("math2", Math2), text("axis", Axis), text("metric_display_name", MetricDisplayName),
       text("aggregate_function", AggregateFunc), text("metric_type", MetricType), text("module", Module),
       text("mouse_title", MouseTitle), text("name", Name), text("numeric_type", NumericType), text("agent", Agent),
       flag("hidden", Hidden), flag("active", Active)});
}

// Color, name and axis are plain texts here and are written even when empty; the formulas and
// stack become null when absent.
json::Value Composite::ToJSON() const {
  json::Value out = json::Value::object();
  out["stack"] = optional(Stack);
  out["data_formula"] = optional(DataFormula);
  out["legend_formula"] = optional(LegendFormula);
  out["color"] = Color;
  out["name"] = Name;
  out["axis"] = Axis;
  out["hidden"] = Hidden;
  return out;
}

ReadResult Composite::ReadJSON(const json::Value& value) {
  using namespace detail;
  return readMembers(value, "composite",
                     {optUint("stack", Stack), optText("data_formula", DataFormula),
                      optText("legend_formula", LegendFormula), text("color", Color), text("name", Name),
                      text("axis", Axis), flag("hidden", Hidden)});
}

// Color and name are written even when empty, while absent formulas become null.
json::Value Guide::ToJSON() const {
  json::Value out = json::Value::object();
  out["data_formula"] = optional(DataFormula);
  out["legend_formula"] = optional(LegendFormula);
  out["color"] = Color;
  out["name"] = Name;
  out["hidden"] = Hidden;
  return out;
}

ReadResult Guide::ReadJSON(const json::Value& value) {
  using namespace detail;
  return readMembers(value, "guide",
                     {optText("data_formula", DataFormula), optText("legend_formula", LegendFormula),
                      text("color", Color), text("name", Name), flag("hidden", Hidden)});
}

json::Value MetricCluster::ToJSON() const {
  json::Value out = json::Value::object();
  if (!MetricCluster.is_null()) out["metric_cluster"] = MetricCluster;
  if (!Derive.is_null()) out["derive"] = Derive;
  out["legend_formula"] = optional(LegendFormula);
  // An absent color is left out, not written as null like the formulas. As null is read as absent,
  // a record read with "color": null is written back without the member.
  if (Color) out["color"] = *Color;
  out["data_formula"] = optional(DataFormula);
  out["stack"] = optional(Stack);
  putText(out, "aggregate_function", AggregateFunc);
  putText(out, "axis", Axis);
  putText(out, "name", Name);
  out["hidden"] = Hidden;
  return out;
}

ReadResult MetricCluster::ReadJSON(const json::Value& value) {
  using namespace detail;
  return readMembers(value, "metric_cluster",
                     {any("metric_cluster", MetricCluster), any("derive", Derive),
                      optText("legend_formula", LegendFormula), optText("color", Color),
                      optText("data_formula", DataFormula), optUint("stack", Stack),
                      text("aggregate_function", AggregateFunc), text("axis", Axis), text("name", Name),
                      flag("hidden", Hidden)});
}

// Fails when Height or Width holds a text that is no number, and then returns the error alone with
// no partial object. These are the only two failures, which Graph::ToJSON relies on.
std::expected<json::Value, std::string> AccessKey::ToJSON() const {
  json::Value out = json::Value::object();
  if (Height) {
    auto n = numberValue(*Height);
    if (!n) return std::unexpected(n.error());
    out["height"] = *n;
  }
  if (!LockRangeEnd.is_null()) out["lock_range_end"] = LockRangeEnd;
  if (!LockRangeStart.is_null()) out["lock_range_start"] = LockRangeStart;
  if (Width) {
    auto n = numberValue(*Width);
    if (!n) return std::unexpected(n.error());
    out["width"] = *n;
  }
  putText(out, "lock_zoom_tag", LockZoomTag);
  putText(out, "graph_embed", GraphEmbed);
  putText(out, "graph_link", GraphLink);
  out["key"] = Key;
  putText(out, "description", Description);
  putText(out, "date_type", DateType);
  out["lock_mode"] = LockMode;
  out["nickname"] = Nickname;
  putText(out, "lock_zoom", LockZoom);
  // Both lists are null when absent and [] when empty.
  out["overlays"] = listOf(Overlays);
  out["custom_zoom_levels"] = CustomZoomLevels ? json::Value(*CustomZoomLevels) : json::Value();
  out["active"] = Active;
  out["lock_show_times"] = LockShowTimes;
  out["lock_date"] = LockDate;
  out["title"] = Title;
  out["legend"] = Legend;
  out["x_labels"] = XLabels;
  out["y_labels"] = YLabels;
  return out;
}

ReadResult AccessKey::ReadJSON(const json::Value& value) {
  using namespace detail;
  // Height and width accept 300 as well as "300"; both are held as text and written back as the
  // number 300.
  return readMembers(
      value, "access_key",
      {numberText("height", Height), any("lock_range_end", LockRangeEnd), any("lock_range_start", LockRangeStart),
       numberText("width", Width), text("lock_zoom_tag", LockZoomTag), text("graph_embed", GraphEmbed),
       text("graph_link", GraphLink), text("key", Key), text("description", Description),
       text("date_type", DateType), text("lock_mode", LockMode), text("nickname", Nickname),
       text("lock_zoom", LockZoom), optList("overlays", Overlays), optTextList("custom_zoom_levels", CustomZoomLevels),
       flag("active", Active), flag("lock_show_times", LockShowTimes), flag("lock_date", LockDate),
       flag("title", Title), flag("legend", Legend), flag("x_labels", XLabels), flag("y_labels", YLabels)});
}

json::Value Graph::ToJSON() const {
  json::Value out = json::Value::object();
  out["_cid"] = CID;
  if (AccessKeys) {
    json::Value keys = json::Value::array();
    for (const auto& k : *AccessKeys) {
      // A height or width that is no number can only come from a record that was never read
      // from JSON; it is shown as absent rather than failing the answer.
      auto v = k.ToJSON();
      if (!v) {
        // Both sizes are dropped from a copy even if just one was bad, and the record itself stays
        // unchanged. With neither set, the second ToJSON has no way left to fail, so v can be
        // dereferenced below.
        AccessKey shown = k;
        shown.Height.reset();
        shown.Width.reset();
        v = shown.ToJSON();
      }
      keys.push_back(std::move(*v));
    }
    out["access_keys"] = std::move(keys);
  } else {
    out["access_keys"] = nullptr;
  }
  out["datapoints"] = listOf(Datapoints);
  out["description"] = optional(Description);
  out["composites"] = listOf(Composites);
  out["guides"] = listOf(Guides);
  out["line_style"] = optional(LineStyle);
  out["logarithmic_left_y"] = optional(LogLeftY);
  out["logarithmic_right_y"] = optional(LogRightY);
  out["max_left_y"] = optional(MaxLeftY);
  out["max_right_y"] = optional(MaxRightY);
  out["metric_clusters"] = listOf(MetricClusters);
  out["min_left_y"] = optional(MinLeftY);
  out["min_right_y"] = optional(MinRightY);
  out["notes"] = optional(Notes);
  // Written by hand because listOf takes vectors and this is a map: absent gives null, an empty
  // map gives {}.
  if (OverlaySets) {
    json::Value sets = json::Value::object();
    for (const auto& [key, set] : *OverlaySets) sets[key] = set.ToJSON();
    out["overlay_sets"] = std::move(sets);
  } else {
    out["overlay_sets"] = nullptr;
  }
  out["tags"] = Tags ? json::Value(*Tags) : json::Value();
  out["title"] = optional(Title);
  out["style"] = optional(Style);
  return out;
}

// The graph as ToJSON gives it, with three members of each access key replaced by the redacted
// value. The change is made in the returned copy, so the record keeps its real values. A new
// access key member that must not be logged has to be added to the list below.
json::Value Graph::LogJSON() const {
  json::Value out = ToJSON();
  // Access keys are null when the graph has none, and then there is nothing to replace.
  if (!out["access_keys"].is_array()) return out;
  for (auto& key : out["access_keys"]) {
    for (const char* secret : {"key", "graph_link", "graph_embed"}) {
      // Empty links and embeds are left out by AccessKey::ToJSON. Without the contains test, the
      // assignment would add them, and the log would show a redacted value where none was set.
      if (key.contains(secret)) key[secret] = toolkit::RedactedValue;
    }
  }
  return out;
}

std::expected<Graph, std::string> Graph::FromJSON(const json::Value& value) {
  using namespace detail;
  Graph g;
  // The members point at fields of the local g, which is filled before this call returns. A null
  // document leaves every field at its default and succeeds; in the lists and the overlay sets, a
  // null item becomes a default record.
  auto st = readMembers(
      value, "graph",
      {text("_cid", g.CID), optList("access_keys", g.AccessKeys), optList("datapoints", g.Datapoints),
       optText("description", g.Description), optList("composites", g.Composites), optList("guides", g.Guides),
       optText("line_style", g.LineStyle), optText("logarithmic_left_y", g.LogLeftY),
       optText("logarithmic_right_y", g.LogRightY), optText("max_left_y", g.MaxLeftY),
       optText("max_right_y", g.MaxRightY), optList("metric_clusters", g.MetricClusters),
       optText("min_left_y", g.MinLeftY), optText("min_right_y", g.MinRightY), optText("notes", g.Notes),
       optMap("overlay_sets", g.OverlaySets), optTextList("tags", g.Tags), optText("title", g.Title),
       optText("style", g.Style)});
  // Fields read before the failure are dropped with g, so the caller gets either a whole graph or
  // the error.
  if (!st) return std::unexpected(st.error());
  return g;
}

}  // namespace dravik::graph
