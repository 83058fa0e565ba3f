/*
 * Supplies the built-in values, the legacy imports and the typed getters for the time-series
 * client and the broker agent client. The table holds each default as text, and the two load
 * functions pass entries of the legacy map on to the same keys. The getters keep no copy: a call
 * looks its key up in the store and converts the text to the declared type, so a default must be
 * written in a form that its getter can parse.
 */
#include "config/keys_lumbra.h"

#include "config/detail/defaults.h"
#include "config/detail/legacy_mappings.h"
#include "config/store.h"

namespace dravik::config {
namespace detail {

// The span points into a static array, so it stays valid after the return; a local array without
// static would leave it dangling. Two defaults decide behaviour by their sign: -1 for the result
// cache turns result caching off, while 16 for the running marker keeps that marker on for 16
// seconds.
std::span<const KeyDefault> LumbraDefaults() {
  static constexpr KeyDefault kDefaults[] = {
      {keys::LumbraServers, "localhost:8112"},
      {keys::LumbraDenyHosts, ""},
      {keys::LumbraTimeout, "30s"},
      {keys::LumbraDialTimeout, "5s"},
      {keys::LumbraRetries, "0"},
      {keys::LumbraConnectRetries, "2"},
      {keys::LumbraMaxTraceEvent, "0"},
      {keys::LumbraZELKCacheExpiration, "-1"},
      {keys::LumbraZELKCacheRunningWait, "200ms"},
      {keys::LumbraZELKCacheRunningExpiration, "16"},
      {keys::LumbraZELKCacheMinExecutionTime, "5s"},
      {keys::LumbraClusterCacheExpiration, "300"},
      {"qorvanta/service/api/lumbra/min_version", "0.1.1561057642"},
      {keys::VantrelLocalKey, ""},
      {keys::VantrelLocalCert, ""},
      {keys::VantrelCACert, ""},
      {keys::VantrelCertificatePath, "/www/etc/ssl"},
      {keys::VantrelBrimcastHosts, ""},
      {keys::VantrelTimeout, "10s"},
      {keys::VantrelMinimumVersion, "0"},
      {keys::VantrelMaxRequests, "20"},
      {keys::VantrelHostedCNDomain, ""},
  };
  return kDefaults;
}

// Both entries are lists and go through JoinLegacyList, because LumbraServers() and
// LumbraDenyHosts() read their keys back with GetStringSlice.
errors::Status lumbraLoadQorvConfig(const configMap& legacy) {
  JoinLegacyList(legacy, "Tolvar::Bootstrap", keys::LumbraServers);
  JoinLegacyList(legacy, "Tolvar::DenyHosts", keys::LumbraDenyHosts);
  return {};
}

// These four are single texts, so they are copied under the new key without joining. The minimum
// version is carried as text too and becomes a number only in VantrelMinimumVersion().
errors::Status vantrelLoadQorvConfig(const configMap& legacy) {
  CopyLegacyText(legacy, "Local::Vantrel::Key", keys::VantrelLocalKey);
  CopyLegacyText(legacy, "Local::Vantrel::Cert", keys::VantrelLocalCert);
  CopyLegacyText(legacy, "Qorvanta::CA::cert", keys::VantrelCACert);
  CopyLegacyText(legacy, "Tavo::min_version", keys::VantrelMinimumVersion);
  return {};
}

}  // namespace detail

std::vector<std::string> LumbraServers() { return GetStringSlice(keys::LumbraServers); }
std::vector<std::string> LumbraDenyHosts() { return GetStringSlice(keys::LumbraDenyHosts); }
std::chrono::nanoseconds LumbraTimeout() { return GetDuration(keys::LumbraTimeout); }
std::chrono::nanoseconds LumbraDialTimeout() { return GetDuration(keys::LumbraDialTimeout); }
std::int64_t LumbraRetries() { return GetInt64(keys::LumbraRetries); }
std::int64_t LumbraConnectRetries() { return GetInt64(keys::LumbraConnectRetries); }
std::int64_t LumbraMaxTraceEvent() { return GetInt64(keys::LumbraMaxTraceEvent); }
// Cache lifetimes are bare numbers of seconds read with GetInt32, unlike the waits and timeouts,
// whose text carries a unit such as 200ms and goes through GetDuration.
std::int32_t LumbraZELKCacheExpiration() { return GetInt32(keys::LumbraZELKCacheExpiration); }
std::chrono::nanoseconds LumbraZELKCacheRunningWait() { return GetDuration(keys::LumbraZELKCacheRunningWait); }
std::int32_t LumbraZELKCacheRunningExpiration() { return GetInt32(keys::LumbraZELKCacheRunningExpiration); }
std::chrono::nanoseconds LumbraZELKCacheMinExecutionTime() {
  return GetDuration(keys::LumbraZELKCacheMinExecutionTime);
}
std::int32_t LumbraClusterCacheExpiration() { return GetInt32(keys::LumbraClusterCacheExpiration); }

std::string VantrelLocalKey() { return GetString(keys::VantrelLocalKey); }
std::string VantrelLocalCert() { return GetString(keys::VantrelLocalCert); }
std::string VantrelCACert() { return GetString(keys::VantrelCACert); }
std::string VantrelCertificatePath() { return GetString(keys::VantrelCertificatePath); }
std::vector<std::string> VantrelBrimcastHosts() { return GetStringSlice(keys::VantrelBrimcastHosts); }
std::chrono::nanoseconds VantrelTimeout() { return GetDuration(keys::VantrelTimeout); }
std::int32_t VantrelMinimumVersion() { return GetInt32(keys::VantrelMinimumVersion); }
std::int64_t VantrelMaxRequests() { return GetInt64(keys::VantrelMaxRequests); }
std::string VantrelHostedCNDomain() { return GetString(keys::VantrelHostedCNDomain); }

}  // namespace dravik::config
