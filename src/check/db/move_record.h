// A filed check move as stored: the check, the agents it leaves and goes to with their broker
// groups, and the failure text that also marks a move a worker holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "json/json.h"

namespace dravik::check::db {

struct CheckMove {
  std::int32_t CheckID = 0;
  std::int32_t FromTavoID = 0;
  std::int32_t BrokerID = 0;  // the from-agent's group, read only
  std::int32_t ToTavoID = 0;
  std::int32_t NewBrokerID = 0;  // the to-agent's group, read only
  // None: pending; "in progress": claimed by a worker; any other text: why the move failed.
  std::optional<std::string> Error{};
  std::string Status{};  // "Pending", "In Progress" or "Error", computed by the reads

  errors::Status Validate() const;
  json::Value ToJSON() const;
};

struct CheckMoveList {
  std::vector<CheckMove> Moves{};
  bool More = false;
};

}  // namespace dravik::check::db
