// What placing a check on an agent and taking it off again pass around: the metrics a bundle's
// checks collect, and how an agent is reached.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "check/bundle.h"
#include "check/metric.h"
#include "json/json.h"
#include "vantrel/client.h"

namespace dravik::check {

// Keyed by metric name.
using MetricMap = std::map<std::string, Metric>;

struct BundleMetrics {
  MetricMap All{};
  MetricMap Histograms{};  // those of type "histogram"
};

struct TavoAddress {
  std::string Address{};  // "https://host:port", an IPv6 host in brackets
  std::string CN{};       // the agent's certificate name
  // Every active agent of the group, and the aggregators of those that prefer reverse connections.
  std::shared_ptr<const vantrel::ClusterCNs> CNs{};
  std::string GroupName{};
};

// What every document sent to an agent starts with; the documents themselves are written without.
inline constexpr std::string_view kAgentXMLDeclaration = "<?xml version=\"1.0\" encoding=\"utf8\"?>";

// The bundle as log lines show it: configuration values under secret-looking keys replaced.
json::Value BundleLogJSON(const CheckBundle& bundle);

}  // namespace dravik::check
