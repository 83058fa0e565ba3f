/*
 * Holds the built-in values of the check and e-mail settings, carries some of them over from a
 * legacy configuration map, and offers typed readers. Defaults are plain text; conversion to
 * numbers, durations or account lists happens when a reader is called, so a changed store value
 * shows at the next call. The two loaders read different legacy names and share no state, so
 * neither depends on the other having run.
 */
#include "config/keys_checks_email.h"

#include "config/detail/defaults.h"
#include "config/detail/legacy_mappings.h"
#include "config/store.h"
#include "toolkit/parse_number.h"

namespace dravik::config {
namespace detail {

// The static array keeps the returned span valid after the call. An account list is one text with
// blanks between the ids, and accountIDs relies on GetStringSlice to split it: "1 5751" stands for
// the two accounts 1 and 5751.
std::span<const KeyDefault> CheckEmailDefaults() {
  static constexpr KeyDefault kDefaults[] = {
      {keys::CheckAutoAddMultiplier, "0.25"},
      {keys::CheckMinimumPeriod, "10000"},
      {keys::CheckSelectorAccounts,
       "1 4567 4600 4590 4606 4605 4698 4716 5730 4903 4908 4912 4967 4966 4957 4963 4933"},
      {keys::CheckBrokerModuleAccounts, "1 5751"},
      {keys::CheckSelectorTagVal, "selector"},
      {keys::CheckProcessMoves, "true"},
      {keys::CheckTrapHost, ""},
      {keys::CheckModuleCloudEndpoint, "https://metrics.cloud.example.com"},
      {keys::CheckModuleGreetingName, "broker.example.com"},
      {keys::CheckModuleSNMPCommunity, "public"},
      {"qorvanta/service/api/check/workers", "8"},
      {keys::EmailTemplatePath, "/www/mail-templates"},
      {keys::EmailSMTPMailhost, "smtp.example.com"},
      {keys::EmailSMTPPort, "2525"},
      {keys::EmailSMTPUsername, ""},
      {keys::EmailSMTPPassword, ""},
      {keys::EmailSparkPostAddress, "https://api.mail.example.com"},
      {keys::EmailSparkPostAPIKey, ""},
      {keys::EmailSparkPostTimeout, "30s"},
      {keys::EmailCorpHQAddress1, ""},
      {keys::EmailCorpHQAddress2, ""},
      {keys::EmailCorpHQCity, ""},
      {keys::EmailCorpHQState, ""},
      {keys::EmailCorpHQZipcode, ""},
      {keys::EmailCorpHQPhone, ""},
  };
  return kDefaults;
}

// Three check settings have a legacy source here; the others are left to their defaults or to
// values set elsewhere in the store. "check/selector/tagval" is the legacy name as it stands,
// although its form differs from the "::" names beside it.
errors::Status checkLoadQorvConfig(const configMap& legacy) {
  CopyLegacyText(legacy, "Qorvanta::Metric::default_auto_add_multiplier", keys::CheckAutoAddMultiplier);
  CopyLegacyText(legacy, "Qorvanta::Check::minimum_period", keys::CheckMinimumPeriod);
  CopyLegacyText(legacy, "check/selector/tagval", keys::CheckSelectorTagVal);
  return {};
}

// The legacy names are looked up exactly as written, so their spelling matters: it is
// "SparkPost::APIkey" with a small k, unlike the constant it is copied to. The status returned is
// the default one in every case, so a missing entry is not reported.
errors::Status emailLoadQorvConfig(const configMap& legacy) {
  CopyLegacyText(legacy, "SMTP::Mailhost", keys::EmailSMTPMailhost);
  CopyLegacyText(legacy, "SMTP::Port", keys::EmailSMTPPort);
  CopyLegacyText(legacy, "SMTP::Username", keys::EmailSMTPUsername);
  CopyLegacyText(legacy, "SMTP::Password", keys::EmailSMTPPassword);
  CopyLegacyText(legacy, "SparkPost::Address", keys::EmailSparkPostAddress);
  CopyLegacyText(legacy, "SparkPost::APIkey", keys::EmailSparkPostAPIKey);
  CopyLegacyText(legacy, "SparkPost::Timeout", keys::EmailSparkPostTimeout);
  CopyLegacyText(legacy, "Qorvanta::CorpHQ::Address1", keys::EmailCorpHQAddress1);
  CopyLegacyText(legacy, "Qorvanta::CorpHQ::Address2", keys::EmailCorpHQAddress2);
  CopyLegacyText(legacy, "Qorvanta::CorpHQ::City", keys::EmailCorpHQCity);
  CopyLegacyText(legacy, "Qorvanta::CorpHQ::State", keys::EmailCorpHQState);
  CopyLegacyText(legacy, "Qorvanta::CorpHQ::Zipcode", keys::EmailCorpHQZipcode);
  CopyLegacyText(legacy, "Qorvanta::CorpHQ::Phone", keys::EmailCorpHQPhone);
  return {};
}

}  // namespace detail

namespace {

// Items that ParseDecimalInt32 does not accept are left out without a report, so the result can be
// shorter than the configured list, or empty. Order and duplicates stay as configured.
std::vector<std::int32_t> accountIDs(std::string_view key) {
  std::vector<std::int32_t> ids;
  for (const auto& item : GetStringSlice(key)) {
    if (auto id = toolkit::ParseDecimalInt32(item)) ids.push_back(*id);
  }
  return ids;
}

}  // namespace

// The default is the text "0.25", which GetFloat64 turns into the number 0.25.
double CheckAutoAddMultiplier() { return GetFloat64(keys::CheckAutoAddMultiplier); }
std::int64_t CheckMinimumPeriod() { return GetInt64(keys::CheckMinimumPeriod); }
std::string CheckSelectorTagVal() { return GetString(keys::CheckSelectorTagVal); }
std::vector<std::int32_t> CheckSelectorAccounts() { return accountIDs(keys::CheckSelectorAccounts); }
std::vector<std::int32_t> CheckBrokerModuleAccounts() { return accountIDs(keys::CheckBrokerModuleAccounts); }
bool CheckProcessMoves() { return GetBool(keys::CheckProcessMoves); }
std::string CheckTrapHost() { return GetString(keys::CheckTrapHost); }
std::string CheckModuleCloudEndpoint() { return GetString(keys::CheckModuleCloudEndpoint); }
std::string CheckModuleGreetingName() { return GetString(keys::CheckModuleGreetingName); }
std::string CheckModuleSNMPCommunity() { return GetString(keys::CheckModuleSNMPCommunity); }

std::string EmailTemplatePath() { return GetString(keys::EmailTemplatePath); }
std::string EmailSMTPMailhost() { return GetString(keys::EmailSMTPMailhost); }
// The port stays text, "2525" by default, and is not checked to be a number here; a caller that
// needs one has to convert it and handle a bad value.
std::string EmailSMTPPort() { return GetString(keys::EmailSMTPPort); }
std::string EmailSMTPUsername() { return GetString(keys::EmailSMTPUsername); }
std::string EmailSMTPPassword() { return GetString(keys::EmailSMTPPassword); }
std::string EmailSparkPostAddress() { return GetString(keys::EmailSparkPostAddress); }
std::string EmailSparkPostAPIKey() { return GetString(keys::EmailSparkPostAPIKey); }
// The setting carries its own unit, as in the default "30s", and is handed out in nanoseconds; a
// caller wanting seconds must convert with duration_cast.
std::chrono::nanoseconds EmailSparkPostTimeout() { return GetDuration(keys::EmailSparkPostTimeout); }
std::string EmailCorpHQAddress1() { return GetString(keys::EmailCorpHQAddress1); }
std::string EmailCorpHQAddress2() { return GetString(keys::EmailCorpHQAddress2); }
std::string EmailCorpHQCity() { return GetString(keys::EmailCorpHQCity); }
std::string EmailCorpHQState() { return GetString(keys::EmailCorpHQState); }
std::string EmailCorpHQZipcode() { return GetString(keys::EmailCorpHQZipcode); }
std::string EmailCorpHQPhone() { return GetString(keys::EmailCorpHQPhone); }

}  // namespace dravik::config
