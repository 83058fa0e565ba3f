/*
 * Checks a stored acknowledgement's fields in order and reports the first one out of range.
 */
#include "acknowledgement/db/ack_record.h"

namespace dravik::acknowledgement::db {

errors::Status Ack::Validate() const {
  // 0 passes because it marks an acknowledgement not yet stored; SaveAcknowledgement inserts for 0
  // and updates otherwise.
  if (AckID < 0) return std::unexpected(errors::Validation("ack", "ack_id", AckID));
  // Unlike the other ids, 0 is refused: an acknowledgement must name its alert.
  if (CaseID < 1) return std::unexpected(errors::Validation("ack", "case_id", CaseID));
  if (UserID < 0) return std::unexpected(errors::Validation("ack", "user_id", UserID));
  if (LastModifiedBy < 0) return std::unexpected(errors::Validation("ack", "last_modified_by", LastModifiedBy));
  if (Notes && Notes->size() > 10000) {
    return std::unexpected(errors::Validation("ack", "notes", "maximum length for this field is 10,000 characters"));
  }
  if (AccountID < 0) return std::unexpected(errors::Validation("ack", "account_id", AccountID));
  return {};
}

}  // namespace dravik::acknowledgement::db
