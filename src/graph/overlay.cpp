/*
 * Reads overlay sets from JSON, writes them back and checks them against the rules of their
 * transform. ReadJSON only fills fields and applies none of these rules, so a caller that needs a
 * valid set has to call Validate afterwards. Validation runs from the set down to each overlay,
 * then to its data options and UI specs, and stops at the first failure. Writing follows the same
 * nesting, with most empty texts left out.
 */
#include "graph/overlay.h"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "graph/numbers.h"
#include "toolkit/ascii_text.h"
#include "toolkit/duration.h"
#include "toolkit/parse_number.h"
#include "toolkit/split.h"

namespace dravik::graph {
namespace {

constexpr std::string_view kData = "overlay.data_opts";

errors::Error invalid(std::string_view field, std::string_view value) {
  return errors::Validation(kData, field, value);
}

// A decimal integer in the signed 64-bit range; the failure's value is the parser's complaint.
errors::Status integer(std::string_view field, const std::string& value) {
  // Only whether the text parses matters here; the number is dropped and the field keeps its text.
  if (toolkit::ParseDecimalInt64(value)) return {};
  return std::unexpected(invalid(field, intParseError(value, 64)));
}

// A duration such as 1h30m in any letter case, or a plain 0.
errors::Status duration(std::string_view field, const std::string& value) {
  // The lowered copy serves the parse alone; the refusal quotes the text as it was given.
  if (toolkit::ParseDuration(toolkit::ToLowerASCII(value))) return {};
  return std::unexpected(invalid(field, fmt::format("invalid duration \"{}\"", value)));
}

// The match is exact, letter case included. An empty value passes only where the allowed list
// holds "", which is how a rule makes its field optional or, with "" alone, demands that it be
// empty.
errors::Status oneOf(std::string_view field, const std::string& value, std::initializer_list<std::string_view> allowed,
                     std::string_view message) {
  for (auto a : allowed) {
    if (value == a) return {};
  }
  return std::unexpected(invalid(field, message));
}

// Runs the checks in order; the first failure ends them.
template <class... Checks>
errors::Status all(Checks&&... checks) {
  // Holds the result of the latest check. The && fold stops calling checks once one fails, so st
  // still carries that failure when it is returned; passing checks as callables is what keeps the
  // later ones from running.
  errors::Status st;
  (void)((st = checks(), st.has_value()) && ...);
  return st;
}

void put(json::Value& out, const char* key, const std::string& value) {
  if (!value.empty()) out[key] = value;
}

}  // namespace

// Both null and an empty text count as unset, but 0 and false are still written.
json::Value OverlayFlotOptions::ToJSON() const {
  json::Value out = json::Value::object();
  if (!LERP.is_null() && !(LERP.is_string() && LERP.get<std::string>().empty())) out["lerp"] = LERP;
  return out;
}

// Z is left out only when null, so an empty text in it is written, unlike the plain text fields.
// Decouple appears only when true; its default of false covers the missing member when a fresh
// record is read.
json::Value OverlayUISpecs::ToJSON() const {
  json::Value out = json::Value::object();
  if (!Z.is_null()) out["z"] = Z;
  put(out, "id", ID);
  put(out, "label", Label);
  put(out, "type", Type);
  put(out, "value", Value);
  if (Decouple) out["decouple"] = true;
  return out;
}

// Type has to equal one of the listed names exactly, so an empty type is refused.
errors::Status OverlayUISpecs::Validate() const {
  static constexpr std::array<std::string_view, 16> kTypes{
      "expreg",           "linreg",          "mvalue",           "autoreg",
      "periodic",         "quantile",        "invquantile",      "quantileagg",
      "TolvarHWFetch",    "histogram_agg",   "sliding_window",   "auto_regression",
      "graph_comparison", "anomaly_detection", "linear_regression", "exponential_regression"};
  for (auto t : kTypes) {
    if (Type == t) return {};
  }
  return std::unexpected(errors::Validation("overlay.ui_specs", "type", "invalid value"));
}

// These keys have to match the ones in ReadJSON: unknown members are ignored on reading, so a key
// changed on one side only would lose its field without an error.
json::Value OverlayDataOptions::ToJSON() const {
  json::Value out = json::Value::object();
  put(out, "alerts", Alerts);
  put(out, "array_output", ArrayOutput);
  put(out, "base_period", BasePeriod);
  put(out, "delay", Delay);
  put(out, "extension", Extension);
  put(out, "graph_title", GraphTitle);
  put(out, "graph_id", GraphUUID);
  put(out, "in_percent", InPercent);
  put(out, "inverse", Inverse);
  put(out, "method", Method);
  put(out, "model", Model);
  put(out, "model_end", ModelEnd);
  put(out, "model_period", ModelPeriod);
  put(out, "model_relative", ModelRelative);
  put(out, "out", Out);
  put(out, "params", Params);
  put(out, "prequel", Prequel);
  put(out, "presets", Presets);
  put(out, "quantiles", Quantiles);
  put(out, "season_length", SeasonLength);
  put(out, "sensitivity", Sensitivity);
  put(out, "single_value", SingleValue);
  put(out, "target_period", TargetPeriod);
  put(out, "target_offset", TargetOffset);
  put(out, "time_shift", TimeShift);
  put(out, "transform", Transform);
  put(out, "version", Version);
  put(out, "window", Window);
  put(out, "x_shift", XShift);
  return out;
}

// Transform selects one group of rules, and fields outside that group are not looked at. The error
// names the first field that fails, in the order the checks are listed.
errors::Status OverlayDataOptions::Validate() const {
  const auto ext = [this](std::string_view want) {
    return [this, want]() { return oneOf("extension", Extension, {want}, fmt::format("should be set to {}", want)); };
  };
  // The check holds a reference to value, so pass it a field of this record and not a temporary.
  // Empty is not allowed: a field checked this way must be "0" or "1".
  const auto zeroOrOne = [](std::string_view field, const std::string& value) {
    return [field, &value]() { return oneOf(field, value, {"0", "1"}, "should be set to 0 or 1"); };
  };
  const auto method = [this]() { return oneOf("method", Method, {"auto", "lin", "exp"}, "should be set to auto, lin, or exp"); };
  if (Transform == "tolvar::reg") {
    return all([this] { return integer("delay", Delay); }, ext("lua/reg"), method,
               [this] { return oneOf("model_end", ModelEnd, {""}, "should be set to ''"); },
               [this] { return oneOf("model_relative", ModelRelative, {"1"}, "should be set to 1"); },
               [this] { return oneOf("out", Out, {"value"}, "should be set to value"); });
  }
  if (Transform == "tolvar::mvalue") return all(ext("lua/mvalue"));
  // Only the method is checked here; unlike tolvar::reg, the extension and model fields may hold
  // anything.
  if (Transform == "tolvar::reg_v2") return all(method);
  // The flags are texts with different spellings: in_percent must be "true", while inverse and
  // single_value take "0" or "1". Quantiles, target_period, target_offset and presets may be
  // empty.
  if (Transform == "tolvar::allquantile") {
    return all([this] { return oneOf("base_period", BasePeriod, {"0"}, "should be set to 0"); }, ext("lua/allquantile"),
               [this] { return oneOf("in_percent", InPercent, {"true"}, "should be set to true"); },
               zeroOrOne("inverse", Inverse),
               [this]() -> errors::Status {
                 if (Quantiles.empty()) return {};
                 // Each item has to be an integer by itself: "50,90" checks 50 and then 90, while
                 // "50,x" fails on x, and the error quotes that item rather than the whole list.
                 for (auto item : toolkit::SplitAll(Quantiles, ',')) {
                   if (auto st = integer("quantiles", std::string(item)); !st) return st;
                 }
                 return {};
               },
               zeroOrOne("single_value", SingleValue),
               [this]() -> errors::Status { return TargetPeriod.empty() ? errors::Status{} : duration("target_period", TargetPeriod); },
               [this]() -> errors::Status { return TargetOffset.empty() ? errors::Status{} : duration("target_offset", TargetOffset); },
               [this] {
                 return oneOf("presets", Presets, {"", "custom", "min_max", "box_plot"}, "must be min_max, box_plot, or custom");
               });
  }
  // Season length, method and prequel are checked only when set, but array_output is required. The
  // method names are add and mult here, so the shared method check does not fit.
  if (Transform == "tolvar::holtwinters") {
    return all([this]() -> errors::Status { return SeasonLength.empty() ? errors::Status{} : integer("season_length", SeasonLength); },
               zeroOrOne("array_output", ArrayOutput),
               [this]() -> errors::Status {
                 return Method.empty() ? errors::Status{} : oneOf("method", Method, {"add", "mult"}, "should be set to add or mult");
               },
               [this]() -> errors::Status { return Prequel.empty() ? errors::Status{} : integer("prequel", Prequel); });
  }
  // Window and time_shift go straight to the integer check, with no exemption for an empty text.
  if (Transform == "tolvar::sliding_window") {
    return all([this] { return integer("window", Window); }, [this] { return integer("time_shift", TimeShift); },
               ext("lua/sliding_window"));
  }
  if (Transform == "tolvar::anomaly_detection") {
    return all([this] { return oneOf("alerts", Alerts, {"0", "2"}, "should be set to 0 or 2"); },
               ext("lua/anomaly_detection"),
               [this] {
                 return oneOf("model", Model, {"auto", "constant", "periodic", "trending"},
                              "must be auto, contanst, trending, or periodic");
               },
               [this] { return oneOf("model_period", ModelPeriod, {"", "1d", "1w"}, "must be '', 1d, or 1w"); },
               [this]() -> errors::Status {
                 // This check has to come first, because the next line dereferences the parse
                 // result without testing it. The bounds are inclusive: 0 and 100 pass, -1 and 101
                 // are refused.
                 if (auto st = integer("sensitivity", Sensitivity); !st) return st;
                 const auto n = *toolkit::ParseDecimalInt64(Sensitivity);
                 if (n < 0 || n > 100) return std::unexpected(invalid("sensitivity", "must be an integer between 0 and 100"));
                 return {};
               },
               [this] { return oneOf("version", Version, {"1"}, "should be set to 1"); });
  }
  // Histogram aggregation runs on the anomaly-detection extension.
  if (Transform == "tolvar::histogram_aggregation") return all(ext("lua/anomaly_detection"));
  // Reached only when no known transform matched. An overlay that names a graph may then carry any
  // transform, even an empty one; a graph id does not excuse a known transform from its own rules
  // above.
  if (!GraphUUID.empty()) return {};
  return std::unexpected(invalid("transform", "invalid transform"));
}

json::Value Overlay::ToJSON() const {
  json::Value out = json::Value::object();
  // The three nested objects are written even when they have no members, while id and title are
  // left out when empty.
  out["flot_opts"] = FlotOpts.ToJSON();
  out["data_opts"] = DataOpts.ToJSON();
  put(out, "id", ID);
  put(out, "title", Title);
  out["ui_specs"] = UISpecs.ToJSON();
  return out;
}

errors::Status Overlay::Validate() const {
  if (auto st = DataOpts.Validate(); !st) return st;
  if (auto st = UISpecs.Validate(); !st) return st;
  // Without this test, an overlay whose own id and UI specs id are both empty would pass the
  // comparison below.
  if (ID.empty()) return std::unexpected(errors::Validation("overlay", "id", "not defined"));
  if (ID != UISpecs.ID) return std::unexpected(errors::Validation("overlay", "id", "must equal ui specs id"));
  return {};
}

json::Value OverlaySet::ToJSON() const {
  json::Value overlays = json::Value::object();
  for (const auto& [key, o] : Overlays) overlays[key] = o.ToJSON();
  json::Value out = json::Value::object();
  out["overlays"] = std::move(overlays);
  // Written even when empty, unlike the title of a single overlay.
  out["title"] = Title;
  return out;
}

// With the check in Overlay::Validate, this ties three texts together: map key, overlay id and UI
// specs id must all be equal. A set with no overlays passes.
errors::Status OverlaySet::Validate() const {
  for (const auto& [key, o] : Overlays) {
    if (o.ID.empty() || o.ID != key) {
      return std::unexpected(errors::Validation("overlay", "id", "does not match overlay set key"));
    }
    if (auto st = o.Validate(); !st) return st;
  }
  return {};
}

ReadResult OverlayFlotOptions::ReadJSON(const json::Value& value) {
  return detail::readMembers(value, "flot_opts", {detail::any("lerp", LERP)});
}

ReadResult OverlayUISpecs::ReadJSON(const json::Value& value) {
  using namespace detail;
  return readMembers(value, "ui_specs",
                     {any("z", Z), text("id", ID), text("label", Label), text("type", Type), text("value", Value),
                      flag("decouple", Decouple)});
}

ReadResult OverlayDataOptions::ReadJSON(const json::Value& value) {
  using namespace detail;
  return readMembers(
      value, "data_opts",
      {text("alerts", Alerts),           text("array_output", ArrayOutput),   text("base_period", BasePeriod),
       text("delay", Delay),             text("extension", Extension),        text("graph_title", GraphTitle),
       text("graph_id", GraphUUID),      text("in_percent", InPercent),       text("inverse", Inverse),
       text("method", Method),           text("model", Model),                text("model_end", ModelEnd),
       text("model_period", ModelPeriod), text("model_relative", ModelRelative), text("out", Out),
       text("params", Params),           text("prequel", Prequel),            text("presets", Presets),
       text("quantiles", Quantiles),     text("season_length", SeasonLength), text("sensitivity", Sensitivity),
       text("single_value", SingleValue), text("target_period", TargetPeriod), text("target_offset", TargetOffset),
       text("time_shift", TimeShift),    text("transform", Transform),        text("version", Version),
       text("window", Window),           text("x_shift", XShift)});
}

// The nested records are read in place, so members missing from the JSON keep what the fields
// already held.
ReadResult Overlay::ReadJSON(const json::Value& value) {
  using namespace detail;
  return readMembers(value, "overlay",
                     {plainRecord("flot_opts", FlotOpts), plainRecord("data_opts", DataOpts), text("id", ID),
                      text("title", Title), plainRecord("ui_specs", UISpecs)});
}

// Entries are added to the map as they are read: a repeated key replaces its overlay, other
// existing keys stay, and a failure part way leaves the earlier ones in place. A null entry
// becomes a default overlay, which Validate then refuses for its empty id.
ReadResult OverlaySet::ReadJSON(const json::Value& value) {
  using namespace detail;
  return readMembers(value, "overlay_set", {plainMap("overlays", Overlays), text("title", Title)});
}

}  // namespace dravik::graph
