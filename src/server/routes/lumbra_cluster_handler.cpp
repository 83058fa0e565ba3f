// The database-cluster routes of the internal listener: an account's cluster, a cluster by id,
// saving and deleting clusters, and the synchronisation of the agents' cluster maps.
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "json/json.h"
#include "logger/log.h"
#include "lumbra_cluster/service.h"
#include "request/accessors.h"
#include "server/resource_path.h"
#include "server/routes/lumbra_cluster.h"
#include "server/server.h"

namespace dravik::server {
namespace {

// Answers the database-cluster requests by turning each into one call on a service and its result
// into JSON. LumbraClusterHandler picks a handler from method and path and runs it through
// makeHandler; the handler takes an account or cluster id where it needs one, gets its service
// from getLumbraClusterService through resourceService, and ends in RespondError or
// writeJSONAnswer. The adapter only forwards to lumbra_cluster::Service, which keeps the handlers
// tied to the abstract interface and lets the factory supply another implementation. The factory
// variable is the only changeable state kept here between requests.
class LumbraClusterServiceAdapter final : public LumbraClusterService {
 public:
  explicit LumbraClusterServiceAdapter(std::shared_ptr<lumbra_cluster::Service> svc) : svc_(std::move(svc)) {}
  errors::Result<std::int64_t> DeleteLumbraCluster(const request::Context& ctx, std::int32_t id) override {
    return svc_->DeleteLumbraCluster(ctx, id);
  }
  errors::Result<lumbra::Cluster> GetLumbraClusterByAccountID(const request::Context& ctx,
                                                              std::int32_t accountID) override {
    return svc_->GetLumbraClusterByAccountID(ctx, accountID);
  }
  errors::Result<lumbra::Cluster> GetLumbraClusterByID(const request::Context& ctx, std::int32_t id) override {
    return svc_->GetLumbraClusterByID(ctx, id);
  }
  request::CancelFunc Monitor(const request::Context& ctx) override { return svc_->Monitor(ctx); }
  errors::Result<lumbra::Cluster> SaveLumbraCluster(const request::Context& ctx,
                                                    const lumbra::Cluster& cluster) override {
    return svc_->SaveLumbraCluster(ctx, cluster);
  }
  errors::Result<lumbra_cluster::Sync> SyncLumbraClusters(const request::Context& ctx, bool debug) override {
    return svc_->SyncLumbraClusters(ctx, debug);
  }

 private:
  std::shared_ptr<lumbra_cluster::Service> svc_;
};

// Both prefixes end in a slash, so a path such as "/lumbra_clusters" matches neither. The account
// prefix itself begins with the cluster prefix, so an account path also looks like an item path;
// the dispatch below depends on testing accounts first.
constexpr std::string_view kLumbraClusterPrefix = "/lumbra_cluster/";
constexpr std::string_view kAccountPrefix = "/lumbra_cluster/account/";
constexpr std::string_view kName = "Lumbra cluster";

// The body of a sync: {"debug": true|false}; absent is false, JSON null is no body.
struct SyncBody {
  bool Debug = false;
  static std::expected<SyncBody, std::string> FromJSON(const json::Value& doc) {
    if (doc.is_null()) return std::unexpected("null");
    if (!doc.is_object()) return std::unexpected("sync request is not an object");
    SyncBody out;
    // A "debug" of null counts as absent and leaves the flag false. A value of another type, such
    // as 1 or "true", is refused rather than converted.
    if (auto it = doc.find("debug"); it != doc.end() && !it->is_null()) {
      if (!it->is_boolean()) return std::unexpected("\"debug\" is not true or false");
      out.Debug = it->get<bool>();
    }
    return out;
  }
};

// Common end of the handlers that read or save a cluster. The status is 200 for a newly stored
// cluster too.
void answerCluster(Server& s, ResponseWriter& w, Request& r, const errors::Result<lumbra::Cluster>& cluster) {
  if (!cluster) return s.RespondError(cluster.error(), w, r);
  writeJSONAnswer(s, w, r, 200, cluster->ToJSON());
}

void GetLumbraCluster(Server& s, ResponseWriter& w, Request& r) {
  // The path names no account here, so the one in the request context is used. It is read before
  // the service is asked for, so a request without an account ends before a service is built.
  auto account = request::ContextAccountID(r.Ctx);
  if (!account) return s.RespondError(account.error(), w, r);
  auto svc = resourceService(s, getLumbraClusterService, kName);
  if (!svc) return s.RespondError(svc.error(), w, r);
  answerCluster(s, w, r, (*svc)->GetLumbraClusterByAccountID(r.Ctx, *account));
}

void GetLumbraClusterByAccountID(Server& s, ResponseWriter& w, Request& r) {
  // The context lookup is handed over as a function, which leaves it to pathID whether it runs.
  // Cluster ids go through pathClusterID, which has no such fallback.
  auto account = pathID(r, kAccountPrefix, [&r] { return request::ContextAccountID(r.Ctx); });
  if (!account) return s.RespondError(account.error(), w, r);
  auto svc = resourceService(s, getLumbraClusterService, kName);
  if (!svc) return s.RespondError(svc.error(), w, r);
  answerCluster(s, w, r, (*svc)->GetLumbraClusterByAccountID(r.Ctx, *account));
}

// The cluster id of an item path; "current" is no cluster id.
errors::Result<std::int32_t> pathClusterID(const Request& r) {
  auto rest = pathRest(r, kLumbraClusterPrefix);
  if (!rest) return std::unexpected(rest.error());
  return parsePathID(*rest);
}

void GetLumbraClusterByID(Server& s, ResponseWriter& w, Request& r) {
  auto id = pathClusterID(r);
  if (!id) return s.RespondError(id.error(), w, r);
  auto svc = resourceService(s, getLumbraClusterService, kName);
  if (!svc) return s.RespondError(svc.error(), w, r);
  answerCluster(s, w, r, (*svc)->GetLumbraClusterByID(r.Ctx, *id));
}

// POST always stores a new cluster; PUT saves under the path's id, whatever the body names.
void SaveLumbraCluster(Server& s, ResponseWriter& w, Request& r, bool byID) {
  std::int32_t id = 0;
  if (byID) {
    auto path = pathClusterID(r);
    if (!path) return s.RespondError(path.error(), w, r);
    id = *path;
  }
  // Errors come in a fixed order: path id, then service, then body. A PUT with an unreadable id is
  // answered before its body is decoded.
  auto svc = resourceService(s, getLumbraClusterService, kName);
  if (!svc) return s.RespondError(svc.error(), w, r);
  auto body = decodeBody<lumbra::Cluster>(r);
  if (!body) return s.RespondError(body.error(), w, r);
  // The body's own id is overwritten in both cases. PUT "/lumbra_cluster/7" with a body naming 9
  // saves 7, and a POST naming 9 goes on with 0, so a create cannot name an existing cluster.
  body->TolvarClusterID = id;
  answerCluster(s, w, r, (*svc)->SaveLumbraCluster(r.Ctx, *body));
}

void DeleteLumbraClusterByID(Server& s, ResponseWriter& w, Request& r) {
  auto id = pathClusterID(r);
  if (!id) return s.RespondError(id.error(), w, r);
  auto svc = resourceService(s, getLumbraClusterService, kName);
  if (!svc) return s.RespondError(svc.error(), w, r);
  auto count = (*svc)->DeleteLumbraCluster(r.Ctx, *id);
  // Only an error from the service counts as a failure; a count of 0 is still answered with 200
  // and reported in the answer.
  if (!count) return s.RespondError(count.error(), w, r);
  writeJSONAnswer(s, w, r, 200, deleteAnswer(*id, "Lumbra cluster configuration deleted", *count));
}

void PostClusterSync(Server& s, ResponseWriter& w, Request& r) {
  auto svc = resourceService(s, getLumbraClusterService, kName);
  if (!svc) return s.RespondError(svc.error(), w, r);
  auto body = decodeBody<SyncBody>(r);
  if (!body) return s.RespondError(body.error(), w, r);
  auto sync = (*svc)->SyncLumbraClusters(r.Ctx, body->Debug);
  if (!sync) return s.RespondError(sync.error(), w, r);
  writeJSONAnswer(s, w, r, 200, sync->ToJSON());
}

}  // namespace

// The cast gives null when the server's gateway does not implement lumbra_cluster::Lumbra. A null
// service is handed on as null instead of being wrapped, since the adapter dereferences its
// pointer in every call without checking it.
LumbraClusterServiceFactory getLumbraClusterService = [](Server& s) -> std::shared_ptr<LumbraClusterService> {
  auto gateway = std::dynamic_pointer_cast<lumbra_cluster::Lumbra>(s.Lumbra());
  auto svc = lumbra_cluster::NewService(s.Log(), s.SQL(), std::move(gateway), s.Cache(), s.Tel());
  if (!svc) return nullptr;
  return std::make_shared<LumbraClusterServiceAdapter>(std::move(svc));
};

void Server::LumbraClusterHandler(ResponseWriter& w, Request& r) {
  const std::string_view path = r.Path;
  const bool collection = path == "/lumbra_cluster" || path == kLumbraClusterPrefix;
  const bool item = path.starts_with(kLumbraClusterPrefix) && path.size() > kLumbraClusterPrefix.size();
  // Binds this server to a handler, because makeHandler takes a function of writer and request
  // only. The handler parameter is a plain function pointer, so the lambdas passed to it may
  // capture nothing; that is why the save routes write true or false inside their bodies.
  auto run = [&](std::string label, void (*handler)(Server&, ResponseWriter&, Request&)) {
    makeHandler(std::move(label), r.Method, true, true,
                [this, handler](ResponseWriter& w2, Request& r2) { handler(*this, w2, r2); })(w, r);
  };
  if (r.Method == "GET") {
    // This test has to come before the item test: "/lumbra_cluster/account" is longer than the
    // cluster prefix and would otherwise be read as a cluster whose id is "account".
    if (collection || path == "/lumbra_cluster/account" || path == kAccountPrefix) {
      return run("lumbra_cluster", GetLumbraCluster);
    }
    // Also ahead of the item test, for the same reason: "/lumbra_cluster/account/12" means account
    // 12, while "/lumbra_cluster/12" means cluster 12.
    if (path.starts_with(kAccountPrefix) && path.size() > kAccountPrefix.size()) {
      return run("lumbra_cluster", GetLumbraClusterByAccountID);
    }
    if (item) return run("lumbra_cluster", GetLumbraClusterByID);
  }
  if (r.Method == "PUT" && item) {
    return run("lumbra_cluster", [](Server& s, ResponseWriter& w2, Request& r2) { SaveLumbraCluster(s, w2, r2, true); });
  }
  if (r.Method == "DELETE" && item) return run("lumbra_cluster", DeleteLumbraClusterByID);
  if (r.Method == "POST") {
    if (path == "/lumbra_cluster/sync" || path == "/lumbra_cluster/sync/") {
      return run("lumbra_cluster_sync", PostClusterSync);
    }
    if (collection) {
      return run("lumbra_cluster",
                 [](Server& s, ResponseWriter& w2, Request& r2) { SaveLumbraCluster(s, w2, r2, false); });
    }
  }
  // A known path with a method it does not serve ends here too, for instance DELETE on
  // "/lumbra_cluster" or POST on "/lumbra_cluster/7". This call does not pass through makeHandler.
  NotFoundHandler(w, r);
}

}  // namespace dravik::server
