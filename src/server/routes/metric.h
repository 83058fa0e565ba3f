// The metric routes' view of their service, and the factory that builds one for each request; tests
// put another function in the factory's place.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "errors/errors.h"
#include "metric/service.h"
#include "request/context.h"

namespace dravik::server {

class Server;

class MetricService {
 public:
  virtual ~MetricService() = default;
  virtual errors::Result<metric::MetricPage> GetMetricSearch(const request::Context& ctx, std::string_view rawQuery) = 0;
  virtual errors::Result<metric::MetricPage> GetMetrics(const request::Context& ctx, metric::QueryRequest& req) = 0;
  virtual errors::Result<metric::SearchResult> GetSearch(const request::Context& ctx, std::string_view rawQuery) = 0;
  virtual errors::Result<metric::QueryResult> GetQuery(const request::Context& ctx, std::string_view rawQuery) = 0;
  virtual errors::Result<metric::Metric> GetMetricByID(const request::Context& ctx, metric::IDRequest& req) = 0;
  virtual errors::Result<metric::Metric> SaveMetric(const request::Context& ctx, const metric::Metric& m) = 0;
};
using MetricServiceFactory = std::function<std::shared_ptr<MetricService>(Server&)>;
extern MetricServiceFactory getMetricService;

}  // namespace dravik::server
