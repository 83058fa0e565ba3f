// A graph as the API shows it: its lines (datapoints, composites, guides and metric-cluster
// lines), axis settings, share keys and overlay sets. The record carries the rules a save must
// pass; the datapoint and metric-cluster rules also normalise the identifiers the writer relies on.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "errors/errors.h"
#include "graph/overlay.h"
#include "json/json.h"

namespace dravik::graph {

inline constexpr std::string_view kGraphPrefix = "/graph/";

struct LineDefinition {
  json::Value Fill{};              // "fill", any value
  json::Value Radius{};            // "radius", any value
  json::Value LineWidth{};         // "LineWidth", any value
  std::optional<bool> Steps{};     // "steps"
  std::optional<bool> Show{};      // "show"
  std::optional<bool> SkipGaps{};  // "skip_gaps"

  json::Value ToJSON() const;
  ReadResult ReadJSON(const json::Value& value);
};

struct Datapoint {
  json::Value CheckID{};          // "check_id"
  json::Value Alpha{};            // "alpha"
  json::Value MetricClusterID{};  // "metric_cluster_id", left out when absent
  json::Value Derive{};           // "derive"
  std::optional<std::string> Search{};
  std::optional<std::string> MetricName{};
  std::optional<std::string> ZELK{};
  std::optional<std::string> LegendFormula{};
  std::optional<std::string> Color{};
  std::optional<std::string> DataFormula{};
  std::optional<LineDefinition> Lines{};  // left out when absent
  std::optional<std::uint64_t> Stack{};
  std::string Target{};             // the texts below "axis" are left out when empty unless noted
  std::string ID{};
  std::string DPID{};               // "dp_id"
  std::string Math1{};
  std::string Math2{};
  std::string Axis{};               // always written
  std::string MetricDisplayName{};
  std::string AggregateFunc{};      // "aggregate_function"
  std::string MetricType{};         // always written
  std::string Module{};
  std::string MouseTitle{};
  std::string Name{};               // always written
  std::string NumericType{};
  std::string Agent{};
  bool Hidden = false;              // always written
  bool Active = false;              // left out when false

  json::Value ToJSON() const;
  ReadResult ReadJSON(const json::Value& value);
  // Normalises check_id to a 32-bit integer (0 for a search) and a numeric alpha to its text.
  errors::Status Validate();
};

struct Composite {
  std::optional<std::uint64_t> Stack{};
  std::optional<std::string> DataFormula{};
  std::optional<std::string> LegendFormula{};
  std::string Color{};
  std::string Name{};
  std::string Axis{};
  bool Hidden = false;

  json::Value ToJSON() const;
  ReadResult ReadJSON(const json::Value& value);
  errors::Status Validate() const;
};

struct Guide {
  std::optional<std::string> DataFormula{};
  std::optional<std::string> LegendFormula{};
  std::string Color{};
  std::string Name{};
  bool Hidden = false;

  json::Value ToJSON() const;
  ReadResult ReadJSON(const json::Value& value);
  errors::Status Validate() const;
};

struct MetricCluster {
  json::Value MetricCluster{};  // "metric_cluster", the cluster's id; left out when absent
  json::Value Derive{};         // left out when absent
  std::optional<std::string> LegendFormula{};
  std::optional<std::string> Color{};  // left out when absent
  std::optional<std::string> DataFormula{};
  std::optional<std::uint64_t> Stack{};
  std::string AggregateFunc{};  // left out when empty
  std::string Axis{};           // left out when empty
  std::string Name{};           // left out when empty
  bool Hidden = false;

  json::Value ToJSON() const;
  ReadResult ReadJSON(const json::Value& value);
  // Normalises the id to a 32-bit integer.
  errors::Status Validate();
};

struct AccessKey {
  std::optional<std::string> Height{};  // a JSON number, held as its literal text
  json::Value LockRangeEnd{};
  json::Value LockRangeStart{};
  std::optional<std::string> Width{};
  std::string LockZoomTag{};
  std::string GraphEmbed{};
  std::string GraphLink{};
  std::string Key{};
  std::string Description{};
  std::string DateType{};
  std::string LockMode{};
  std::string Nickname{};
  std::string LockZoom{};
  std::optional<std::vector<Overlay>> Overlays{};
  std::optional<std::vector<std::string>> CustomZoomLevels{};
  bool Active = false;
  bool LockShowTimes = false;
  bool LockDate = false;
  bool Title = false;
  bool Legend = false;
  bool XLabels = false;
  bool YLabels = false;

  // Fails only on a height or width that is no number.
  std::expected<json::Value, std::string> ToJSON() const;
  ReadResult ReadJSON(const json::Value& value);
  errors::Status Validate() const;
};

struct Graph {
  std::string CID{};  // "_cid"
  std::optional<std::vector<AccessKey>> AccessKeys{};
  std::optional<std::vector<Datapoint>> Datapoints{};
  std::optional<std::string> Description{};
  std::optional<std::vector<Composite>> Composites{};
  std::optional<std::vector<Guide>> Guides{};
  std::optional<std::string> LineStyle{};
  std::optional<std::string> LogLeftY{};
  std::optional<std::string> LogRightY{};
  std::optional<std::string> MaxLeftY{};
  std::optional<std::string> MaxRightY{};
  std::optional<std::vector<MetricCluster>> MetricClusters{};
  std::optional<std::string> MinLeftY{};
  std::optional<std::string> MinRightY{};
  std::optional<std::string> Notes{};
  std::optional<std::map<std::string, OverlaySet>> OverlaySets{};
  std::optional<std::vector<std::string>> Tags{};
  std::optional<std::string> Title{};
  std::optional<std::string> Style{};
  // Never in JSON.
  std::optional<std::int32_t> AccountID{};
  std::optional<std::string> Type{};
  std::optional<bool> Saved{};
  std::optional<std::string> JSON{};
  std::optional<std::int64_t> LastUpdate{};

  json::Value ToJSON() const;
  // The record as log lines show it: the share keys, and the link and embedding text that hold
  // them, masked.
  json::Value LogJSON() const;
  static std::expected<Graph, std::string> FromJSON(const json::Value& value);
  errors::Status Validate() const;
};

// A whole number from a decimal text (64-bit), a number (cut toward zero; one beyond the 64-bit
// range fails) or an integer; anything else is "InvalidValue" "<value> cannot be converted to int64".
errors::Result<std::int64_t> getInt64Interface(const json::Value& value);

// The id a graph's "_cid" names: the text after its first "/graph/".
std::string graphIDOf(std::string_view cid);

}  // namespace dravik::graph
