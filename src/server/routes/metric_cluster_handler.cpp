// The metric cluster routes: list, read, create, update and delete an account's metric clusters
// under "/metric_cluster".
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "json/json.h"
#include "logger/log.h"
#include "metric/lumbra.h"
#include "server/resource_path.h"
#include "server/routes/metric_cluster.h"
#include "server/server.h"
#include "toolkit/split.h"

namespace dravik::server {
namespace {

// Serves the metric clusters by choosing a handler from method and path and wrapping it once in
// makeHandler. A handler settles the id and body first where it has them, then gets a service from
// getMetricClusterService and writes the result or the error. POST and PUT decode through
// clusterBody, set the CID and share saveCluster for the rest. The adapter forwards to
// metric::Service, whose further duties stay out of the handlers' sight, and keeps it alive for as
// long as the adapter itself is held.
class MetricClusterServiceAdapter final : public MetricClusterService {
 public:
  explicit MetricClusterServiceAdapter(std::shared_ptr<metric::Service> svc) : svc_(std::move(svc)) {}
  errors::Result<std::int64_t> DeleteMetricCluster(const request::Context& ctx, std::int32_t id) override {
    return svc_->DeleteMetricCluster(ctx, id);
  }
  errors::Result<metric::MetricCluster> GetMetricClusterByID(const request::Context& ctx, std::int32_t id,
                                                             std::string_view extra) override {
    return svc_->GetMetricClusterByID(ctx, id, extra);
  }
  errors::Result<metric::MetricClusters> GetMetricClusters(const request::Context& ctx,
                                                           std::string_view rawQuery) override {
    return svc_->GetMetricClusters(ctx, rawQuery);
  }
  errors::Result<metric::MetricCluster> SaveMetricCluster(const request::Context& ctx,
                                                          const metric::MetricCluster& c) override {
    return svc_->SaveMetricCluster(ctx, c);
  }

 private:
  std::shared_ptr<metric::Service> svc_;
};

constexpr std::string_view kClusterPrefix = "/metric_cluster/";

// Turns "/metric_cluster/5" into 5. A path whose rest does not parse as an id gives an error, and
// the handlers stop on it before they ask for a service.
errors::Result<std::int32_t> clusterID(const Request& r) {
  auto rest = pathRest(r, kClusterPrefix);
  if (!rest) return std::unexpected(rest.error());
  return parsePathID(*rest);
}

// The body as a cluster; a body of JSON null is no cluster.
errors::Result<metric::MetricCluster> clusterBody(const Request& r) {
  auto doc = decodeBodyJSON(r);
  if (!doc) return std::unexpected(doc.error());
  // Null is well-formed JSON and so gets past the decoding; it is refused here with an
  // invalid-value error before FromJSON sees it. Other unsuitable bodies are left to FromJSON,
  // whose error reaches the caller in the same way.
  if (doc->is_null()) return std::unexpected(errors::New(errors::ErrInvalidValue, "invalid metric cluster"));
  return metric::MetricCluster::FromJSON(*doc);
}

void GetMetricClusters(Server& s, ResponseWriter& w, Request& r) {
  auto svc = resourceService(s, getMetricClusterService, "metric cluster");
  if (!svc) return s.RespondError(svc.error(), w, r);
  auto clusters = (*svc)->GetMetricClusters(r.Ctx, r.RawQuery);
  if (!clusters) return s.RespondError(clusters.error(), w, r);
  // Tells the client that the list was cut short. The header goes in before the body is written,
  // because the array itself has no field for it.
  if (clusters->More) w.Header().Set("X-Qorvanta-More-Items", "true");
  json::Value list = json::Value::array();
  for (const auto& c : clusters->List) list.push_back(c.ToJSON());
  writeJSONAnswer(s, w, r, 200, list);
}

void GetMetricClusterByID(Server& s, ResponseWriter& w, Request& r) {
  auto id = clusterID(r);
  if (!id) return s.RespondError(id.error(), w, r);
  std::string extra;
  if (auto values = r.Query()) {
    // A repeated parameter is folded into one text: "?extra=a&extra=b" reaches the service as
    // "a,b", the same as "?extra=a,b". Without the parameter, or without a readable query, extra
    // stays empty and the request goes on.
    if (auto it = values->find("extra"); it != values->end()) extra = toolkit::JoinAll(it->second, ",");
  }
  auto svc = resourceService(s, getMetricClusterService, "metric cluster");
  if (!svc) return s.RespondError(svc.error(), w, r);
  auto cluster = (*svc)->GetMetricClusterByID(r.Ctx, *id, extra);
  if (!cluster) return s.RespondError(cluster.error(), w, r);
  writeJSONAnswer(s, w, r, 200, cluster->ToJSON());
}

// Saves the body as it stands, so the caller must have settled its CID beforehand. The service is
// asked for only now, after the body has been decoded.
void saveCluster(Server& s, ResponseWriter& w, Request& r, metric::MetricCluster body) {
  auto svc = resourceService(s, getMetricClusterService, "metric cluster");
  if (!svc) return s.RespondError(svc.error(), w, r);
  auto saved = (*svc)->SaveMetricCluster(r.Ctx, body);
  if (!saved) return s.RespondError(saved.error(), w, r);
  writeJSONAnswer(s, w, r, 200, saved->ToJSON());
}

void PostMetricCluster(Server& s, ResponseWriter& w, Request& r) {
  auto body = clusterBody(r);
  if (!body) return s.RespondError(body.error(), w, r);
  // Drops a CID sent by the client, so that a POST cannot point at an existing cluster.
  body->CID.clear();
  saveCluster(s, w, r, std::move(*body));
}

void PutMetricClusterByID(Server& s, ResponseWriter& w, Request& r) {
  auto id = clusterID(r);
  if (!id) return s.RespondError(id.error(), w, r);
  auto body = clusterBody(r);
  if (!body) return s.RespondError(body.error(), w, r);
  // The path decides which cluster is saved: PUT "/metric_cluster/5" sets "/metric_cluster/5" even
  // when the body names another. The text is rebuilt from the parsed number, not copied from the
  // request.
  body->CID = std::string(kClusterPrefix) + std::to_string(*id);
  saveCluster(s, w, r, std::move(*body));
}

void DeleteMetricClusterByID(Server& s, ResponseWriter& w, Request& r) {
  auto id = clusterID(r);
  if (!id) return s.RespondError(id.error(), w, r);
  auto svc = resourceService(s, getMetricClusterService, "metric cluster");
  if (!svc) return s.RespondError(svc.error(), w, r);
  auto count = (*svc)->DeleteMetricCluster(r.Ctx, *id);
  // Deleting nothing is not treated as a failure: with a count of 0 the answer is still 200, with
  // "number" set to 0.
  if (!count) return s.RespondError(count.error(), w, r);
  json::Value answer = json::Value::object();
  answer["id"] = *id;
  answer["message"] = "metric cluster deleted";
  answer["number"] = *count;
  answer["type"] = "delete";
  writeJSONAnswer(s, w, r, 200, answer);
}

}  // namespace

// The cast yields null when the server's gateway is not a metric::Lumbra, and NewService is called
// all the same. Its result is tested before wrapping, because the adapter uses its pointer
// unchecked.
MetricClusterServiceFactory getMetricClusterService = [](Server& s) -> std::shared_ptr<MetricClusterService> {
  auto svc = metric::NewService(s.Log(), s.SQL(), std::dynamic_pointer_cast<metric::Lumbra>(s.Lumbra()));
  if (!svc) return nullptr;
  return std::make_shared<MetricClusterServiceAdapter>(std::move(svc));
};

void Server::MetricClusterHandler(ResponseWriter& w, Request& r) {
  const std::string_view path = r.Path;
  const bool list = path == "/metric_cluster" || path == kClusterPrefix;
  // The length test keeps "/metric_cluster/" out of the items, since it already counts as the
  // list; a path is never both.
  const bool byID = path.starts_with(kClusterPrefix) && path.size() > kClusterPrefix.size();
  // Filled by exactly one branch below. The lambdas hold a plain pointer to this server, so it has
  // to outlive the call of the route.
  server::Handler route;
  if (r.Method == "GET" && list) {
    route = [this](ResponseWriter& w2, Request& r2) { GetMetricClusters(*this, w2, r2); };
  } else if (r.Method == "GET" && byID) {
    route = [this](ResponseWriter& w2, Request& r2) { GetMetricClusterByID(*this, w2, r2); };
  } else if (r.Method == "POST" && list) {
    route = [this](ResponseWriter& w2, Request& r2) { PostMetricCluster(*this, w2, r2); };
  } else if (r.Method == "PUT" && byID) {
    route = [this](ResponseWriter& w2, Request& r2) { PutMetricClusterByID(*this, w2, r2); };
  } else if (r.Method == "DELETE" && byID) {
    route = [this](ResponseWriter& w2, Request& r2) { DeleteMetricClusterByID(*this, w2, r2); };
  } else {
    // Leaving here means that makeHandler below is never given an empty route. PUT or DELETE on
    // the list ends here, as does POST on an item.
    return NotFoundHandler(w, r);
  }
  makeHandler("metric_cluster", r.Method, true, true, std::move(route))(w, r);
}

}  // namespace dravik::server
