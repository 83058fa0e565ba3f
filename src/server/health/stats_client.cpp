/*
 * Makes the shared statistics client and ensures the time-out it is built with is above zero.
 */
#include "server/health/stats_client.h"

namespace dravik::server {

std::shared_ptr<StatsClient> NewStatsClient(std::chrono::nanoseconds serverTimeout) {
  const auto timeout = serverTimeout > std::chrono::nanoseconds::zero() ? serverTimeout : std::chrono::seconds(30);
  return std::make_shared<StatsClient>(timeout);
}

}  // namespace dravik::server
