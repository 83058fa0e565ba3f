// The rules a stored account obeys, and the defaults of a new one.
#include <algorithm>

#include "account/db/account.h"
#include "account/db/detail/checks.h"
#include "toolkit/email_address.h"
#include "toolkit/uuid.h"

namespace dravik::account::db {
namespace {

// Checks an account record field by field and fills the gaps of a new one. Both entry points
// answer with an empty status or with the first rule broken, naming its field, so the order of the
// checks decides which error a caller sees. A new account must bring its name, URL and UUID; its
// other gaps get defaults, which then pass through the same checks as given values. In the plain
// check an unset optional field passes.
constexpr std::size_t kMaxText = 500;
const std::string kLengthValue = "maximum length for this value is 500 characters";

errors::Status invalid(std::string_view field, const auto& value) {
  return std::unexpected(errors::Validation("account", field, value));
}

// The limit is inclusive and counted in bytes: 500 pass, 501 fail, and an unset text is never too
// long.
bool tooLong(const std::optional<std::string>& text) { return text && text->size() > kMaxText; }

// The result is a view into the argument and must not outlive it. For " a b " first is 1 and last
// is 3, so the three characters from 1 remain; a text of nothing but space gives an empty view.
std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

bool isOneOf(const std::string& text, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), text) != words.end();
}

}  // namespace

errors::Status Account::Validate() const {
  // Zero passes, since both writes take it to mean that no id was given.
  if (AccountID < 0) return invalid("account_id", AccountID);
  if (Status && !isOneOf(*Status, {"active", "canceled", "inactive"})) return invalid("status", *Status);
  if (tooLong(AccountName)) return invalid("account_name", kLengthValue);
  if (AccountTimezone) {
    if (trimmed(*AccountTimezone).empty()) return invalid("timezone", *AccountTimezone);
    if (!detail::KnownTimeZone(*AccountTimezone)) return invalid("timezone", *AccountTimezone);
  }
  if (AccountOwner && *AccountOwner <= 0) return invalid("owner", *AccountOwner);
  if (tooLong(AccountOwnerEmail)) return invalid("account_owner_email", kLengthValue);
  if (AccountOwnerEmail && !toolkit::ParseEmailAddress(*AccountOwnerEmail)) {
    return invalid("owner email", *AccountOwnerEmail);
  }
  if (TechnicalContact && *TechnicalContact <= 0) return invalid("technical contact", *TechnicalContact);
  if (BillingContact && *BillingContact <= 0) return invalid("billing contact", *BillingContact);
  if (AdministrativeContact && *AdministrativeContact <= 0) {
    return invalid("administrative contact", *AdministrativeContact);
  }
  if (AccountURL && !detail::ParsesAsURL(*AccountURL)) return invalid("URL", *AccountURL);
  const std::pair<const std::optional<std::string>*, std::string_view> texts[] = {
      {&Address1, "address1"},       {&Address2, "address2"}, {&City, "city"},           {&StateProv, "state_prov"},
      {&PostalCode, "postal_code"}, {&Phone, "phone"},       {&Extension, "extension"}, {&Description, "description"},
  };
  for (const auto& [text, field] : texts) {
    if (tooLong(*text)) return invalid(field, kLengthValue);
  }
  if (tooLong(CCEmail)) return invalid("cc_email", kLengthValue);
  if (CCEmail && !toolkit::ParseEmailAddress(*CCEmail)) return invalid("cc email", *CCEmail);
  if (AccountUUID && !toolkit::ParseUUID(*AccountUUID)) return invalid("UUID", *AccountUUID);
  // -1 is let through beside the positive ids, while 0 and -2 are refused.
  if (TolvarClusterID && *TolvarClusterID != -1 && *TolvarClusterID <= 0) {
    return invalid("tolvar cluster ID", *TolvarClusterID);
  }
  if (MetricLimit && *MetricLimit < 0) return invalid("metric limit", *MetricLimit);
  if (MetricsUsed && *MetricsUsed < 0) return invalid("metrics used", *MetricsUsed);
  // An empty text passes here because the dashboard step of the writes turns it into NULL when a
  // type is present.
  if (DefaultDashboardUUID && !DefaultDashboardUUID->empty() && !toolkit::ParseUUID(*DefaultDashboardUUID)) {
    return invalid("default_dashboard_uuid", *DefaultDashboardUUID);
  }
  if (DefaultDashboardType && !isOneOf(*DefaultDashboardType, {"custom", "legacy", "service"})) {
    return invalid("default_dashboard_type", *DefaultDashboardType);
  }
  if (KavuDataURL && !detail::ParsesAsURL(*KavuDataURL)) return invalid("kavu_data_url", *KavuDataURL);
  return {};
}

errors::Status Account::ValidateCreate() {
  if (!Status) Status = "active";
  // A failure from here on leaves the defaults set so far in the record, so a caller that must
  // keep its own record intact passes a copy, as CreateAccount does.
  if (!AccountName) return invalid("account_name", "must not be null");
  if (!AccountTimezone) AccountTimezone = "UTC";
  if (!PaymentMethod) PaymentMethod = "po";
  if (!AccountOwner) AccountOwner = 1;
  // The contacts follow the owner, so the owner's default has to be set first: owner 7 without
  // contacts gives 7 three times.
  if (!TechnicalContact) TechnicalContact = AccountOwner;
  if (!BillingContact) BillingContact = AccountOwner;
  if (!AdministrativeContact) AdministrativeContact = AccountOwner;
  if (!AccountURL) return invalid("account_url", "must not be null");
  if (!AccountUUID) return invalid("account_uuid", "must not be null");
  if (!DefaultDashboardType) DefaultDashboardType = "legacy";
  if (!LevelOfContinuity) LevelOfContinuity = 0;
  if (!BillingCycleStartOn) BillingCycleStartOn = "now()";
  if (!BillingCycle) BillingCycle = "1 mon";
  if (!RequireAuthType) RequireAuthType = 0;
  return Validate();
}

}  // namespace dravik::account::db
