// A custom dashboard as the API shows it, with its widgets and the metric queries they draw.
// Every key is written, absent values as null; "_widgets" and "_metrics" are null when empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "custom_dashboard/db/dashboard.h"
#include "custom_dashboard/metric_query.h"
#include "custom_dashboard/widget.h"
#include "errors/errors.h"
#include "json/json.h"
#include "json/stream.h"

namespace dravik::custom_dashboard {

struct CustomDashboard {
  std::string CID{};                            // "_cid", kDashboardPrefix and the UUID
  std::int32_t AccountID = 0;                   // never in JSON
  std::optional<std::int64_t> Created{};        // "_created", Unix seconds
  std::optional<std::string> CreatedBy{};       // "_created_by", "/user/<id>"
  std::optional<std::int64_t> LastModified{};   // "_last_modified", Unix seconds
  std::optional<std::string> LastModifiedBy{};  // "_last_modified_by", "/user/<id>"
  std::vector<MetricQuery> Metrics{};           // "_metrics"
  std::vector<Widget> Widgets{};                // "_widgets", each as its configuration object
  std::optional<bool> Active{};                 // "active"
  std::optional<bool> Private{};                // "private"
  std::optional<std::string> Options{};         // "options"
  std::optional<std::string> Tabs{};            // "tabs"
  std::optional<std::string> Title{};           // "title"

  // Fails only when a widget's writer does.
  errors::Result<json::Value> ToJSON() const;
  // The text json::Write gives for ToJSON(), written without building the dashboard's document
  // (a list of dashboards is answered this way); fails where ToJSON does, the text then cut short.
  errors::Status WriteJSON(json::Stream& out) const;
  // Unknown keys are ignored and null counts as absent; "_widgets" entries go through the widget
  // reader, so its refusals stand. A key of the wrong kind is a decoder failure
  // (IsDecodeFailure).
  static errors::Result<CustomDashboard> FromJSON(const json::Value& value);
  // The first broken rule, as "invalid custom_dashboard <field>: <value>".
  errors::Status Validate() const;
};

// The stored record: the UUID of "_cid" in canonical form, and the flags, title, tabs and options
// when present. Account, writers and times are the store's.
errors::Result<db::CustomDashboard> customDashboardToDB(const CustomDashboard& dashboard);
// Without widgets and metric queries, which the service adds.
CustomDashboard customDashboardFromDB(const db::CustomDashboard& stored);

}  // namespace dravik::custom_dashboard
