// Reading a graph from its stored row: the row's columns give identity and plain fields, the
// definition document the rest. Older documents are upgraded on the way: legacy overlay codes,
// numeric types written as "average", lock ranges in milliseconds or as dates, and lines whose
// derive, opacity and style are kept in document form.
#include <cmath>
#include <sstream>

#include <date/date.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/keys_account.h"
#include "config/keys_auth.h"
#include "graph/definition.h"
#include "graph/numbers.h"
#include "graph/service.h"
#include "toolkit/json_text.h"
#include "toolkit/parse_number.h"
#include "toolkit/url_query.h"
#include "toolkit/uuid.h"

namespace dravik::graph {
namespace {

// A datapoint whose id is this text is a search: LoadDatapoints takes its metric name as the
// search text, gives it check id 0 and leaves the record's ID empty.
constexpr std::string_view kNilUUID = "00000000-0000-0000-0000-000000000000";

// Wraps the validation error in unexpected form, so a function returning a Status and one
// returning a Result can both return it directly.
std::unexpected<errors::Error> refuse(std::string_view object, std::string_view field, const std::string& value) {
  return std::unexpected(errors::Validation(object, field, value));
}

// Removes the prefix once, and returns the text unchanged when it does not start with it.
std::string withoutPrefix(const std::string& text, std::string_view prefix) {
  return text.starts_with(prefix) ? text.substr(prefix.size()) : text;
}

// One axis member into its record text: a whole number for the logarithm base, a plain decimal
// for the bounds; an empty text or a value of another kind leaves the empty text.
errors::Status loadAxis(const json::Value& v, std::optional<std::string>& out, std::string_view field, bool integer) {
  // A null leaves the output untouched, so an axis member the document does not give stays absent
  // instead of becoming empty text.
  if (v.is_null()) return {};
  out = "";
  if (v.is_string()) {
    const auto text = v.get<std::string>();
    if (text.empty()) return {};
    if (integer) {
      auto n = toolkit::ParseDecimalInt64(text);
      if (!n) return refuse("graph", field, intParseError(text, 64));
      out = std::to_string(*n);
    } else {
      auto n = toolkit::ParseFloat(text);
      // Infinities and NaN are refused even if the parser takes them, since a bound has to be
      // written as a plain decimal.
      if (!n || !std::isfinite(*n)) return refuse("graph", field, floatParseError(text));
      out = plainDecimal(*n);
    }
  } else if (v.is_number()) {
    if (integer) {
      // A number is cut toward zero, so 10.7 becomes "10". A number too large for 64 bits is
      // refused.
      auto n = toolkit::JSONTruncatedInt64(v);
      if (!n) return refuse("graph", field, printed(v) + " is out of range");
      out = std::to_string(*n);
    } else {
      out = plainDecimal(v.get<double>());
    }
  }
  return {};
}

// The legacy overlay codes (a one-character type) in the current form.
errors::Status upgradeOverlay(Overlay& o, const std::string& graphID) {
  auto& ui = o.UISpecs;
  // The length alone marks a legacy overlay. A type of any other length, the empty one included,
  // passes through unchanged.
  if (ui.Type.size() != 1) return {};
  const std::string value = ui.Value;
  const char code = ui.Type[0];
  // Starts empty and replaces the overlay's stored options at the end, so an upgraded overlay
  // keeps only the options set in the switch.
  OverlayDataOptions data;
  switch (code) {
    // Compares the graph with itself at another time. With the value "1d" the label becomes
    // "Current Graph (Time Shift: 1d)" and XShift "1d", and the graph compared is the document's
    // own id.
    case '0':
      ui.Type = "graph_comparison";
      ui.Label = "Current Graph (Time Shift: " + value + ")";
      data.GraphTitle = "Current Graph";
      data.GraphUUID = graphID;
      data.XShift = value;
      break;
    case '1':
      // The value picks the type, label and method; the transform is the same for all three
      // regressions.
      if (value == "auto") {
        ui.Type = "auto_regression";
        ui.Label = "Automatic";
        data.Method = "auto";
      } else if (value == "linear") {
        ui.Type = "linear_regression";
        ui.Label = "Linear";
        data.Method = "lin";
      } else if (value == "exp") {
        ui.Type = "exponential_regression";
        ui.Label = "Exponential";
        data.Method = "exp";
      }
      data.Transform = "tolvar::reg";
      break;
    case '2':
      ui.Type = "periodic";
      ui.Label = "Periodic";
      data.ArrayOutput = "1";
      data.SeasonLength = "86400";
      data.Transform = "tolvar::holtwinters";
      break;
    // Compares with another graph, whose id is the value. A label "Graph - CPU" gives the title
    // "CPU" and the new label "Graph: CPU".
    case '3': {
      const auto title = withoutPrefix(ui.Label, "Graph - ");
      ui.Type = "graph_comparison";
      ui.Label = "Graph: " + title;
      data.GraphTitle = title;
      data.GraphUUID = value;
      break;
    }
    // The value is a URL query holding the whole analytics setup. A query that cannot be parsed
    // stops the load, because the options cannot be recovered from anything else.
    case '4': {
      auto query = toolkit::ParseQuery(value);
      if (!query) return refuse("overlay_set", "ui_specs.value", "invalid analytics value parameters");
      // A parameter given more than once counts with its first value, and a missing one gives
      // empty text, so absent options need no check of their own.
      const auto first = [&query](const std::string& name) {
        auto it = query->find(name);
        return it == query->end() || it->second.empty() ? std::string() : it->second.front();
      };
      ui.Type = first("transform_transform");
      ui.Label = withoutPrefix(ui.Label, "Analytics - ");
      // Pairs each parameter name, without its "transform_" prefix, with the option it fills:
      // "transform_window=5" sets Window to "5". The type comes from "transform_transform", but
      // Transform from plain "transform".
      const std::pair<const char*, std::string*> options[] = {
          {"alerts", &data.Alerts},
          {"array_output", &data.ArrayOutput},
          {"base_period", &data.BasePeriod},
          {"delay", &data.Delay},
          {"extension", &data.Extension},
          {"graph_title", &data.GraphTitle},
          {"graph_id", &data.GraphUUID},
          {"in_percent", &data.InPercent},
          {"inverse", &data.Inverse},
          {"method", &data.Method},
          {"model", &data.Model},
          {"model_end", &data.ModelEnd},
          {"model_period", &data.ModelPeriod},
          {"model_relative", &data.ModelRelative},
          {"out", &data.Out},
          {"prequel", &data.Prequel},
          {"presets", &data.Presets},
          {"quantiles", &data.Quantiles},
          {"season_length", &data.SeasonLength},
          {"sensitivity", &data.Sensitivity},
          {"single_value", &data.SingleValue},
          {"target_period", &data.TargetPeriod},
          {"target_offset", &data.TargetOffset},
          {"time_shift", &data.TimeShift},
          {"version", &data.Version},
          {"window", &data.Window},
          {"x_shift", &data.XShift},
      };
      for (const auto& [name, field] : options) *field = first(std::string("transform_") + name);
      data.Transform = first("transform");
      break;
    }
    default:
      // An unknown one-character code returns here, before the value is cleared and the options
      // replaced, so that overlay keeps all it had.
      return {};
  }
  // What the value held now lives in the label or the options, so the old text is dropped.
  ui.Value.clear();
  o.DataOpts = std::move(data);
  return {};
}

// A fill as a boolean: the text "0" and the empty text are false, boolean words count as
// themselves, any other text is true; a number is true unless zero.
bool clusterFill(const Datapoint& e) {
  // Missing lines or a null fill count as filled, so a cluster makes the graph an area graph
  // unless the document says otherwise.
  if (!e.Lines || e.Lines->Fill.is_null()) return true;
  const auto& fill = e.Lines->Fill;
  if (fill.is_string()) {
    const auto text = fill.get<std::string>();
    if (text.empty() || text == "0") return false;
    if (auto b = toolkit::ParseBool(text)) return *b;
    return true;
  }
  if (fill.is_number()) return fill.get<double>() != 0;
  if (fill.is_boolean()) return fill.get<bool>();
  return true;
}

// Picks the derive by precedence: a text metric has none, then the numeric type wins, then a
// stored "derive" or "counter". A numeric type "average" beside a stored "counter" therefore gives
// "gauge". Having no derive is the boolean false, not null. Clusters use this result as it is; a
// plain datapoint uses it only when its own derive is null.
json::Value deriveOf(const Datapoint& e) {
  if (e.MetricType == "text") return false;
  if (!e.NumericType.empty()) return e.NumericType == "average" ? std::string("gauge") : e.NumericType;
  if (e.Derive.is_string() && (e.Derive.get<std::string>() == "derive" || e.Derive.get<std::string>() == "counter")) {
    return std::string("derive");
  }
  return false;
}

// Empty text becomes an absent formula, so the record never holds an empty one from here.
std::optional<std::string> formula(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// Links a line's position in the document to its place in the list of its kind. Stacks name lines
// by document position, which no longer matches once the lines are split into separate lists.
struct IndexLookup {
  std::string dataType;
  // Position in the list that dataType names.
  std::size_t index = 0;
  // Position among the document's datapoints, counting lines of every kind.
  std::size_t orgIndex = 0;
};

// The time an RFC 1123 text names ("Mon, 02 Jan 2006 15:04:05 GMT"); a zone abbreviation is
// read as UTC, the zone of every time this system's documents hold.
std::optional<std::int64_t> rfc1123Seconds(const std::string& text) {
  std::istringstream in(text);
  date::sys_seconds t;
  std::string zone;
  in >> date::parse("%a, %d %b %Y %H:%M:%S", t);
  if (in.fail()) return std::nullopt;
  in >> zone;
  if (in.fail() || zone.empty()) return std::nullopt;
  // Only letters pass as a zone, so a numeric offset such as "-0700" is refused instead of being
  // read as UTC.
  for (char c : zone) {
    if (!std::isalpha(static_cast<unsigned char>(c))) return std::nullopt;
  }
  // Anything after the zone makes the text invalid.
  std::string rest;
  if (in >> rest) return std::nullopt;
  return t.time_since_epoch().count();
}

// Turns a lock range bound into whole seconds in place. Text is tried as milliseconds first and as
// a date second, so "1700000000000" becomes 1700000000. Null, empty text and values of other kinds
// stay as they are. Running it twice on one value would divide twice.
errors::Status loadLockRange(json::Value& v, std::string_view field) {
  if (v.is_string()) {
    const auto text = v.get<std::string>();
    if (text.empty()) return {};
    if (auto ms = toolkit::ParseDecimalInt64(text)) {
      v = *ms / 1000;
      return {};
    }
    if (auto s = rfc1123Seconds(text)) {
      v = *s;
      return {};
    }
    return refuse("access_key", field, fmt::format("parsing time \"{}\": not an RFC 1123 time", text));
  }
  if (v.is_number()) {
    const double seconds = std::trunc(v.get<double>() / 1000);
    // The upper bound is exclusive because 2^63 is a double but does not fit a signed 64-bit
    // integer, and casting it would be undefined. The negated form also refuses NaN. The test
    // applies to the seconds, after the division.
    if (!(seconds >= -9223372036854775808.0 && seconds < 9223372036854775808.0)) {
      return refuse("access_key", field, printed(v) + " is out of range");
    }
    v = static_cast<std::int64_t>(seconds);
  }
  return {};
}

std::string shareScheme() {
  const auto domain = config::WebDomain();
  for (const auto& dev : config::AccountDevelopmentWebDomains()) {
    // Any configured development domain found inside the web domain selects http. The empty entry
    // must be skipped, since searching for empty text succeeds in every domain.
    if (!dev.empty() && domain.find(dev) != std::string::npos) return "http";
  }
  return "https";
}

}  // namespace

// Fills the record from the columns first and lets LoadDefinition override them. The lists are
// created empty beforehand, so a row without a definition still yields present, empty lists.
errors::Result<Graph> graphFromDB(const request::Context& ctx, const db::Graph& row, CheckService* checks) {
  Graph g;
  g.CID = std::string(kGraphPrefix) + row.GraphID;
  g.AccessKeys.emplace();
  g.Datapoints.emplace();
  g.Composites.emplace();
  g.Guides.emplace();
  g.MetricClusters.emplace();
  g.OverlaySets.emplace();
  g.AccountID = row.AccountID;
  g.JSON = row.JSON;
  g.Saved = row.Saved;
  g.Title = row.Title;
  g.LastUpdate = row.LastUpdate;
  g.Description = row.Description;
  g.Notes = row.Notes;
  g.Type = row.Type;
  g.Tags = row.Tags.value_or(std::vector<std::string>{});
  if (auto st = LoadDefinition(ctx, g, checks); !st) return std::unexpected(std::move(st.error()));
  return g;
}

errors::Status LoadDefinition(const request::Context& ctx, Graph& g, CheckService* checks) {
  // A row without a definition is no error: the record keeps what the columns gave.
  if (!g.JSON || g.JSON->empty()) return {};
  auto read = Definition::Read(*g.JSON);
  if (!read) {
    return std::unexpected(errors::WrapForeign(errors::Foreign{read.error(), {}}, errors::ErrInvalidValue,
                                               "unable to decode definition JSON"));
  }
  const Definition& doc = *read;
  // From here the document wins over the columns, but only where it holds something: an empty
  // title or a zero update time leaves the column's value. The id must be settled before
  // LoadAccessKeys, which builds share links from CID.
  if (!doc.GraphID.empty()) g.CID = std::string(kGraphPrefix) + doc.GraphID;
  if (doc.Saved) g.Saved = *doc.Saved;
  if (!doc.Description.empty()) g.Description = doc.Description;
  if (doc.LastUpdateEpoch != 0) g.LastUpdate = doc.LastUpdateEpoch;
  if (!doc.Title.empty()) g.Title = doc.Title;
  // Binds each axis value to the record field it fills. The logarithm bases are read as whole
  // numbers and the bounds as decimals; the first value refused ends the load.
  const struct {
    const json::Value& value;
    std::optional<std::string>& out;
    std::string_view field;
    bool integer;
  } axes[] = {
      {doc.YAxis.Logarithmic, g.LogLeftY, "yaxis.logarithmic", true},
      {doc.YAxis.Max, g.MaxLeftY, "yaxis.max", false},
      {doc.YAxis.Min, g.MinLeftY, "yaxis.min", false},
      {doc.Y2Axis.Logarithmic, g.LogRightY, "yaxis.logarithmic", true},
      {doc.Y2Axis.Max, g.MaxRightY, "yaxis.max", false},
      {doc.Y2Axis.Min, g.MinRightY, "yaxis.min", false},
  };
  for (const auto& a : axes) {
    if (auto st = loadAxis(a.value, a.out, a.field, a.integer); !st) return st;
  }
  // Must come before LoadDatapoints, which works out a line style from the lines only when none is
  // set.
  if (!doc.LineStyle.empty()) g.LineStyle = doc.LineStyle;
  if (auto st = LoadOverlaySets(g, doc); !st) return st;
  // When no set is left, the field becomes absent instead of an empty map.
  if (g.OverlaySets && g.OverlaySets->empty()) g.OverlaySets.reset();
  if (auto st = LoadDatapoints(ctx, g, doc, checks); !st) return st;
  return LoadAccessKeys(g, doc);
}

// Works on copies and replaces the record's sets as a whole. Upgrading comes before validation, so
// the rules see the current form. An overlay that cannot be upgraded fails the whole load, while a
// set that breaks the rules is merely dropped.
errors::Status LoadOverlaySets(Graph& g, const Definition& doc) {
  std::map<std::string, OverlaySet> kept;
  for (const auto& [id, stored] : doc.OverlaySets) {
    OverlaySet set = stored;
    for (auto& [key, o] : set.Overlays) {
      if (auto st = upgradeOverlay(o, doc.GraphID); !st) return st;
    }
    // A set that fails the rules is left out without a word: older documents hold many.
    if (set.Validate()) kept[id] = std::move(set);
  }
  g.OverlaySets = std::move(kept);
  return {};
}

// Splits the document's single list into datapoints, composites, guides and clusters by metric
// type, then assigns stacks in a second pass. The lists are built locally and moved in at the end,
// so a refused line leaves the record's lists as they were. A document without datapoints changes
// nothing.
errors::Status LoadDatapoints(const request::Context& ctx, Graph& g, const Definition& doc, CheckService* checks) {
  if (doc.Datapoints.empty()) return {};
  std::vector<IndexLookup> lookups;
  std::vector<Datapoint> datapoints;
  std::vector<Composite> composites;
  std::vector<Guide> guides;
  std::vector<MetricCluster> clusters;
  // The first line to reach this settles the style and later ones do not change it. Missing lines
  // or steps count as interpolated, which is why clusters call it only when they have lines.
  const auto lineStyleFrom = [&g](const Datapoint& e) {
    if (g.LineStyle) return;
    g.LineStyle = e.Lines && e.Lines->Steps.value_or(false) ? "stepped" : "interpolated";
  };
  for (std::size_t p = 0; p < doc.Datapoints.size(); ++p) {
    const Datapoint& e = doc.Datapoints[p];
    const json::Value derive = deriveOf(e);
    // An explicit "show" overrides the hidden flag: show false hides the line even when Hidden is
    // false.
    const bool hidden = e.Lines && e.Lines->Show ? !*e.Lines->Show : e.Hidden;
    if (e.MetricType == "guide") {
      // Math1 holds the legend formula and Math2 the data formula, here and for the other kinds. A
      // guide gets no lookup entry, so a stack that names its position has no effect on it.
      guides.push_back(Guide{.DataFormula = formula(e.Math2),
                             .LegendFormula = formula(e.Math1),
                             .Color = e.Color.value_or(""),
                             .Name = e.Name,
                             .Hidden = hidden});
      continue;
    }
    if (e.MetricType == "cluster") {
      MetricCluster c;
      c.Name = e.Name;
      c.Derive = derive;
      c.Axis = e.Axis;
      c.Stack = e.Stack;
      c.MetricCluster = e.MetricClusterID;
      c.AggregateFunc = e.AggregateFunc;
      c.Hidden = hidden;
      c.Color = e.Color;
      c.LegendFormula = formula(e.Math1);
      c.DataFormula = formula(e.Math2);
      // Each cluster or plain datapoint overwrites the style, so the graph ends with that of the
      // last one in document order. Guides and composites leave it alone.
      g.Style = clusterFill(e) ? "area" : "line";
      if (e.Lines) lineStyleFrom(e);
      // The size before the push is the index the cluster is about to get.
      lookups.push_back({"cluster", clusters.size(), p});
      clusters.push_back(std::move(c));
      continue;
    }
    if (e.MetricType == "composite") {
      lookups.push_back({"composite", composites.size(), p});
      composites.push_back(Composite{.Stack = e.Stack,
                                     .DataFormula = formula(e.Math2),
                                     .LegendFormula = formula(e.Math1),
                                     .Color = e.Color.value_or(""),
                                     .Name = e.Name,
                                     .Axis = e.Axis,
                                     .Hidden = hidden});
      continue;
    }
    const bool search = e.ID == kNilUUID;
    Datapoint dp;
    dp.Name = e.Name;
    dp.ID = search ? std::string() : e.ID;
    dp.MetricType = e.MetricType;
    dp.Derive = derive;
    dp.Axis = e.Axis;
    dp.Stack = e.Stack;
    dp.AggregateFunc = e.AggregateFunc;
    dp.LegendFormula = e.LegendFormula;
    dp.Hidden = hidden;
    bool checkSet = false;
    if (search) {
      dp.Search = e.MetricName.value_or("");
      dp.CheckID = std::int32_t{0};
      checkSet = true;
    } else {
      dp.MetricName = e.MetricName;
      // Only a well-formed UUID is looked up, so a missing check service is an error just for
      // documents that need it.
      if (!e.ID.empty() && toolkit::ParseUUID(e.ID)) {
        if (!checks) return std::unexpected(errors::New(errors::ErrUnavailable, "check service is not available"));
        auto id = checks->GetCheckID(ctx, e.ID);
        // An unknown UUID is tolerated and falls back to the document's own check id; any other
        // failure ends the load.
        if (!id && !(id.error().CodeName == errors::ErrNotFound.Name && id.error().Status == errors::ErrNotFound.Status)) {
          return std::unexpected(errors::Wrap(id.error(), errors::ErrDatabase, "unable to get check id from uuid"));
        }
        if (id && *id != 0) {
          dp.CheckID = *id;
          checkSet = true;
        }
      }
    }
    // Falls back to the stored check id, as text or number. One that cannot be parsed or does not
    // fit 32 bits leaves the field null without an error.
    if (!checkSet) {
      if (e.CheckID.is_string()) {
        if (auto n = toolkit::ParseDecimalInt32(e.CheckID.get<std::string>())) dp.CheckID = *n;
      } else if (e.CheckID.is_number()) {
        auto n = toolkit::JSONTruncatedInt64(e.CheckID);
        if (n && *n >= INT32_MIN && *n <= INT32_MAX) dp.CheckID = static_cast<std::int32_t>(*n);
      }
    }
    if (e.ZELK) dp.ZELK = e.ZELK;
    if (e.Color) dp.Color = e.Color;
    // Replaces the legend formula copied above, so Math1 wins when both are stored.
    if (!e.Math1.empty()) dp.LegendFormula = e.Math1;
    if (!e.Math2.empty()) dp.DataFormula = e.Math2;
    // The fill decides two things: the opacity and whether the graph is an area. "0.5" gives
    // opacity "0.5" and an area, 0 gives opacity "0" and a line, and true gives "0.3" and an area.
    // Without a fill it is an area with no opacity set.
    bool fill = true;
    if (e.Lines && !e.Lines->Fill.is_null()) {
      const auto& f = e.Lines->Fill;
      if (f.is_string()) {
        const auto text = f.get<std::string>();
        if (text.empty()) {
          fill = false;
        } else if (auto n = toolkit::ParseFloat(text)) {
          // Numbers are tried before boolean words, so "1" means opacity 1, not true with its
          // "0.3".
          dp.Alpha = text;
          fill = *n != 0;
        } else if (auto b = toolkit::ParseBool(text)) {
          fill = *b;
          if (*b) dp.Alpha = "0.3";
        } else {
          return refuse("graph", "datapoint.lines.fill", text);
        }
      } else if (f.is_number()) {
        dp.Alpha = plainDecimal(f.get<double>());
        fill = f.get<double>() != 0;
      } else if (f.is_boolean()) {
        fill = f.get<bool>();
        if (fill) dp.Alpha = "0.3";
      }
    }
    // Read after the fill, so a usable alpha replaces the opacity taken from it: fill 0.5 with
    // alpha "0.7" gives "0.7". It never changes the area or line choice, and false or empty text
    // keeps the fill's opacity.
    const auto& a = e.Alpha;
    if (a.is_string()) {
      const auto text = a.get<std::string>();
      if (!text.empty()) {
        if (toolkit::ParseFloat(text)) {
          dp.Alpha = text;
        } else if (auto b = toolkit::ParseBool(text)) {
          if (*b) dp.Alpha = "0.3";
        } else {
          return refuse("graph", "datapoint.alpha", text);
        }
      }
    } else if (a.is_number()) {
      // Keeps four significant digits: 0.123456 becomes "0.1235".
      dp.Alpha = fmt::format("{:.4g}", a.get<double>());
    } else if (a.is_boolean()) {
      if (a.get<bool>()) dp.Alpha = "0.3";
    } else if (a.is_object() || a.is_array()) {
      return std::unexpected(errors::New(errors::ErrInvalidValue, "invalid graph datapoint alpha value"));
    }
    // A stored derive of any kind, false included, replaces the one worked out by deriveOf.
    if (!e.Derive.is_null()) dp.Derive = e.Derive;
    g.Style = fill ? "area" : "line";
    lineStyleFrom(e);
    lookups.push_back({"datapoint", datapoints.size(), p});
    datapoints.push_back(std::move(dp));
  }
  // A stack's number is its place in the document's list, and its members are document positions.
  // For a guide, a datapoint and a composite with stacks [[1],[2]], the datapoint gets stack 0 and
  // the composite stack 1. This overrides a stack stored on the line, and a line named in two
  // stacks keeps the later. Positions that match no line are ignored.
  for (std::size_t s = 0; s < doc.Stacks.size(); ++s) {
    for (auto m : doc.Stacks[s]) {
      for (const auto& l : lookups) {
        if (m < 0 || l.orgIndex != static_cast<std::size_t>(m)) continue;
        if (l.dataType == "datapoint") datapoints[l.index].Stack = s;
        if (l.dataType == "composite") composites[l.index].Stack = s;
        if (l.dataType == "cluster") clusters[l.index].Stack = s;
      }
    }
  }
  g.Datapoints = std::move(datapoints);
  g.Composites = std::move(composites);
  g.Guides = std::move(guides);
  g.MetricClusters = std::move(clusters);
  return {};
}

// Replaces the record's keys with the document's, each taking its map name as Key.
errors::Status LoadAccessKeys(Graph& g, const Definition& doc) {
  std::vector<AccessKey> keys;
  for (const auto& [name, stored] : doc.AccessKeys) {
    AccessKey k = stored;
    k.Key = name;
    if (k.Nickname.empty()) k.Nickname = k.Description;
    // The tag stands in for a missing zoom. It is cleared only at the end of the loop, because the
    // lock mode below still depends on it.
    if (k.LockZoom.empty()) k.LockZoom = k.LockZoomTag;
    if (auto st = loadLockRange(k.LockRangeStart, "lock_range_start"); !st) return st;
    if (auto st = loadLockRange(k.LockRangeEnd, "lock_range_end"); !st) return st;
    // A locked date without a tag locks a range, and the default date type has no lock mode. In
    // other cases the stored mode stays.
    if (k.DateType == "lock" && k.LockZoomTag.empty()) {
      k.LockMode = "range";
    } else if (k.DateType == "default") {
      k.LockMode.clear();
    }
    // Link and embedding text are built only for active keys, and the embedding text reuses the
    // link, so the link comes first.
    if (k.Active) {
      k.GraphLink = shareScheme() + "://" + config::WebDomain() + "/shared/graphs/" + graphIDOf(g.CID) + "/" + name;
      // A key stored without a height or width shows the empty text in its place.
      k.GraphEmbed = fmt::format("<iframe height=\"{}\" width=\"{}\" src=\"{}\"></iframe>", k.Height.value_or(""),
                                 k.Width.value_or(""), k.GraphLink);
    }
    k.LockZoomTag.clear();
    keys.push_back(std::move(k));
  }
  g.AccessKeys = std::move(keys);
  return {};
}

}  // namespace dravik::graph
