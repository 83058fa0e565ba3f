// A check move as callers see it: the check to move (by its "/check_move/" id or "check_id"), the
// broker it ran on when the move was filed, the broker to move it to, and the move's state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check/db/move_record.h"
#include "errors/errors.h"
#include "json/json.h"

namespace dravik::check {

struct CheckMove {
  std::string CID{};        // "/check_move/<check id>"
  std::string BrokerCID{};  // "/broker/<id>" of the agent that ran the check when filed
  std::optional<std::string> Error{};
  std::string Status{};  // "Pending", "In Progress" or "Error"
  std::optional<std::int32_t> CheckID{};
  std::optional<std::string> NewBrokerCID{};

  // Lenient: unknown keys are ignored, "check_id" may be a number (truncated) or a decimal text,
  // and an absent status follows from the error text.
  static errors::Result<CheckMove> FromJSON(const json::Value& v);
  json::Value ToJSON() const;
};

// One page of the account's moves; More when further moves follow.
struct CheckMoves {
  std::vector<CheckMove> List{};
  bool More = false;
};

// The stored row of the record; the agent ids are left 0.
errors::Result<db::CheckMove> checkMoveToDB(const CheckMove& m);
CheckMove checkMoveFromDB(const db::CheckMove& m);

// The text without the first occurrence of the prefix, read as a 32-bit decimal id.
std::optional<std::int32_t> idAfter(std::string_view text, std::string_view prefix);

}  // namespace dravik::check
