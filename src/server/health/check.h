// The health record of the health route: what GET answers, what PUT reads, and what PUT answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "errors/errors.h"

namespace dravik::server {

struct HealthCheck {
  std::string Service;                // "service"
  std::string CommitID;               // "commit_id"
  std::string BuildTime;              // "build_time"
  std::string Maintenance;            // "maintenance"
  std::uint32_t Health = 0;           // "health"
  std::optional<std::string> Status;  // "maintenance_status", only when given

  // One JSON object and a line feed; empty texts and a zero health are left out, "<", ">" and "&"
  // escaped.
  std::string JSON() const;
};

// Reads the first JSON value of a PUT body as a health record; names it does not know are
// ignored. A value of the wrong type is "InvalidValue" "unable to decode request JSON: " with the
// fault, and a health other than 0 outside the HTTP statuses 100 to 599 is "InvalidValue" too.
errors::Result<HealthCheck> ParseHealthCheck(std::string_view body);

}  // namespace dravik::server
