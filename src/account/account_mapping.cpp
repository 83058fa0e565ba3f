// Conversions between the account API record and the account store's records.
#include <fmt/format.h>

#include "account/account.h"
#include "toolkit/parse_number.h"

namespace dravik::account {
namespace {

// The id after the first occurrence of the prefix, wherever it stands; a bare number is taken too.
std::optional<std::int32_t> idAfter(std::string_view text, std::string_view prefix) {
  // Only the prefix itself is cut out and the rest is parsed as one number, so "/user/7" and "7"
  // both give 7. A text that doesn't parse gives an empty optional, which callers turn into a
  // validation error.
  std::string rest(text);
  if (auto at = rest.find(prefix); at != std::string::npos) rest.erase(at, prefix.size());
  return toolkit::ParseDecimalInt32(rest);
}

// Marks the payment methods that carry a trial length: "free_30" gives the length "30".
constexpr std::string_view kTrialPrefix = "free_";

}  // namespace

// Fills only what the stored record holds. Usage, contact groups, invites, members and the token
// keep their defaults for the caller to set.
Account accountFromDB(const db::Account& s) {
  Account a;
  a.CID = fmt::format("/account/{}", s.AccountID);
  a.AccountUUID = s.AccountUUID;
  a.Address1 = s.Address1;
  a.Address2 = s.Address2;
  a.CCEmail = s.CCEmail;
  a.City = s.City;
  a.Country = s.CountryCode;
  a.CreatedOn = s.CreatedOnEpoch;
  a.Description = s.Description;
  a.StateProv = s.StateProv;
  a.Timezone = s.AccountTimezone;
  a.DefaultDashboardUUID = s.DefaultDashboardUUID;
  a.DefaultDashboardType = s.DefaultDashboardType;
  a.KavuDataURL = s.KavuDataURL;
  a.TolvarClusterID = s.TolvarClusterID;
  if (s.AccountName) a.Name = *s.AccountName;
  if (s.AccountOwner) a.OwnerCID = fmt::format("/user/{}", *s.AccountOwner);
  // Other payment methods leave the trial length absent. Exactly "free_" gives a present empty
  // text, which the answer writes as "".
  if (s.PaymentMethod && s.PaymentMethod->starts_with(kTrialPrefix)) {
    a.TrialLength = s.PaymentMethod->substr(kTrialPrefix.size());
  }
  if (s.AccountURL) a.UIBaseURL = *s.AccountURL;
  return a;
}

errors::Result<db::Account> accountToDB(const Account& v) {
  db::Account s;
  s.Status = "active";
  // Without a "_cid" the id stays 0, the record's default, and that is no error here.
  if (!v.CID.empty()) {
    auto id = idAfter(v.CID, "/account/");
    if (!id) return std::unexpected(errors::Validation("account", "_cid", v.CID));
    s.AccountID = *id;
  }
  // Optional fields are copied as they are, so absent stays absent and a present empty text stays
  // present.
  s.AccountUUID = v.AccountUUID;
  s.Description = v.Description;
  if (!v.OwnerCID.empty()) {
    auto owner = idAfter(v.OwnerCID, "/user/");
    if (!owner) return std::unexpected(errors::Validation("account", "_owner", v.OwnerCID));
    s.AccountOwner = *owner;
  }
  s.Address1 = v.Address1;
  s.Address2 = v.Address2;
  s.CCEmail = v.CCEmail;
  s.City = v.City;
  s.CountryCode = v.Country;
  s.StateProv = v.StateProv;
  s.AccountTimezone = v.Timezone;
  s.DefaultDashboardUUID = v.DefaultDashboardUUID;
  s.DefaultDashboardType = v.DefaultDashboardType;
  s.KavuDataURL = v.KavuDataURL;
  s.MetricLimit = v.MetricLimit;
  s.TolvarClusterID = v.TolvarClusterID;
  // The API record holds these two as plain texts, where empty stands for not given, so an empty
  // one becomes an absent field.
  if (!v.Name.empty()) s.AccountName = v.Name;
  if (!v.UIBaseURL.empty()) s.AccountURL = v.UIBaseURL;
  return s;
}

std::vector<Limit> accountUsageFromDB(const db::AccountLimits& l) {
  const Limit rows[] = {
      {.Used = l.PublicMetricsUsed, .Limit = l.PublicMetricLimit, .Type = "Public"},
      {.Used = l.EnterpriseMetricsUsed, .Limit = l.EnterpriseMetricLimit, .Type = "Enterprise"},
      {.Used = l.MetricsUsed, .Limit = l.MetricLimit, .Type = "Metrics"},
      {.Used = l.HostsUsed, .Limit = l.HostLimit, .Type = "Host"},
  };
  std::vector<Limit> out;
  for (const auto& row : rows) {
    // Either number is enough: a limit of 0 with 3 used is kept, while a row with 0 and 0 is
    // dropped.
    if (row.Limit > 0 || row.Used > 0) out.push_back(row);
  }
  return out;
}

// Copies the role name unchecked, even when empty, and leaves RoleID at 0, since no role is looked
// up here.
errors::Result<db::UserAccountRole> userToDB(const User& v, std::int32_t accountID) {
  auto id = idAfter(v.UserCID, "/user/");
  if (!id) return std::unexpected(errors::Validation("user", "CID", v.UserCID));
  return db::UserAccountRole{.UserID = *id, .AccountID = accountID, .RoleID = 0, .RoleName = v.Role};
}

}  // namespace dravik::account
