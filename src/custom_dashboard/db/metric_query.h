// A dashboard metric query as custom_dashboard_metric_queries keeps it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "errors/errors.h"

namespace dravik::custom_dashboard::db {

struct MetricQuery {
  std::string QueryUUID{};  // canonical; empty before the first save
  std::optional<std::int32_t> AccountID{};
  std::optional<std::string> Title{};
  std::optional<std::int32_t> LastModifiedBy{};
  std::optional<std::int64_t> LastModifiedOn{};  // Unix seconds
  std::optional<std::string> Query{};
  std::optional<std::string> ZELK{};
  std::optional<std::string> Transform{};  // "average", "counter", "counter_cum" or "derive"
  std::optional<std::string> Units{};
  std::optional<bool> Stream{};
  std::optional<bool> IsShared{};  // a shared query outlives the widgets that draw it

  // The first broken rule as "invalid custom_dashboard_metric_query <field>: <value>".
  errors::Status Validate() const;
};

// Whether the text is one of the four transforms.
bool IsTransform(std::string_view text);

}  // namespace dravik::custom_dashboard::db
