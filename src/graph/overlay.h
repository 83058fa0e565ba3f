// Overlay sets of a graph: titled sets of analytics curves that the time-series database's
// extensions draw over the graph's data. Their rules filter the stored sets when a graph is read.
#pragma once

#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "errors/errors.h"
#include "graph/members.h"
#include "json/json.h"

namespace dravik::graph {

struct OverlayFlotOptions {
  json::Value LERP{};  // "lerp", any value, left out when empty
  json::Value ToJSON() const;
  ReadResult ReadJSON(const json::Value& value);
  errors::Status Validate() const { return {}; }
};

struct OverlayUISpecs {
  json::Value Z{};      // "z", any value
  std::string ID{};     // "id"
  std::string Label{};  // "label"
  std::string Type{};   // "type"
  std::string Value{};  // "value"
  bool Decouple = false;  // "decouple"
  json::Value ToJSON() const;
  ReadResult ReadJSON(const json::Value& value);
  errors::Status Validate() const;
};

// The transform's parameters, each a text left out when empty.
struct OverlayDataOptions {
  std::string Alerts{};
  std::string ArrayOutput{};
  std::string BasePeriod{};
  std::string Delay{};
  std::string Extension{};
  std::string GraphTitle{};
  std::string GraphUUID{};
  std::string InPercent{};
  std::string Inverse{};
  std::string Method{};
  std::string Model{};
  std::string ModelEnd{};
  std::string ModelPeriod{};
  std::string ModelRelative{};
  std::string Out{};
  std::string Params{};
  std::string Prequel{};
  std::string Presets{};
  std::string Quantiles{};
  std::string SeasonLength{};
  std::string Sensitivity{};
  std::string SingleValue{};
  std::string TargetPeriod{};
  std::string TargetOffset{};
  std::string TimeShift{};
  std::string Transform{};
  std::string Version{};
  std::string Window{};
  std::string XShift{};
  json::Value ToJSON() const;
  ReadResult ReadJSON(const json::Value& value);
  errors::Status Validate() const;
};

struct Overlay {
  OverlayFlotOptions FlotOpts{};  // "flot_opts"
  OverlayDataOptions DataOpts{};  // "data_opts"
  std::string ID{};               // "id", left out when empty
  std::string Title{};            // "title", left out when empty
  OverlayUISpecs UISpecs{};       // "ui_specs"
  json::Value ToJSON() const;
  ReadResult ReadJSON(const json::Value& value);
  errors::Status Validate() const;
};

struct OverlaySet {
  std::map<std::string, Overlay> Overlays{};  // "overlays", by overlay id
  std::string Title{};                        // "title"
  json::Value ToJSON() const;
  ReadResult ReadJSON(const json::Value& value);
  errors::Status Validate() const;
};

}  // namespace dravik::graph
