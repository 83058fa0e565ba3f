// Settings of the service's identity and maintenance mode, the HTTP listeners, the time-series
// proxy, the loggers, the statistics and the tracing.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace dravik::config {

namespace keys {
inline constexpr std::string_view ServiceName = "qorvanta/service/api/service_name";
inline constexpr std::string_view ServiceVersion = "qorvanta/service/api/version";
inline constexpr std::string_view ServiceCommitID = "qorvanta/service/api/commit_id";
inline constexpr std::string_view ServiceBuildTime = "qorvanta/service/api/build_time";
inline constexpr std::string_view ServiceInstallType = "qorvanta/install_type";
inline constexpr std::string_view SuperadminAccountID = "qorvanta/service/api/superadmin_account_id";
inline constexpr std::string_view ServiceIsDev = "qorvanta/is_dev";
inline constexpr std::string_view ServiceDefaultMetricLimit = "qorvanta/service/api/default_metric_limit";
inline constexpr std::string_view ServiceMaintenance = "qorvanta/maintenance";
inline constexpr std::string_view ServiceMaintenanceStatus = "qorvanta/maintenance_status";
inline constexpr std::string_view ServerAddress = "qorvanta/service/api/server/address";
inline constexpr std::string_view ServerInternal = "qorvanta/service/api/server/internal";
inline constexpr std::string_view ServerTimeout = "qorvanta/service/api/server/timeout";
inline constexpr std::string_view ServerIdleTimeout = "qorvanta/service/api/server/idle_timeout";
inline constexpr std::string_view ServerMaxRequestSize = "server/max_request_size";
inline constexpr std::string_view ProxyConnectTimeout = "qorvanta/service/api/proxy/connect_timeout";
inline constexpr std::string_view ProxyAddress = "qorvanta/service/api/proxy/lumbra_address";
inline constexpr std::string_view LogLevel = "qorvanta/service/api/log/level";
inline constexpr std::string_view LogFile = "qorvanta/service/api/log/file";
inline constexpr std::string_view LogSize = "qorvanta/service/api/log/size";
inline constexpr std::string_view LogName = "qorvanta/service/api/log/name";
inline constexpr std::string_view LogWorkers = "qorvanta/service/api/log/workers";
inline constexpr std::string_view LogChannel = "qorvanta/service/api/log/channel";
inline constexpr std::string_view StatsTestMetrics = "qorvanta/service/api/stats/test_metrics";
inline constexpr std::string_view StatsFile = "qorvanta/service/api/stats/file";
inline constexpr std::string_view StatsClearOld = "qorvanta/service/api/stats/clear_old";
inline constexpr std::string_view StatsCacheExpiration = "qorvanta/service/api/stats/cache_expiration";
inline constexpr std::string_view StatsAlertNotificationRoutingURL =
    "qorvanta/service/api/stats/alert-notification-routing_url";
inline constexpr std::string_view TraceWorkers = "qorvanta/service/api/trace/workers";
}  // namespace keys

// The domain whose login hosts mark a development installation in the legacy files.
inline constexpr std::string_view kDevelopmentDomain = "example.test";

// Service.
std::string ServiceName();
std::string ServiceVersion();
std::string ServiceCommitID();
std::string ServiceBuildTime();
std::string ServiceInstallType();  // "saas", "inside", ...
// The account that may see and provision public broker groups.
std::int32_t SuperadminAccountID();
bool ServiceIsDev();
std::int32_t ServiceDefaultMetricLimit();
std::string ServiceMaintenance();  // "0"; "1" or "true" turns maintenance on
std::string ServiceMaintenanceStatus();

// Listeners: host:port listen addresses; an empty one leaves its listener out.
std::string ServerAddress();
std::string ServerInternal();
std::chrono::nanoseconds ServerTimeout();
std::chrono::nanoseconds ServerIdleTimeout();
std::int64_t ServerMaxRequestSize();  // bytes of a request body

// Time-series proxy.
std::chrono::nanoseconds ProxyConnectTimeout();
std::string ProxyAddress();

// Logging.
std::string LogLevel();
std::string LogFile();
std::int64_t LogSize();  // MiB per log file
std::string LogName();
std::uint64_t LogWorkers();
std::uint64_t LogChannel();  // capacity of the logger's entry queue

// Statistics.
bool StatsTestMetrics();
std::string StatsFile();
std::chrono::nanoseconds StatsClearOld();
std::int32_t StatsCacheExpiration();  // seconds
std::string StatsAlertNotificationRoutingURL();

// Tracing.
std::uint64_t TraceWorkers();

}  // namespace dravik::config
