/*
 * Supplies defaults, legacy imports and getters for the service itself, its listeners, proxy,
 * loggers, statistics and tracing. Built-in texts come from one table; the load functions then
 * replace some of them with values from the legacy configuration. Two of these work on the legacy
 * map they are given, while the log level takes its own path: logLoadQorvConfig calls
 * getLogConfig, which locates logging.conf and has parseLogConfigFile turn it into a map of names
 * to levels. The getters read the store afresh on each call.
 */
#include "config/keys_service.h"

#include <fstream>
#include <map>
#include <sstream>

#include "config/detail/defaults.h"
#include "config/detail/legacy_mappings.h"
#include "config/legacy.h"
#include "config/store.h"

namespace dravik::config {
namespace detail {

// The static array keeps the returned span valid after the call. Sizes are plain numbers in the
// unit their getter documents: 20971520 is 20 * 1024 * 1024, a request limit of 20 MiB, and
// 1048576 is 2 to the 20th log entries. Durations carry their unit in the text.
std::span<const KeyDefault> ServiceDefaults() {
  static constexpr KeyDefault kDefaults[] = {
      {keys::ServiceName, "dravik"},
      {"qorvanta/service/api/short_description", "Qorvanta Application Programming Interface"},
      {"qorvanta/service/api/long_description", "Application Programming Interface for Qorvanta services"},
      {keys::ServiceVersion, "3.0.0"},
      {keys::ServiceCommitID, ""},
      {keys::ServiceBuildTime, ""},
      {keys::ServiceInstallType, ""},
      {keys::SuperadminAccountID, "1"},
      {keys::ServiceIsDev, "false"},
      {keys::ServiceDefaultMetricLimit, "100000"},
      {keys::ServiceMaintenance, "0"},
      {keys::ServiceMaintenanceStatus,
       "The API is currently in maintenance, and is unavailable at this time. Please try your request again later."},
      {keys::ServerAddress, ":8088"},
      {keys::ServerInternal, ":8089"},
      {"qorvanta/service/api/server/certificate", ""},
      {"qorvanta/service/api/server/key", ""},
      {"qorvanta/service/api/server/monitor", "30s"},
      {keys::ServerTimeout, "30s"},
      {keys::ServerIdleTimeout, "3s"},
      {keys::ServerMaxRequestSize, "20971520"},
      {keys::ProxyConnectTimeout, "100ms"},
      {keys::ProxyAddress, ":7111"},
      {"qorvanta/service/api/proxy/lumbra_servers", ""},
      {keys::LogLevel, "info"},
      {keys::LogFile, "/var/log/qorvanta/dravik.log"},
      {keys::LogSize, "500"},
      {keys::LogName, "dravik"},
      {keys::LogWorkers, "8"},
      {keys::LogChannel, "1048576"},
      {keys::StatsTestMetrics, "false"},
      {keys::StatsFile, "/var/log/qorvanta/dravik_stats.json"},
      {keys::StatsClearOld, "300s"},
      {keys::StatsCacheExpiration, "60"},
      {keys::StatsAlertNotificationRoutingURL, ""},
      {"qorvanta/service/api/trace/name", "dravik"},
      {"qorvanta/service/api/trace/host", ""},
      {"qorvanta/service/api/trace/port", "6831"},
      {"qorvanta/service/api/trace/log", "false"},
      {"qorvanta/service/api/trace/size", "100"},
      {"qorvanta/service/api/trace/interval", "1s"},
      {"qorvanta/service/api/trace/disable", "false"},
      {keys::TraceWorkers, "8"},
  };
  return kDefaults;
}

errors::Status serviceLoadQorvConfig(const configMap& legacy) {
  CopyLegacyText(legacy, "Qorvanta::Maintenance", keys::ServiceMaintenance);
  CopyLegacyText(legacy, "Qorvanta::InstallType", keys::ServiceInstallType);
  // An explicit is_dev entry wins, even when it says false, because the login domain is looked at
  // only if that entry is absent or empty. Without it, a login host such as login.example.test
  // turns development mode on. If neither applies, the built-in false stands.
  if (const std::string* isDev = LegacyNonEmptyText(legacy, "is_dev")) {
    SetDefault(keys::ServiceIsDev, *isDev);
  } else if (const std::string* login = LegacyText(legacy, "Web::LoginDomain"); login && login->ends_with(kDevelopmentDomain)) {
    SetDefault(keys::ServiceIsDev, "true");
  }
  return {};
}

errors::Status traceLoadQorvConfig(const configMap& legacy) {
  // The legacy and new names share their last word, so one list builds both: port copies
  // Jaeger::port to qorvanta/service/api/trace/port. The trace name and worker count are not in
  // the list and keep their defaults.
  for (std::string_view word : {"host", "port", "log", "size", "interval", "disable"}) {
    CopyLegacyText(legacy, "Jaeger::" + std::string(word), "qorvanta/service/api/trace/" + std::string(word));
  }
  return {};
}

errors::Status logLoadQorvConfig() {
  auto levels = getLogConfig();
  // The file is optional: when it cannot be found or opened, the level already in place stays and
  // loading still succeeds.
  if (!levels) return {};
  // The general api level is set first and the service's own dravik level second, so the specific
  // one has the last word. With api at warn and dravik at debug the result is debug; with api
  // alone it is warn.
  if (auto api = levels->find("api"); api != levels->end()) SetDefault(keys::LogLevel, api->second);
  if (auto own = levels->find("dravik"); own != levels->end()) SetDefault(keys::LogLevel, own->second);
  return {};
}

}  // namespace detail

// Parses lines of the form name, blank, level. The name is everything before the first blank and
// keeps its case; the level is trimmed and lowercased, so "api   INFO" gives api and info. An
// empty file gives an empty map, and only a failure to get at the content is an error.
errors::Result<std::map<std::string, std::string>> parseLogConfigFile(const std::string& fileName) {
  std::ifstream in(fileName, std::ios::binary);
  if (!in.is_open()) return std::unexpected(errors::New(errors::ErrConfiguration, "unable to open " + fileName));
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return std::unexpected(errors::New(errors::ErrConfiguration, "unable to read " + fileName));

  std::map<std::string, std::string> levels;
  std::string text = content.str();
  std::size_t pos = 0;
  // The bound is inclusive so that a last line without a newline, and an empty text, pass through
  // the same code. After a final newline this costs one more round with an empty line, which is
  // skipped for having no blank.
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    // The position moves on before the skip below; otherwise a line without a blank would be read
    // forever.
    pos = end + 1;
    // Only a space separates name and level. A line with just a tab between them is skipped.
    std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos) continue;
    std::string_view rest = line.substr(blank + 1);
    // The carriage return is in the set, so files with Windows line ends give clean levels.
    const char* space = " \t\n\r\v\f";
    std::size_t first = rest.find_first_not_of(space);
    std::string level;
    if (first != std::string_view::npos) {
      rest = rest.substr(first, rest.find_last_not_of(space) - first + 1);
      // The cast to unsigned char is needed because tolower is undefined for negative values,
      // which a plain char above 127 can be.
      for (char c : rest) level.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    // A repeated name overwrites the earlier level, so the last line counts. When nothing but
    // white space follows the name, the level is stored as an empty text.
    levels[std::string(line.substr(0, blank))] = level;
  }
  return levels;
}

// A missing file is reported as an error here; it is logLoadQorvConfig that decides to carry on
// without it.
errors::Result<std::map<std::string, std::string>> getLogConfig() {
  auto path = getQorvConfigFile("logging.conf");
  if (!path) return std::unexpected(errors::New(errors::ErrConfiguration, "logging.conf not found"));
  return parseLogConfigFile(*path);
}

std::string ServiceName() { return GetString(keys::ServiceName); }
std::string ServiceVersion() { return GetString(keys::ServiceVersion); }
std::string ServiceCommitID() { return GetString(keys::ServiceCommitID); }
std::string ServiceBuildTime() { return GetString(keys::ServiceBuildTime); }
std::string ServiceInstallType() { return GetString(keys::ServiceInstallType); }
std::int32_t SuperadminAccountID() { return GetInt32(keys::SuperadminAccountID); }
bool ServiceIsDev() { return GetBool(keys::ServiceIsDev); }
std::int32_t ServiceDefaultMetricLimit() { return GetInt32(keys::ServiceDefaultMetricLimit); }
// Returned as text, unlike ServiceIsDev(), so the caller has to interpret values such as 1 or
// true.
std::string ServiceMaintenance() { return GetString(keys::ServiceMaintenance); }
std::string ServiceMaintenanceStatus() { return GetString(keys::ServiceMaintenanceStatus); }

std::string ServerAddress() { return GetString(keys::ServerAddress); }
std::string ServerInternal() { return GetString(keys::ServerInternal); }
std::chrono::nanoseconds ServerTimeout() { return GetDuration(keys::ServerTimeout); }
std::chrono::nanoseconds ServerIdleTimeout() { return GetDuration(keys::ServerIdleTimeout); }
std::int64_t ServerMaxRequestSize() { return GetInt64(keys::ServerMaxRequestSize); }

std::chrono::nanoseconds ProxyConnectTimeout() { return GetDuration(keys::ProxyConnectTimeout); }
std::string ProxyAddress() { return GetString(keys::ProxyAddress); }

std::string LogLevel() { return GetString(keys::LogLevel); }
std::string LogFile() { return GetString(keys::LogFile); }
std::int64_t LogSize() { return GetInt64(keys::LogSize); }
std::string LogName() { return GetString(keys::LogName); }
std::uint64_t LogWorkers() { return GetUint64(keys::LogWorkers); }
std::uint64_t LogChannel() { return GetUint64(keys::LogChannel); }

bool StatsTestMetrics() { return GetBool(keys::StatsTestMetrics); }
std::string StatsFile() { return GetString(keys::StatsFile); }
std::chrono::nanoseconds StatsClearOld() { return GetDuration(keys::StatsClearOld); }
// A bare number of seconds, 60 by default, whereas StatsClearOld() above parses a text with a
// unit.
std::int32_t StatsCacheExpiration() { return GetInt32(keys::StatsCacheExpiration); }
std::string StatsAlertNotificationRoutingURL() { return GetString(keys::StatsAlertNotificationRoutingURL); }

std::uint64_t TraceWorkers() { return GetUint64(keys::TraceWorkers); }

}  // namespace dravik::config
