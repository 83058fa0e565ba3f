// A dashboard widget as custom_dashboard_widgets keeps it: the configuration object as text, with
// the members the server reads copied into columns of their own.
#pragma once

#include <optional>
#include <string>

#include "errors/errors.h"

namespace dravik::custom_dashboard::db {

struct Widget {
  std::string WidgetUUID{};           // canonical; empty before the first save
  std::string CustomDashboardUUID{};  // canonical; the dashboard it belongs to
  std::optional<std::string> WidgetType{};
  std::optional<std::string> Config{};  // the whole configuration object as JSON text

  // The first broken rule as "invalid custom_dashboard_widget <field>: <value>".
  errors::Status Validate() const;
};

}  // namespace dravik::custom_dashboard::db
