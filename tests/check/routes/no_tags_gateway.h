// The time-series gateway of the check route suites: every account has a cluster, and nothing
// else of the gateway is used by the routes they call.
#pragma once

#include <cstdint>

#include "server/server.h"

namespace dravik::server::testing_support {

class NoTagsGateway final : public LumbraGateway {
 public:
  void Close() override {}
  errors::Result<std::int32_t> GetLumbraClusterID(const request::Context&, std::int32_t) override { return 1; }
};

}  // namespace dravik::server::testing_support
