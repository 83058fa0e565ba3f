// The alert-notification counters of one account, gathered from the statistics pages of the
// alert-notification routing service: reading a page, taking a counter's value, and summing the
// account's counters of every page under names without host and account tags.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "errors/errors.h"
#include "json/json.h"

namespace dravik::server {

// One statistics page: metric name to metric record ("_type", "_ts", "_value"); a record may be
// null.
using StatsPage = std::map<std::string, json::Value>;

struct AggregateMetric {
  std::string Type;             // "_type" of the last counter added
  std::uint64_t Timestamp = 0;  // "_ts" of the last counter added; left out when 0
  std::uint64_t Value = 0;      // "_value", the sum
};

// Rebuilt metric name to summed counter; written in byte order of the names.
using StatsAggregate = std::map<std::string, AggregateMetric>;

// The prefix of a fetched page's cache key; the address follows exactly as configured.
inline constexpr std::string_view kStatsCacheKeyPrefix = "Qorvanta::Dravik::StatsServiceURL::";

// The two counters the routing service reports per account.
inline constexpr std::string_view kAlertNotificationSent = "alert_notification_sent";
inline constexpr std::string_view kAlertNotificationError = "alert_notification_error";

// Reads the first JSON value of the page as an object of metric records. "Stats" "unable to
// decode metrics stats data response" when it is not one.
errors::Result<StatsPage> decodeStatsPage(std::string_view body);

// A counter's value as an unsigned 64-bit integer: the integer part of a number of zero or more,
// or a decimal text up to 4294967295. "Stats" errors for anything else.
errors::Result<std::uint64_t> getMetricValue(const json::Value& record);

// Adds the page's alert-notification counters of the account to the aggregate. A name that does
// not parse, or a counter of the account whose value is unusable, ends it with a "Stats" error;
// the counters added before stay added.
errors::Status filterAggregateStats(std::int32_t accountID, const StatsPage& page, StatsAggregate& aggregate);

// The aggregate as the statistics JSON: one object, names in byte order, with a line feed and
// "<", ">" and "&" escaped.
std::string statsAggregateJSON(const StatsAggregate& aggregate);

}  // namespace dravik::server
