#include "alert/db/alert_record.h"

#include <nlohmann/json.hpp>

namespace dravik::alert::db {

errors::Status Alert::Validate() const {
  if (CaseID <= 0) return std::unexpected(errors::Validation("alert", "case_id", CaseID));
  return {};
}

errors::Status AlertForceClear::Validate() const {
  if (CaseID <= 0) return std::unexpected(errors::New(errors::ErrInvalidValue, fmt::format("invalid case id value {}", CaseID)));
  if (UserID <= 0) return std::unexpected(errors::New(errors::ErrInvalidValue, fmt::format("invalid user id value {}", UserID)));
  if (AuthTokenID && *AuthTokenID <= 0) {
    return std::unexpected(
        errors::New(errors::ErrInvalidValue, fmt::format("invalid auth token id value {}", *AuthTokenID)));
  }
  return {};
}

json::Value AlertForceClear::ToJSON() const {
  json::Value out = json::Value::object();
  out["case_id"] = CaseID;
  if (UserID != 0) out["user_id"] = UserID;
  if (AuthTokenID) out["auth_token_id"] = *AuthTokenID;
  out["cleared_on"] = ClearedOn;
  return out;
}

errors::Status ErrorAlert::Validate() const {
  if (Severity < 1 || Severity > 5) return std::unexpected(errors::Validation("error_alert", "severity", Severity));
  return {};
}

}  // namespace dravik::alert::db
