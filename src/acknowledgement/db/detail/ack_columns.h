// What the acknowledgement store's reads share: the statement of an account's acknowledgements,
// how one of its rows is read.
#pragma once

#include <cstdint>

#include "acknowledgement/db/ack_record.h"
#include "errors/errors.h"

namespace dravik::acknowledgement::db::detail {

inline constexpr std::string_view kAckSelect =
    "SELECT acks.ack_id, acks.case_id, acks.user_id, EXTRACT(EPOCH FROM acks.acked_on)::bigint, "
    "EXTRACT(EPOCH FROM acks.acked_until)::bigint, acks.active, acks.last_modified_by, "
    "EXTRACT(EPOCH FROM acks.last_modified_on)::bigint, acks.notes, cases.account_id "
    "FROM acks JOIN cases ON cases.case_id = acks.case_id WHERE cases.account_id = $1";

// Rows written by other components may leave the user columns and the change time empty; they
// read as 0.
template <class Row>
errors::Result<Ack> scanAck(Row& row) {
  Ack a;
  std::optional<std::int32_t> user, modifiedBy;
  std::optional<std::int64_t> modifiedOn;
  if (auto st = row.Scan(&a.AckID, &a.CaseID, &user, &a.AckedOn, &a.AckedUntil, &a.Active, &modifiedBy, &modifiedOn,
                         &a.Notes, &a.AccountID);
      !st) {
    return std::unexpected(std::move(st.error()));
  }
  a.UserID = user.value_or(0);
  a.LastModifiedBy = modifiedBy.value_or(0);
  a.LastModifiedOn = modifiedOn.value_or(0);
  return a;
}

}  // namespace dravik::acknowledgement::db::detail
