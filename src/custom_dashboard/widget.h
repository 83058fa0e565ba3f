// A dashboard widget as the API shows it: its JSON form is the configuration object alone, which
// the web front end composes. The server reads "widget_uuid", "widget_type",
// "custom_dashboard_uuid" and the "metric_key" of each "metrics" entry, and keeps every other
// member as it came.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "custom_dashboard/db/widget.h"
#include "errors/errors.h"
#include "json/json.h"
#include "json/stream.h"

namespace dravik::custom_dashboard {

inline constexpr std::string_view kWidgetPrefix = "/custom_dashboard/widget/";
inline constexpr std::string_view kDashboardPrefix = "/custom_dashboard/";

struct Widget {
  std::string CID{};                             // kWidgetPrefix and the widget's UUID
  std::optional<std::string> Config{};           // the configuration object as JSON text
  std::optional<std::string> CustomDashboard{};  // kDashboardPrefix and the dashboard's UUID
  std::optional<std::string> WidgetType{};
  // ToJSON's text, kept by DecodeMetricQueryUUIDs so that WriteJSON needs no second decoding of
  // Config; ConfigIsWritten where Config itself is that text (what the server stored), so that it
  // is not copied. Whoever changes Config afterwards clears both.
  std::optional<std::string> WrittenConfig{};
  bool ConfigIsWritten = false;

  // The writer: the configuration object with its members sorted by key (at every depth) and its
  // numbers as doubles. A widget without configuration, or one that does not decode as one JSON
  // object, is refused with "InvalidValue".
  errors::Result<json::Value> ToJSON() const;
  errors::Result<std::string> MarshalJSON() const;
  // The text json::Write gives for ToJSON(), in place; fails where ToJSON does.
  errors::Status WriteJSON(json::Stream& out) const;

  // The reader: fills the record from the configuration object. A "widget_uuid" string names
  // the widget; without one the record's "_cid", else a new UUID, does and is added to the object.
  // "widget_type" and "custom_dashboard_uuid" must be strings. A value that is not an object fails
  // with the decoder's text (IsDecodeFailure tells it from the record's own refusals).
  errors::Status UnmarshalJSON(const json::Value& value);
  // A new record read from the value.
  static errors::Result<Widget> FromJSON(const json::Value& value);

  // The "metric_key" of each "metrics" entry, in order, duplicates kept; empty without metrics.
  errors::Result<std::vector<std::string>> GetMetricQueryUUIDs() const;
  // The same from one decoding of Config that also keeps WrittenConfig when ToJSON would succeed:
  // a dashboard answer reads each widget's references and then writes it.
  errors::Result<std::vector<std::string>> DecodeMetricQueryUUIDs();
  // ToJSON's text as DecodeMetricQueryUUIDs kept it; null where it kept none.
  const std::string* Written() const {
    if (ConfigIsWritten && Config) return &*Config;
    return WrittenConfig ? &*WrittenConfig : nullptr;
  }

  // The first broken rule of the record, as "invalid widget <field>: <value>".
  errors::Status Validate() const;
};

// Whether a reader's failure is the decoder's (the value does not have the record's shape) rather
// than a refusal by the record's own rules.
bool IsDecodeFailure(const errors::Error& err);

// The stored record, its UUIDs in canonical form; the configuration text is kept as it is.
errors::Result<db::Widget> widgetToDB(const Widget& widget);
Widget widgetFromDB(db::Widget stored);

}  // namespace dravik::custom_dashboard
