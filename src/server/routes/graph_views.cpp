// The check and metric-cluster services as the graph service sees them: the ones their own route
// factories build for the request, narrowed to what the graph document needs.
#include <memory>
#include <utility>

#include "server/routes/check.h"
#include "server/routes/graph.h"
#include "server/routes/metric_cluster.h"
#include "server/server.h"

namespace dravik::server {
namespace {

// Lets the graph service read checks and metric clusters through the services of the other routes.
// Each adapter forwards its calls unchanged, arguments and errors included, and exposes only the
// reads that the graph package declares. The two factories wrap what getCheckService and
// getMetricClusterService give, and getGraphService calls them while it builds its own service.
class GraphChecks final : public graph::CheckService {
 public:
  // The server:: prefix is needed: inside this class a plain CheckService names the base class,
  // graph::CheckService.
  explicit GraphChecks(std::shared_ptr<server::CheckService> svc) : svc_(std::move(svc)) {}
  errors::Result<check::Check> GetCheckByID(const request::Context& ctx, std::int32_t id) override {
    return svc_->GetCheckByID(ctx, id);
  }
  errors::Result<check::Check> GetCheckByUUID(const request::Context& ctx, std::string_view uuid) override {
    return svc_->GetCheckByUUID(ctx, uuid);
  }
  errors::Result<std::int32_t> GetCheckID(const request::Context& ctx, std::string_view uuid) override {
    return svc_->GetCheckID(ctx, uuid);
  }

 private:
  std::shared_ptr<server::CheckService> svc_;
};

class GraphClusters final : public graph::MetricService {
 public:
  explicit GraphClusters(std::shared_ptr<MetricClusterService> svc) : svc_(std::move(svc)) {}
  errors::Result<metric::MetricCluster> GetMetricClusterByID(const request::Context& ctx, std::int32_t id,
                                                             std::string_view extra) override {
    return svc_->GetMetricClusterByID(ctx, id, extra);
  }

 private:
  std::shared_ptr<MetricClusterService> svc_;
};

}  // namespace

std::function<std::shared_ptr<graph::CheckService>(Server&)> getGraphCheckView =
    [](Server& s) -> std::shared_ptr<graph::CheckService> {
  // The check factory is looked up at each call, so a function put in its place later takes effect
  // here too.
  auto svc = getCheckService(s);
  // Null stays null, because an adapter around a null service would look usable and fail at its
  // first call.
  return svc ? std::make_shared<GraphChecks>(std::move(svc)) : nullptr;
};

std::function<std::shared_ptr<graph::MetricService>(Server&)> getGraphMetricClusterView =
    [](Server& s) -> std::shared_ptr<graph::MetricService> {
  auto svc = getMetricClusterService(s);
  return svc ? std::make_shared<GraphClusters>(std::move(svc)) : nullptr;
};

}  // namespace dravik::server
