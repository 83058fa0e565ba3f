// The graph definition document: the stored form of a graph in the json column of its row, shared
// with the other components of the service that read saved graphs (the share-key check among
// them). Every line of the graph sits in one list told apart by its metric type; stack sets name
// positions in that list.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "graph/graph.h"
#include "json/json.h"
#include "request/context.h"

namespace dravik::graph {

class CheckService;
class MetricService;

struct AxisDefinition {
  json::Value Min{};          // "min", always written
  json::Value Max{};          // "max", always written
  json::Value Logarithmic{};  // "logarithmic", left out when absent
  json::Value ToJSON() const;
  ReadResult ReadJSON(const json::Value& value);
};

struct EditingKeyDefinition {
  std::string User{};
  std::string Key{};
  json::Value ToJSON() const;
  ReadResult ReadJSON(const json::Value& value);
};

struct Definition {
  LineDefinition Lines{};
  AxisDefinition YAxis{};
  AxisDefinition Y2Axis{};
  std::map<std::string, OverlaySet> OverlaySets{};
  std::optional<std::map<std::string, Overlay>> Overlays{};
  std::map<std::string, AccessKey> AccessKeys{};
  EditingKeyDefinition EditingKey{};
  std::optional<bool> Saved{};
  std::string GraphID{};          // "graphid"
  std::string AccountTimezone{};  // "account_timesone"
  std::string LastUpdate{};       // the day, "2006/01/02" form
  std::string Description{};
  std::string Window{};
  std::string ID{};
  std::string TitleTruncated{};
  std::string Times{};
  std::string Title{};
  std::string LineStyle{};
  std::vector<std::vector<std::int64_t>> Stacks{};
  std::vector<Datapoint> Datapoints{};
  std::int64_t LastUpdateEpoch = 0;  // written as a quoted decimal

  // The document as stored: compact, "<", ">" and "&" escaped, no line feed at the end.
  std::expected<std::string, std::string> Write() const;
  // A document that is the JSON literal null reads as an empty one.
  static std::expected<Definition, std::string> Read(std::string_view text);
};

// The steps of reading a graph from its document.
errors::Status LoadDefinition(const request::Context& ctx, Graph& g, CheckService* checks);
errors::Status LoadOverlaySets(Graph& g, const Definition& doc);
errors::Status LoadDatapoints(const request::Context& ctx, Graph& g, const Definition& doc, CheckService* checks);
errors::Status LoadAccessKeys(Graph& g, const Definition& doc);

// n characters of the short-id alphabet drawn from the secure random source; the empty text when
// the source fails.
std::string GetShortID(int n);

// Where the datapoint ids and share keys come from; tests put a failing source in its place.
using ShortIDSource = std::function<std::string(int)>;

// Rebuilds the record's document text (and fills its style and line style). An id source that
// gives the empty text fails the save ("Server" "unable to generate short id").
errors::Status SaveDefinition(const request::Context& ctx, Graph& g, CheckService* checks, MetricService* metrics,
                              const ShortIDSource& shortID = GetShortID);

}  // namespace dravik::graph
