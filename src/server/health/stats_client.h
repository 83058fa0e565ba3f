// The HTTP client that fetches other services' statistics pages: the shared one-connection client.
#pragma once

#include <chrono>
#include <memory>

#include "webclient/client.h"

namespace dravik::server {

using StatsResponse = webclient::Response;
class StatsClient final : public webclient::Client {
 public:
  using webclient::Client::Client;
};

// The client of a server whose time-out is the given one: 30 seconds when it is 0 or less.
std::shared_ptr<StatsClient> NewStatsClient(std::chrono::nanoseconds serverTimeout);

}  // namespace dravik::server
