// The graph routes: GET "/graph" lists the account's graphs, GET "/graph/<id>" reads one, POST
// "/graph" creates one, PUT "/graph/<id>" changes it and DELETE "/graph/<id>" removes it. The ids
// are handed to the service unchecked; its store refuses what is no UUID.

#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "graph/graph.h"
#include "graph/service.h"
#include "json/json.h"
#include "logger/log.h"
#include "server/resource_path.h"
#include "server/routes/graph.h"
#include "server/server.h"

namespace dravik::server {
namespace {

// Serves the account's graphs by turning each matched method and path into one call on the graph
// service. The server method picks a handler and runs it inside makeHandler; the handler gets its
// service from getGraphService through resourceService, reads the id or body it needs, and writes
// JSON or the first error it meets. Creating and changing share saveGraph and differ only in the
// CID they pass. The factory at the end joins the graph service to the database and to the check
// and metric-cluster views of the same server.
class GraphServiceAdapter final : public GraphService {
 public:
  explicit GraphServiceAdapter(std::shared_ptr<graph::Service> svc) : svc_(std::move(svc)) {}
  errors::Result<std::int64_t> DeleteGraph(const request::Context& ctx, std::string_view id) override {
    return svc_->DeleteGraph(ctx, id);
  }
  errors::Result<graph::Graph> GetGraphByID(const request::Context& ctx, std::string_view id) override {
    return svc_->GetGraphByID(ctx, id);
  }
  errors::Result<graph::Graphs> GetGraphs(const request::Context& ctx, std::string_view rawQuery) override {
    return svc_->GetGraphs(ctx, rawQuery);
  }
  errors::Result<graph::Graph> SaveGraph(const request::Context& ctx, const graph::Graph& g) override {
    return svc_->SaveGraph(ctx, g);
  }

 private:
  std::shared_ptr<graph::Service> svc_;
};

// Serves three uses that must agree: matching a route, cutting the id off a path, and building the
// CID for a change.
constexpr std::string_view kGraphPrefix = "/graph/";
constexpr std::string_view kGraphLabel = "graph";

void GetGraph(Server& s, ResponseWriter& w, Request& r) {
  auto svc = resourceService(s, getGraphService, kGraphLabel);
  if (!svc) return s.RespondError(svc.error(), w, r);
  auto page = (*svc)->GetGraphs(r.Ctx, r.RawQuery);
  if (!page) return s.RespondError(page.error(), w, r);
  // The body is a bare array with no room for paging facts, so a header tells the client that more
  // graphs exist. It is set before the answer is written.
  if (page->More) w.Header().Set("X-Qorvanta-More-Items", "true");
  // Starting from an explicit array makes an account without graphs answer an empty list, not
  // null.
  json::Value list = json::Value::array();
  for (const auto& g : page->List) list.push_back(g.ToJSON());
  writeJSONAnswer(s, w, r, 200, list);
}

void GetGraphByID(Server& s, ResponseWriter& w, Request& r) {
  auto svc = resourceService(s, getGraphService, kGraphLabel);
  if (!svc) return s.RespondError(svc.error(), w, r);
  auto id = pathRest(r, kGraphPrefix);
  if (!id) return s.RespondError(id.error(), w, r);
  auto g = (*svc)->GetGraphByID(r.Ctx, *id);
  if (!g) return s.RespondError(g.error(), w, r);
  writeJSONAnswer(s, w, r, 200, g->ToJSON());
}

// A body that is JSON null leaves no record to save and is refused as undecodable, before the
// service is called.
void saveGraph(Server& s, ResponseWriter& w, Request& r, std::string cid) {
  auto svc = resourceService(s, getGraphService, kGraphLabel);
  if (!svc) return s.RespondError(svc.error(), w, r);
  auto doc = decodeBodyJSON(r);
  if (!doc) return s.RespondError(doc.error(), w, r);
  if (doc->is_null()) return s.RespondError(bodyDecodeError("null"), w, r);
  auto body = graph::Graph::FromJSON(*doc);
  if (!body) return s.RespondError(bodyDecodeError(body.error()), w, r);
  // The CID from the caller replaces whatever the body carried, so a body can't redirect the save
  // to another graph. An empty one, as PostGraph passes, asks for a new graph.
  body->CID = std::move(cid);
  auto saved = (*svc)->SaveGraph(r.Ctx, *body);
  if (!saved) return s.RespondError(saved.error(), w, r);
  writeJSONAnswer(s, w, r, 200, saved->ToJSON());
}

void PostGraph(Server& s, ResponseWriter& w, Request& r) { saveGraph(s, w, r, std::string()); }

void PutGraphByID(Server& s, ResponseWriter& w, Request& r) {
  auto id = pathRest(r, kGraphPrefix);
  if (!id) return s.RespondError(id.error(), w, r);
  // Rebuilds the full CID from the bare id: the path "/graph/abc" gives the rest "abc" and the CID
  // "/graph/abc". This also drops whatever else pathRest may have removed.
  saveGraph(s, w, r, std::string(kGraphPrefix) + *id);
}

void DeleteGraphByID(Server& s, ResponseWriter& w, Request& r) {
  auto svc = resourceService(s, getGraphService, kGraphLabel);
  if (!svc) return s.RespondError(svc.error(), w, r);
  auto id = pathRest(r, kGraphPrefix);
  if (!id) return s.RespondError(id.error(), w, r);
  // The service gives a count, which goes into "number" below; the handler doesn't compare it with
  // zero, so a count of 0 would be answered as a deletion too.
  auto count = (*svc)->DeleteGraph(r.Ctx, *id);
  if (!count) return s.RespondError(count.error(), w, r);
  json::Value answer = json::Value::object();
  answer["id"] = *id;
  answer["message"] = "graph deleted";
  answer["number"] = *count;
  answer["type"] = "delete";
  writeJSONAnswer(s, w, r, 200, answer);
}

}  // namespace

// Either view may be null when its own factory gives no service, and it is passed on as it is.
// When no graph service comes back, null is returned in place of an adapter around nothing, so
// that the lack shows at the factory's result and not at the first call.
GraphServiceFactory getGraphService = [](Server& s) -> std::shared_ptr<GraphService> {
  auto svc = graph::NewService(s.Log(), s.SQL(), getGraphCheckView(s), getGraphMetricClusterView(s));
  if (!svc) return nullptr;
  return std::make_shared<GraphServiceAdapter>(std::move(svc));
};

void Server::GraphHandler(ResponseWriter& w, Request& r) {
  const std::string_view path = r.Path;
  // At most one of the two flags is true: "/graph" and "/graph/" are the list, "/graph/x" is an
  // item, and "/graphs" is neither.
  const bool list = path == "/graph" || path == kGraphPrefix;
  const bool item = path.starts_with(kGraphPrefix) && path.size() > kGraphPrefix.size();
  // Capturing by reference works because route is called only within this method, while w and r
  // are alive. The inner function copies the handler pointer, as that is a parameter of route.
  auto route = [&](void (*handler)(Server&, ResponseWriter&, Request&)) {
    return makeHandler(std::string(kGraphLabel), r.Method, true, true,
                       [this, handler](ResponseWriter& w2, Request& r2) { handler(*this, w2, r2); })(w, r);
  };
  if (r.Method == "GET" && list) return route(GetGraph);
  if (r.Method == "GET" && item) return route(GetGraphByID);
  if (r.Method == "PUT" && item) return route(PutGraphByID);
  if (r.Method == "POST" && list) return route(PostGraph);
  if (r.Method == "DELETE" && item) return route(DeleteGraphByID);
  // Reached also by a known path with the wrong method, such as PUT on the list or POST on an
  // item.
  NotFoundHandler(w, r);
}

}  // namespace dravik::server
