// Settings of the SQL database and the memcache client.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"

namespace dravik::config {

namespace keys {
inline constexpr std::string_view DBConn = "qorvanta/db/connection";
inline constexpr std::string_view DBAdminConn = "qorvanta/db/admin_connection";
inline constexpr std::string_view DBMaxConns = "qorvanta/db/max_connections";
inline constexpr std::string_view DBType = "qorvanta/db/type";
inline constexpr std::string_view DBMonitor = "qorvanta/db/monitor";
inline constexpr std::string_view CacheType = "qorvanta/service/api/cache/type";
inline constexpr std::string_view CacheServers = "qorvanta/service/api/cache/servers";
inline constexpr std::string_view CacheTimeout = "qorvanta/service/api/cache/timeout";
inline constexpr std::string_view CacheAuthTokens = "qorvanta/service/api/cache/auth_tokens";
inline constexpr std::string_view CacheAuthTokenExpiration = "qorvanta/service/api/cache/auth_token/expiration";
inline constexpr std::string_view CacheFillExpiration = "qorvanta/service/api/cache/fill_expiration";
}  // namespace keys

// The connection URL of the service's database. It may carry the driver-only parameter
// "binary_parameters"; hand it to libpq through LibpqConnectionURL.
std::string DBConn();
std::string DBAdminConn();  // empty: the administrative handle uses DBConn
std::int64_t DBMaxConns();
std::string DBType();  // "postgres"
std::chrono::nanoseconds DBMonitor();

std::vector<std::string> CacheServers();  // host:port, or a Unix socket path
std::chrono::nanoseconds CacheTimeout();
bool CacheAuthTokens();
std::int32_t CacheAuthTokenExpiration();  // seconds
// The longest lifetime, in seconds, of a cache entry that a read fills: what bounds an entry that
// a failed drop after a write left outdated.
std::int32_t CacheFillExpiration();

// The URL without the parameters that only the settings know ("binary_parameters"), checked by
// libpq's own parser. The error never holds the password.
errors::Result<std::string> LibpqConnectionURL(std::string_view url);
// The URL with its password, if any, replaced by "xxxxx": the form for logs and messages.
std::string RedactedConnectionURL(std::string_view url);

}  // namespace dravik::config
