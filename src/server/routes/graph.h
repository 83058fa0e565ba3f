// The graph routes' view of their service, and the factory that builds one for each request; tests
// put another function in the factory's place. The graph service reads checks and metric clusters
// through the services the check and metric-cluster routes build for the same request: the two view
// factories below adapt those (graph_views.cpp), so the route file needs no other resource's header.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "errors/errors.h"
#include "graph/service.h"
#include "request/context.h"

namespace dravik::server {

class Server;

class GraphService {
 public:
  virtual ~GraphService() = default;
  virtual errors::Result<std::int64_t> DeleteGraph(const request::Context& ctx, std::string_view id) = 0;
  virtual errors::Result<graph::Graph> GetGraphByID(const request::Context& ctx, std::string_view id) = 0;
  virtual errors::Result<graph::Graphs> GetGraphs(const request::Context& ctx, std::string_view rawQuery) = 0;
  virtual errors::Result<graph::Graph> SaveGraph(const request::Context& ctx, const graph::Graph& g) = 0;
};
using GraphServiceFactory = std::function<std::shared_ptr<GraphService>(Server&)>;
extern GraphServiceFactory getGraphService;

// The check and metric-cluster services of one request as the graph package sees them; none when
// their own factories give none.
extern std::function<std::shared_ptr<graph::CheckService>(Server&)> getGraphCheckView;
extern std::function<std::shared_ptr<graph::MetricService>(Server&)> getGraphMetricClusterView;

}  // namespace dravik::server
