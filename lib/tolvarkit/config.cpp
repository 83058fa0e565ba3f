/*
 * Builds the JSON form of a client configuration in a fixed member order, which ordered_json
 * keeps. The tests are against zero, so a negative retry count or interval is still written as it
 * stands.
 */
#include "tolvarkit/config.h"

#include <nlohmann/json.hpp>

namespace tolvarkit {

nlohmann::ordered_json ConfigToJSON(const Config& c) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (c.DialTimeout.count() != 0) out["dial_timeout"] = c.DialTimeout.count();
  if (c.Timeout.count() != 0) out["timeout"] = c.Timeout.count();
  if (c.WatchInterval.count() != 0) out["watch_interval"] = c.WatchInterval.count();
  if (c.Retries != 0) out["retries"] = c.Retries;
  if (c.ConnectRetries != 0) out["connect_retries"] = c.ConnectRetries;
  if (!c.Servers.empty()) out["servers"] = c.Servers;
  if (!c.DenyHosts.empty()) out["deny_hosts"] = c.DenyHosts;
  return out;
}

}  // namespace tolvarkit
