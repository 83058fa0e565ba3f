// The API form of an account: the JSON body that account reads answer and updates and creations
// accept, and its mappings to and from the account store's records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "account/db/account.h"
#include "account/db/limits.h"
#include "account/db/roles.h"
#include "errors/errors.h"
#include "json/json.h"
#include "json/stream.h"

namespace dravik::account {

// One usage row of the account's limits; every key is always written.
struct Limit {
  std::int32_t Used = 0;  // "_used"
  std::int32_t Limit = 0;  // "_limit"
  std::string Type{};      // "_type": "Public", "Enterprise", "Metrics" or "Host"

  json::Value ToJSON() const;
};

// One pending invite.
struct Invite {
  std::string Email{};  // "email", always written
  std::string Role{};   // "role", left out when empty

  json::Value ToJSON() const;
  static errors::Result<Invite> FromJSON(const json::Value& value);
};

// One member with one role.
struct User {
  std::string UserCID{};  // "user": "/user/" and the id, always written
  std::string Role{};     // "role", left out when empty

  json::Value ToJSON() const;
  static errors::Result<User> FromJSON(const json::Value& value);
};

// Optional fields are left out of answers when absent and written when present, even empty or 0;
// plain texts and lists are left out when empty. In bodies an absent (or null) list leaves the
// stored set alone, while a present one, even empty, is the whole wanted set.
struct Account {
  std::optional<std::string> AccountUUID{};           // "_account_uuid"
  std::optional<std::string> AuthToken{};             // "_auth_token" (answers of a creation only)
  std::optional<std::string> KavuDataURL{};           // "_kavu_data_url"
  std::string CID{};                                  // "_cid"
  std::vector<std::string> ContactGroups{};           // "_contact_groups"
  std::optional<std::int64_t> CreatedOn{};            // "_created_on", Unix seconds
  std::string OwnerCID{};                             // "_owner"
  std::optional<std::int32_t> TolvarClusterID{};      // "_tolvar_cluster_id"
  std::optional<std::string> TrialLength{};           // "_trial_length"
  std::string UIBaseURL{};                            // "_ui_base_url"
  std::vector<Limit> Usage{};                         // "_usage"
  std::optional<std::string> Address1{};              // "address1"
  std::optional<std::string> Address2{};              // "address2"
  std::optional<std::string> CCEmail{};               // "cc_email"
  std::optional<std::string> City{};                  // "city"
  std::optional<std::string> Country{};               // "country_code"
  std::optional<std::string> DefaultDashboardUUID{};  // "default_dashboard_uuid"
  std::optional<std::string> DefaultDashboardType{};  // "default_dashboard_type"
  std::optional<std::string> Description{};           // "description"
  std::optional<std::vector<Invite>> Invites{};       // "invites"
  std::string Name{};                                 // "name"
  std::optional<std::string> StateProv{};             // "state_prov"
  std::optional<std::string> Timezone{};              // "timezone"
  std::optional<std::vector<User>> Users{};           // "users"
  std::optional<std::int32_t> MetricLimit{};          // "metric_limit", read from bodies, never written

  // The answer's JSON object, keys in the order above.
  json::Value ToJSON() const;
  // The same object written straight into an answer, without building the document.
  void WriteJSON(json::Stream& out) const;
  // Reads a body. Keys the server sets are ignored except "_cid", "_owner", "_account_uuid",
  // "_kavu_data_url", "_tolvar_cluster_id" and "_ui_base_url"; unknown keys are ignored. A value
  // of the wrong kind is "InvalidValue".
  static errors::Result<Account> FromJSON(const json::Value& value);
};

// The stored account as an API record, without the gathered lists; never fails.
Account accountFromDB(const db::Account& stored);
// The API record as a stored account with the status "active"; a "_cid" or "_owner" that is not a
// number once its prefix is removed is a validation error ("_cid" is checked first).
errors::Result<db::Account> accountToDB(const Account& v);
// The usage rows of the limits whose limit or used count is above 0, in a fixed order.
std::vector<Limit> accountUsageFromDB(const db::AccountLimits& limits);
// One member entry as a user-role link of the account, the role given by its name.
errors::Result<db::UserAccountRole> userToDB(const User& v, std::int32_t accountID);

}  // namespace dravik::account
