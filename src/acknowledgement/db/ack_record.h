// An acknowledgement as stored (a row of acks with the account of its alert), and an alert as an
// acknowledgement save reads it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "errors/errors.h"

namespace dravik::acknowledgement::db {

struct Ack {
  std::int32_t AckID = 0;
  std::int32_t CaseID = 0;
  std::int32_t UserID = 0;
  std::int64_t AckedOn = 0;     // Unix seconds
  std::int64_t AckedUntil = 0;  // Unix seconds; 0 when not given
  bool Active = false;
  std::int32_t LastModifiedBy = 0;
  std::int64_t LastModifiedOn = 0;
  std::optional<std::string> Notes{};
  std::int32_t AccountID = 0;

  // Ids in range, an alert named, notes of at most 10000 bytes.
  errors::Status Validate() const;
};

struct Case {
  std::int32_t CaseID = 0;
  std::int32_t AccountID = 0;
  std::optional<std::int64_t> ClearedOn{};
};

}  // namespace dravik::acknowledgement::db
