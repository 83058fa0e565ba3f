// Settings of the checks and of e-mail. The SMTP password and the mail API key are secrets: never
// log them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dravik::config {

namespace keys {
inline constexpr std::string_view CheckAutoAddMultiplier = "qorvanta/service/api/metric/default_auto_add_multiplier";
inline constexpr std::string_view CheckMinimumPeriod = "qorvanta/service/api/check/minimum_period";
inline constexpr std::string_view CheckSelectorAccounts = "qorvanta/service/api/check/selector/accounts";
inline constexpr std::string_view CheckBrokerModuleAccounts = "qorvanta/service/api/check/broker_module/accounts";
inline constexpr std::string_view CheckSelectorTagVal = "qorvanta/service/api/check/selector/tagval";
inline constexpr std::string_view CheckProcessMoves = "qorvanta/service/api/check/process_moves";
inline constexpr std::string_view CheckTrapHost = "qorvanta/service/api/check/trap_host";
inline constexpr std::string_view CheckModuleCloudEndpoint = "qorvanta/service/api/check/module/cloud_endpoint";
inline constexpr std::string_view CheckModuleGreetingName = "qorvanta/service/api/check/module/greeting_name";
inline constexpr std::string_view CheckModuleSNMPCommunity = "qorvanta/service/api/check/module/snmp_community";
inline constexpr std::string_view EmailTemplatePath = "qorvanta/service/api/email/template_path";
inline constexpr std::string_view EmailSMTPMailhost = "qorvanta/service/api/email/smtp/mailhost";
inline constexpr std::string_view EmailSMTPPort = "qorvanta/service/api/email/smtp/port";
inline constexpr std::string_view EmailSMTPUsername = "qorvanta/service/api/email/smtp/username";
inline constexpr std::string_view EmailSMTPPassword = "qorvanta/service/api/email/smtp/password";
inline constexpr std::string_view EmailSparkPostAddress = "qorvanta/service/api/email/sparkpost/address";
inline constexpr std::string_view EmailSparkPostAPIKey = "qorvanta/service/api/email/sparkpost/api_key";
inline constexpr std::string_view EmailSparkPostTimeout = "qorvanta/service/api/email/sparkpost/timeout";
inline constexpr std::string_view EmailCorpHQAddress1 = "qorvanta/corphq/address1";
inline constexpr std::string_view EmailCorpHQAddress2 = "qorvanta/corphq/address2";
inline constexpr std::string_view EmailCorpHQCity = "qorvanta/corphq/city";
inline constexpr std::string_view EmailCorpHQState = "qorvanta/corphq/state";
inline constexpr std::string_view EmailCorpHQZipcode = "qorvanta/corphq/zipcode";
inline constexpr std::string_view EmailCorpHQPhone = "qorvanta/corphq/phone";
}  // namespace keys

// Checks.
double CheckAutoAddMultiplier();
std::int64_t CheckMinimumPeriod();  // milliseconds
std::string CheckSelectorTagVal();
// Accounts allowed the "selector" metric-filter rule, and the "broker" check module. Either a list
// or a text of ids separated by blanks; entries that are no 32-bit decimal are ignored.
std::vector<std::int32_t> CheckSelectorAccounts();
std::vector<std::int32_t> CheckBrokerModuleAccounts();
bool CheckProcessMoves();
std::string CheckTrapHost();  // host of the public httptrap endpoint; empty: none
// Defaults the check-module catalogue offers for the cloud metrics URL, the SMTP greeting host and
// the SNMP read community.
std::string CheckModuleCloudEndpoint();
std::string CheckModuleGreetingName();
std::string CheckModuleSNMPCommunity();

// E-mail.
std::string EmailTemplatePath();
std::string EmailSMTPMailhost();
std::string EmailSMTPPort();  // a text
std::string EmailSMTPUsername();
std::string EmailSMTPPassword();
std::string EmailSparkPostAddress();
std::string EmailSparkPostAPIKey();
std::chrono::nanoseconds EmailSparkPostTimeout();
std::string EmailCorpHQAddress1();
std::string EmailCorpHQAddress2();
std::string EmailCorpHQCity();
std::string EmailCorpHQState();
std::string EmailCorpHQZipcode();
std::string EmailCorpHQPhone();

}  // namespace dravik::config
