// The stored account record, which is also the value of the account's cache entries under
// "Qorvanta::Account::" and the account id or URL. Other processes read those entries, so the
// JSON form here is shared data: field order, the ids written as strings, sets as objects.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"

namespace dravik::account::db {

// The version every database read stamps on the record; older entries are read again.
inline constexpr std::uint32_t AccountRecordVersion = 2;

// Preferences: each name with the JSON text of its value (objects inside with sorted keys,
// numbers as doubles in their shortest form, as other readers of the cache entry write them).
using PreferenceMap = std::map<std::string, std::string>;

struct Account {
  std::int32_t AccountID = 0;
  std::optional<std::string> AccountName;
  std::optional<std::string> Status;
  std::optional<std::string> PaymentMethod;
  std::optional<std::string> CreatedOn;
  std::optional<std::int64_t> CreatedOnEpoch;
  std::optional<std::string> EndedOn;
  std::optional<std::int64_t> EndedOnEpoch;
  std::optional<std::int32_t> LevelOfContinuity;
  std::optional<std::string> AccountTimezone;
  std::optional<std::int32_t> AccountOwner;
  std::optional<std::string> AccountOwnerEmail;
  std::optional<std::int32_t> TechnicalContact;
  std::optional<std::int32_t> BillingContact;
  std::optional<std::int32_t> AdministrativeContact;
  std::optional<std::string> AccountURL;
  std::optional<std::string> Address1;
  std::optional<std::string> Address2;
  std::optional<std::string> City;
  std::optional<std::string> StateProv;
  std::optional<std::string> CountryCode;
  std::optional<std::string> PostalCode;
  std::optional<std::string> Phone;
  std::optional<std::string> Extension;
  std::optional<std::string> Description;
  std::optional<std::string> BillingCycleStartOn;
  std::optional<std::int64_t> BillingCycleStartOnEpoch;
  // Absent and empty differ for writes: an absent list keeps the stored one, an empty one clears it.
  std::optional<std::vector<std::string>> Permissions;
  std::optional<std::string> BillingCycle;
  std::optional<std::int64_t> BillingCycleMonths;
  PreferenceMap Preferences;
  std::optional<std::string> CCEmail;
  std::optional<double> AutoAddMultiplier;
  std::optional<std::string> AccountUUID;
  std::optional<std::int32_t> RequireAuthType;
  std::optional<std::int32_t> TolvarClusterID;
  std::map<std::int32_t, std::uint8_t> AuthAccessFrom;
  std::map<std::int32_t, std::uint8_t> AuthAccessTo;
  std::optional<std::int32_t> MetricLimit;
  std::optional<std::int32_t> MetricsUsed;
  std::optional<std::string> DefaultDashboardUUID;
  std::optional<std::string> DefaultDashboardType;
  std::optional<std::string> KavuDataURL;
  std::uint32_t Version = 0;

  // The first rule the record breaks, as "InvalidValue".
  errors::Status Validate() const;
  // Fills the creation defaults, requires a name, a URL and a UUID, then validates.
  errors::Status ValidateCreate();
};

// The cache form: the JSON object in field order with absent fields left out, then a newline.
errors::Result<std::string> EncodeAccount(const Account& account);
// Reads the cache form; unknown keys are ignored, a value of the wrong kind fails. A JSON null
// gives an empty optional.
errors::Result<std::optional<Account>> DecodeAccount(std::string_view text);

// Reads the JSON text of one object into preferences; anything else fails.
errors::Result<PreferenceMap> DecodePreferences(std::string_view text);
// The JSON text of the object ("{}" when empty).
std::string EncodePreferences(const PreferenceMap& preferences);

}  // namespace dravik::account::db
