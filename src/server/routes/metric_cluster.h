// The metric cluster routes' view of their service, and the factory that builds one for each
// request; tests put another function in the factory's place. Other services that read clusters
// (graphs) take theirs from the same factory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "errors/errors.h"
#include "metric/service.h"
#include "request/context.h"

namespace dravik::server {

class Server;

class MetricClusterService {
 public:
  virtual ~MetricClusterService() = default;
  virtual errors::Result<std::int64_t> DeleteMetricCluster(const request::Context& ctx, std::int32_t id) = 0;
  virtual errors::Result<metric::MetricCluster> GetMetricClusterByID(const request::Context& ctx, std::int32_t id,
                                                                     std::string_view extra) = 0;
  virtual errors::Result<metric::MetricClusters> GetMetricClusters(const request::Context& ctx,
                                                                   std::string_view rawQuery) = 0;
  virtual errors::Result<metric::MetricCluster> SaveMetricCluster(const request::Context& ctx,
                                                                  const metric::MetricCluster& c) = 0;
};
using MetricClusterServiceFactory = std::function<std::shared_ptr<MetricClusterService>(Server&)>;
extern MetricClusterServiceFactory getMetricClusterService;

}  // namespace dravik::server
