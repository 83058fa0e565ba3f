/*
 * Supplies defaults, legacy imports and getters for the broker queue, the alert queue and the
 * brisq publisher. The two queues have separate keys throughout, so a change to the timeout or
 * worker count of one leaves the other as it was. They meet only in the legacy import, where one
 * user and one password entry feed both. The getters read the store on every call and hold no
 * state of their own.
 */
#include "config/keys_mq.h"

#include "config/detail/defaults.h"
#include "config/detail/legacy_mappings.h"
#include "config/store.h"

namespace dravik::config {
namespace detail {

// The array is static so that the returned span outlives the call. Hosts, users and passwords
// default to empty, which for brisq means that no publisher runs until a host is configured. The
// keys written out as literals have no constant in the header and no getter here.
std::span<const KeyDefault> MQDefaults() {
  static constexpr KeyDefault kDefaults[] = {
      {keys::MQHost, ""},
      {keys::MQUser, ""},
      {keys::MQPass, ""},
      {keys::MQExchange, "tavo.alerts"},
      {keys::MQExchangeType, "direct"},
      {keys::MQQueue, "tavo.alerts.maint"},
      {keys::MQBindingKey, ""},
      {keys::MQTimeout, "5s"},
      {keys::MQMaxWorkers, "4096"},
      {keys::MQReconnectDelay, "1s"},
      {"qorvanta/service/api/mq/consumer_tag", "qorvanta.dravik"},
      {keys::MQAlertHost, ""},
      {keys::MQAlertUser, ""},
      {keys::MQAlertPass, ""},
      {keys::MQAlertExchange, "amq.direct"},
      {keys::MQAlertExchangeType, "direct"},
      {keys::MQAlertQueue, "qorvanta.tessel.format"},
      {keys::MQAlertBindingKey, "tessel.format.send"},
      {keys::MQAlertTimeout, "5s"},
      {keys::MQAlertMaxWorkers, "4096"},
      {keys::MQAlertReconnectDelay, "1s"},
      {"qorvanta/service/api/mq/alert/consumer_tag", "qorvanta.dravik"},
      {keys::BRISQHost, ""},
      {keys::BRISQPort, "8765"},
      {keys::BRISQSender, "dravik//mem:drop,private,backlog=4096"},
      {keys::BRISQPass, ""},
      {keys::BRISQExchange, ""},
      {keys::BRISQProgram, "prefix:"},
      {keys::BRISQLoginTimeout, "10s"},
      {"qorvanta/service/api/brisq/workers", "4"},
  };
  return kDefaults;
}

// Only user and password are shared with the alert queue. MQ::host goes to the broker queue alone,
// so the alert host is not filled from the legacy files here.
errors::Status mqLoadQorvConfig(const configMap& legacy) {
  CopyLegacyText(legacy, "MQ::host", keys::MQHost);
  CopyLegacyText(legacy, "MQ::user", keys::MQUser);
  // The alert user is written twice, and the order matters: the general MQ::user comes first as
  // the fallback, then the more specific tesselbot entry replaces it. Swapped, the general user
  // would win whenever both entries exist.
  CopyLegacyText(legacy, "MQ::user", keys::MQAlertUser);
  CopyLegacyText(legacy, "MQ::tesselbot::user", keys::MQAlertUser);
  CopyLegacyText(legacy, "MQ::pass", keys::MQPass);
  // There is no separate tesselbot password among these entries, so the alert login uses MQ::pass
  // even when its user came from MQ::tesselbot::user.
  CopyLegacyText(legacy, "MQ::pass", keys::MQAlertPass);
  return {};
}

}  // namespace detail

std::string MQHost() { return GetString(keys::MQHost); }
std::string MQUser() { return GetString(keys::MQUser); }
std::string MQPass() { return GetString(keys::MQPass); }
std::string MQExchange() { return GetString(keys::MQExchange); }
std::string MQExchangeType() { return GetString(keys::MQExchangeType); }
std::string MQQueue() { return GetString(keys::MQQueue); }
std::string MQBindingKey() { return GetString(keys::MQBindingKey); }
std::chrono::nanoseconds MQTimeout() { return GetDuration(keys::MQTimeout); }
std::uint64_t MQMaxWorkers() { return GetUint64(keys::MQMaxWorkers); }
std::chrono::nanoseconds MQReconnectDelay() { return GetDuration(keys::MQReconnectDelay); }

std::string MQAlertHost() { return GetString(keys::MQAlertHost); }
std::string MQAlertUser() { return GetString(keys::MQAlertUser); }
std::string MQAlertPass() { return GetString(keys::MQAlertPass); }
std::string MQAlertExchange() { return GetString(keys::MQAlertExchange); }
std::string MQAlertExchangeType() { return GetString(keys::MQAlertExchangeType); }
std::string MQAlertQueue() { return GetString(keys::MQAlertQueue); }
std::string MQAlertBindingKey() { return GetString(keys::MQAlertBindingKey); }
std::chrono::nanoseconds MQAlertTimeout() { return GetDuration(keys::MQAlertTimeout); }
std::uint64_t MQAlertMaxWorkers() { return GetUint64(keys::MQAlertMaxWorkers); }
std::chrono::nanoseconds MQAlertReconnectDelay() { return GetDuration(keys::MQAlertReconnectDelay); }

std::string BRISQHost() { return GetString(keys::BRISQHost); }
// The setting is read as 64 bits and the cast keeps it modulo 65536: 8765 stays 8765, but 70000
// becomes 4464.
std::uint16_t BRISQPort() { return static_cast<std::uint16_t>(GetUint64(keys::BRISQPort)); }
std::string BRISQSender() { return GetString(keys::BRISQSender); }
std::string BRISQPass() { return GetString(keys::BRISQPass); }
std::string BRISQExchange() { return GetString(keys::BRISQExchange); }
std::string BRISQProgram() { return GetString(keys::BRISQProgram); }
std::chrono::nanoseconds BRISQLoginTimeout() { return GetDuration(keys::BRISQLoginTimeout); }

}  // namespace dravik::config
