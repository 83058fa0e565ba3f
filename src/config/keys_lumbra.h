// Settings of the time-series database client with its result caches, and of the client of the
// broker agents and aggregators.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dravik::config {

namespace keys {
inline constexpr std::string_view LumbraServers = "qorvanta/service/api/lumbra/servers";
inline constexpr std::string_view LumbraDenyHosts = "qorvanta/service/api/lumbra/deny_hosts";
inline constexpr std::string_view LumbraTimeout = "qorvanta/service/api/lumbra/timeout";
inline constexpr std::string_view LumbraDialTimeout = "qorvanta/service/api/lumbra/dial_timeout";
inline constexpr std::string_view LumbraRetries = "qorvanta/service/api/lumbra/retries";
inline constexpr std::string_view LumbraConnectRetries = "qorvanta/service/api/lumbra/connect_retries";
inline constexpr std::string_view LumbraMaxTraceEvent = "qorvanta/service/api/lumbra/max_trace_event";
inline constexpr std::string_view LumbraZELKCacheExpiration = "qorvanta/service/api/lumbra/zelk_cache_expiration";
inline constexpr std::string_view LumbraZELKCacheRunningWait = "qorvanta/service/api/lumbra/zelk_cache_running_wait";
inline constexpr std::string_view LumbraZELKCacheRunningExpiration =
    "qorvanta/service/api/lumbra/zelk_cache_running_expiration";
inline constexpr std::string_view LumbraZELKCacheMinExecutionTime =
    "qorvanta/service/api/lumbra/zelk_cache_min_execution_time";
inline constexpr std::string_view LumbraClusterCacheExpiration = "qorvanta/service/api/lumbra/cluster_cache_expiration";
inline constexpr std::string_view VantrelLocalKey = "qorvanta/vantrel/local_key";
inline constexpr std::string_view VantrelLocalCert = "qorvanta/vantrel/local_certificate";
inline constexpr std::string_view VantrelCACert = "qorvanta/vantrel/ca_certificate";
inline constexpr std::string_view VantrelCertificatePath = "qorvanta/vantrel/certificate_path";
inline constexpr std::string_view VantrelBrimcastHosts = "qorvanta/vantrel/brimcast_hosts";
inline constexpr std::string_view VantrelTimeout = "qorvanta/vantrel/timeout";
inline constexpr std::string_view VantrelMinimumVersion = "qorvanta/vantrel/minimum_version";
inline constexpr std::string_view VantrelMaxRequests = "qorvanta/vantrel/max_requests";
inline constexpr std::string_view VantrelHostedCNDomain = "qorvanta/vantrel/hosted_cn_domain";
}  // namespace keys

// Time-series client.
std::vector<std::string> LumbraServers();    // used when an account's cluster record cannot be read
std::vector<std::string> LumbraDenyHosts();  // nodes never used
std::chrono::nanoseconds LumbraTimeout();
std::chrono::nanoseconds LumbraDialTimeout();
std::int64_t LumbraRetries();
std::int64_t LumbraConnectRetries();
std::int64_t LumbraMaxTraceEvent();
std::int32_t LumbraZELKCacheExpiration();  // seconds; negative: no result caching
std::chrono::nanoseconds LumbraZELKCacheRunningWait();
std::int32_t LumbraZELKCacheRunningExpiration();  // seconds; negative: no running marker
std::chrono::nanoseconds LumbraZELKCacheMinExecutionTime();
std::int32_t LumbraClusterCacheExpiration();  // seconds

// Broker agents and aggregators.
std::string VantrelLocalKey();
std::string VantrelLocalCert();
std::string VantrelCACert();
std::string VantrelCertificatePath();
std::vector<std::string> VantrelBrimcastHosts();
std::chrono::nanoseconds VantrelTimeout();
std::int32_t VantrelMinimumVersion();
std::int64_t VantrelMaxRequests();
// The domain, without a leading dot, of the CNs of hosted agents; no built-in value.
std::string VantrelHostedCNDomain();

}  // namespace dravik::config
