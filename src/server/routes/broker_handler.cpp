// The broker routes: broker groups and provisioning records on the public listener; agent
// conditions and the agents of an aggregator on the internal one, which also serves the public
// routes.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "broker/service.h"
#include "json/json.h"
#include "logger/log.h"
#include "server/resource_path.h"
#include "server/routes/broker.h"
#include "server/server.h"
#include "toolkit/url_query.h"

namespace dravik::server {
namespace {

// Turns HTTP requests about brokers into calls on a BrokerService and writes the results back as
// JSON. Server::BrokerInternalHandler tries its own paths first and hands the rest to
// Server::BrokerHandler, which picks a handler by method and path and runs it through makeHandler.
// A handler gets its service from getBrokerService by way of resourceService, calls one operation,
// and returns at the first failure with RespondError. Services are built per request, but those
// made for one server held by a shared pointer have a common task list from brokerTasks, which
// outlives them.
class BrokerServiceAdapter final : public BrokerService {
 public:
  explicit BrokerServiceAdapter(std::shared_ptr<broker::Service> svc) : svc_(std::move(svc)) {}
  errors::Result<broker::Broker> GetBrokerByID(const request::Context& ctx, std::int32_t id,
                                               bool countChecks) override {
    return svc_->GetBrokerByID(ctx, id, countChecks);
  }
  errors::Result<broker::BrokerList> GetBrokers(const request::Context& ctx, std::string_view rawQuery,
                                                bool countChecks) override {
    return svc_->GetBrokers(ctx, rawQuery, countChecks);
  }
  errors::Result<broker::ConditionBrokerList> GetConditionBrokers(const request::Context& ctx,
                                                                  std::string_view rawQuery) override {
    return svc_->GetConditionBrokers(ctx, rawQuery);
  }
  errors::Result<broker::ProvisionBroker> GetProvisionBroker(const request::Context& ctx,
                                                             std::string_view cn) override {
    return svc_->GetProvisionBroker(ctx, cn);
  }
  errors::Result<std::vector<broker::BrimcastTavos>> GetBrimcastTavos(const request::Context& ctx,
                                                                      std::string_view uuid) override {
    return svc_->GetBrimcastTavos(ctx, uuid);
  }
  errors::Result<broker::ConditionUpdate> SaveConditionUpdate(const request::Context& ctx,
                                                              const broker::ConditionUpdate* update) override {
    return svc_->SaveConditionUpdate(ctx, update);
  }
  errors::Result<broker::ProvisionBroker> SaveProvisionBroker(const request::Context& ctx, std::string_view cn,
                                                              const broker::ProvisionBroker& req) override {
    return svc_->SaveProvisionBroker(ctx, cn, req);
  }

 private:
  std::shared_ptr<broker::Service> svc_;
};

constexpr std::string_view kBrokerPrefix = "/broker/";
constexpr std::string_view kProvisionPrefix = "/provision_broker/";
constexpr std::string_view kConditionPrefix = "/broker_condition/";
constexpr std::string_view kBrimcastPrefix = "/brimcast_tavos/";

// Needs at least one character after the prefix, so "/broker/12" is an item while "/broker/" is
// left to the list route. The prefixes end in a slash, which keeps "/broker_condition/x" from
// matching "/broker/".
bool isItem(std::string_view path, std::string_view prefix) {
  return path.starts_with(prefix) && path.size() > prefix.size();
}

// The first "check_counts" value: counting unless it is "0", "false" or "f" in any letter case.
bool countChecks(const Request& r) {
  auto query = toolkit::ParseQuery(r.RawQuery);
  // A query string that does not parse falls back to counting and does not fail the request; a
  // missing parameter is treated the same way below.
  if (!query) return true;
  auto it = query->find("check_counts");
  if (it == query->end() || it->second.empty()) return true;
  // The first value alone decides: "check_counts=F&check_counts=1" is lowered to "f" and turns
  // counting off, while an empty value or "no" leaves it on.
  std::string v = it->second.front();
  for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return !(v == "0" || v == "false" || v == "f");
}

// Starts from an explicit array so that an empty list is written as [] and not as null, which a
// default-constructed value would give.
template <class List>
json::Value arrayOf(const List& list) {
  json::Value out = json::Value::array();
  for (const auto& item : list) out.push_back(item.ToJSON());
  return out;
}

void GetBrokers(Server& s, ResponseWriter& w, Request& r) {
  auto svc = resourceService(s, getBrokerService, "broker");
  if (!svc) return s.RespondError(svc.error(), w, r);
  auto brokers = (*svc)->GetBrokers(r.Ctx, r.RawQuery, countChecks(r));
  if (!brokers) return s.RespondError(brokers.error(), w, r);
  if (brokers->More) w.Header().Set("X-Qorvanta-More-Items", "true");
  writeJSONList(s, w, r, 200, brokers->List);
}

// Parses the id before asking for a service, so a malformed path is refused without one being
// built.
void GetBrokerByID(Server& s, ResponseWriter& w, Request& r) {
  auto rest = pathRest(r, kBrokerPrefix);
  if (!rest) return s.RespondError(rest.error(), w, r);
  auto id = parsePathID(*rest);
  if (!id) return s.RespondError(id.error(), w, r);
  auto svc = resourceService(s, getBrokerService, "broker");
  if (!svc) return s.RespondError(svc.error(), w, r);
  auto b = (*svc)->GetBrokerByID(r.Ctx, *id, countChecks(r));
  if (!b) return s.RespondError(b.error(), w, r);
  writeJSONAnswer(s, w, r, 200, b->ToJSON());
}

void GetProvisionBroker(Server& s, ResponseWriter& w, Request& r) {
  auto cn = pathRest(r, kProvisionPrefix);
  if (!cn) return s.RespondError(cn.error(), w, r);
  auto svc = resourceService(s, getBrokerService, "broker");
  if (!svc) return s.RespondError(svc.error(), w, r);
  auto p = (*svc)->GetProvisionBroker(r.Ctx, *cn);
  if (!p) return s.RespondError(p.error(), w, r);
  writeJSONAnswer(s, w, r, 200, p->ToJSON());
}

// The body goes to the lenient reader, whose refusals are answered as they are.
void PutProvisionBrokerByID(Server& s, ResponseWriter& w, Request& r) {
  auto cn = pathRest(r, kProvisionPrefix);
  if (!cn) return s.RespondError(cn.error(), w, r);
  auto svc = resourceService(s, getBrokerService, "broker");
  if (!svc) return s.RespondError(svc.error(), w, r);
  // The body is read once the path and the service are known to be good. Decoding takes two steps,
  // text to JSON document and document to record, and each can end the request with its own error.
  auto doc = decodeBodyJSON(r);
  if (!doc) return s.RespondError(doc.error(), w, r);
  auto req = broker::ProvisionBroker::FromJSON(*doc);
  if (!req) return s.RespondError(req.error(), w, r);
  auto p = (*svc)->SaveProvisionBroker(r.Ctx, *cn, *req);
  if (!p) return s.RespondError(p.error(), w, r);
  writeJSONAnswer(s, w, r, 200, p->ToJSON());
}

void GetConditionBrokers(Server& s, ResponseWriter& w, Request& r) {
  auto svc = resourceService(s, getBrokerService, "broker");
  if (!svc) return s.RespondError(svc.error(), w, r);
  auto list = (*svc)->GetConditionBrokers(r.Ctx, r.RawQuery);
  if (!list) return s.RespondError(list.error(), w, r);
  if (list->More) w.Header().Set("X-Qorvanta-More-Items", "true");
  writeJSONAnswer(s, w, r, 200, arrayOf(list->List));
}

void PutConditionUpdateByCN(Server& s, ResponseWriter& w, Request& r) {
  auto cn = pathRest(r, kConditionPrefix);
  if (!cn) return s.RespondError(cn.error(), w, r);
  auto svc = resourceService(s, getBrokerService, "broker");
  if (!svc) return s.RespondError(svc.error(), w, r);
  auto update = decodeBody<broker::ConditionUpdate>(r);
  if (!update) return s.RespondError(update.error(), w, r);
  update->CN = *cn;  // the path names the agent, whatever the body says
  auto saved = (*svc)->SaveConditionUpdate(r.Ctx, &*update);
  if (!saved) return s.RespondError(saved.error(), w, r);
  writeJSONAnswer(s, w, r, 200, saved->ToJSON());
}

void GetBrimcastTavos(Server& s, ResponseWriter& w, Request& r) {
  auto uuid = pathRest(r, kBrimcastPrefix);
  if (!uuid) return s.RespondError(uuid.error(), w, r);
  auto svc = resourceService(s, getBrokerService, "broker");
  if (!svc) return s.RespondError(svc.error(), w, r);
  auto list = (*svc)->GetBrimcastTavos(r.Ctx, *uuid);
  if (!list) return s.RespondError(list.error(), w, r);
  writeJSONAnswer(s, w, r, 200, arrayOf(*list));
}

}  // namespace

// Finds or creates the list under one lock, so concurrent first requests to a server cannot each
// make their own. The closing function is registered just on the path that created the list, hence
// once per list.
std::shared_ptr<broker::TaskList> brokerTasks(Server& s) {
  // Keyed by the server's control block, which the weak pointer keeps from being reused while
  // the entry exists; entries of servers that are gone are dropped on the way.
  static std::mutex mu;
  // owner_less orders by control block and not by the object pointed to, so a key keeps its place
  // in the map after its server has expired. An order that changed on expiry would break the
  // lookup.
  static std::map<std::weak_ptr<Server>, std::shared_ptr<broker::TaskList>, std::owner_less<std::weak_ptr<Server>>>
      lists;
  std::weak_ptr<Server> key = s.weak_from_this();
  if (key.expired()) return nullptr;  // a server not held by a shared pointer: the service's own list
  std::shared_ptr<broker::TaskList> created;
  {
    std::lock_guard lock(mu);
    std::erase_if(lists, [](const auto& entry) { return entry.first.expired(); });
    if (auto it = lists.find(key); it != lists.end()) return it->second;
    created = std::make_shared<broker::TaskList>();
    lists.emplace(key, created);
  }
  // Runs after the lock is released, so the server's code is not called with mu held. The lambda
  // owns a reference to the list, so Close still has a list to act on after the map entry is gone.
  s.AddCancelFunc([created] { created->Close(); });
  return created;
}

BrokerServiceFactory getBrokerService = [](Server& s) -> std::shared_ptr<BrokerService> {
  // The cast yields null when the server has no gateway or one that is not a broker::Lumbra. That
  // null is passed on to NewService, whose result is tested before it is wrapped.
  std::shared_ptr<broker::Lumbra> idb = std::dynamic_pointer_cast<broker::Lumbra>(s.Lumbra());
  auto svc = broker::NewService(s.Log(), std::move(idb), s.SQL(), s.Tel(), {.tasks = brokerTasks(s)});
  if (!svc) return nullptr;
  return std::make_shared<BrokerServiceAdapter>(std::move(svc));
};

// Tests method and path together, so a known path with another method, such as DELETE on
// "/broker/12", ends at NotFoundHandler just as an unknown path does.
void Server::BrokerHandler(ResponseWriter& w, Request& r) {
  const std::string_view path = r.Path;
  auto run = [&](std::string label, void (*handler)(Server&, ResponseWriter&, Request&)) {
    // The wrapper is built for this one request and called at once with the same w and r. Its
    // lambda binds the server to the handler, which is a plain function without state.
    makeHandler(std::move(label), r.Method, true, true,
                [this, handler](ResponseWriter& w2, Request& r2) { handler(*this, w2, r2); })(w, r);
  };
  if (r.Method == "GET" && (path == "/broker" || path == kBrokerPrefix)) return run("broker", GetBrokers);
  if (r.Method == "GET" && isItem(path, kBrokerPrefix)) return run("broker", GetBrokerByID);
  if (r.Method == "GET" && isItem(path, kProvisionPrefix)) return run("provision_broker", GetProvisionBroker);
  if (r.Method == "PUT" && isItem(path, kProvisionPrefix)) return run("provision_broker", PutProvisionBrokerByID);
  NotFoundHandler(w, r);
}

// Its own routes have to come first because BrokerHandler ends in a not-found answer, after which
// nothing more can be tried. A GET on "/broker_condition/x" matches neither here nor there, since
// an item under that prefix takes only PUT.
void Server::BrokerInternalHandler(ResponseWriter& w, Request& r) {
  const std::string_view path = r.Path;
  auto run = [&](std::string label, void (*handler)(Server&, ResponseWriter&, Request&)) {
    makeHandler(std::move(label), r.Method, true, true,
                [this, handler](ResponseWriter& w2, Request& r2) { handler(*this, w2, r2); })(w, r);
  };
  if (r.Method == "GET" && (path == "/broker_condition" || path == kConditionPrefix)) {
    return run("broker_condition", GetConditionBrokers);
  }
  if (r.Method == "GET" && isItem(path, kBrimcastPrefix)) return run("brimcast_tavos", GetBrimcastTavos);
  if (r.Method == "PUT" && isItem(path, kConditionPrefix)) return run("broker_condition", PutConditionUpdateByCN);
  BrokerHandler(w, r);
}

}  // namespace dravik::server
