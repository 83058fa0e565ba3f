// The filter set of a check: which of its metrics the agent keeps. Derived from the bundle, kept
// in a shared stored row, and sent to the agent as the "filterset" document.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check/bundle.h"
#include "check/db/metric_record.h"
#include "errors/errors.h"

namespace dravik::check {

struct Filterset {
  std::int32_t FiltersetID = 0;
  std::string FilterRegex{};
  std::int32_t AutoAddLimit = 0;
  std::int32_t FilterVersion = 0;
  std::string FilterRulesJSON{};
  std::string XML{};  // empty for composite bundles
};

struct FiltersetResult {
  Filterset Set{};
  bool Changed = false;
};

// One "rule" element; attributes left out when empty, in this order.
struct FiltersetRule {
  std::string ID{};
  std::string Type{};
  std::string StreamTags{};
  std::string Metric{};
  std::string MetricAutoAdd{};
  std::vector<std::string> Metrics{};
};

struct FiltersetXML {
  std::string Name{};
  std::string Seq{};
  std::string Cull{};
  std::vector<FiltersetRule> Rules{};
  std::string SeqEl{};

  errors::Result<std::string> Marshal() const;
};

// The bundle types whose agents collect metrics without a list.
bool isFlexModule(std::string_view type);

// The JSON array of one "type:expression[+++TF:third]" text per metric filter, and a line feed.
std::string filterRulesText(const std::vector<std::vector<std::string>>& filters);

// "^(?:name|name)$" over every metric name with the expression metacharacters escaped.
std::string metricNamesExpression(const std::vector<Metric>& metrics);

// The document of the bundle's filter set over its stored row.
errors::Result<std::string> renderFilterset(const CheckBundle& bundle, const db::CheckFilter& row);

}  // namespace dravik::check
