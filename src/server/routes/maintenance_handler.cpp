// The maintenance routes: GET "/maintenance" lists the account's running and coming windows, GET
// "/maintenance/<id>" reads one, POST "/maintenance" creates one, PUT "/maintenance/<id>" changes it
// and DELETE "/maintenance/<id>" cancels it.

#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "json/json.h"
#include "logger/log.h"
#include "maintenance/maintenance.h"
#include "server/resource_path.h"
#include "server/routes/maintenance.h"
#include "server/server.h"

namespace dravik::server {
namespace {

// Maps a method and path to one handler, which takes the window id from the path where there is
// one, gets a service from getMaintenanceService and writes the result as JSON. Create and change
// meet in saveMaintenance and differ there only in the CID given to the record. The adapter
// forwards to maintenance::Service, so the handlers know just the abstract interface and the
// factory can be exchanged. A failing step ends its handler at once through RespondError, so later
// steps can use their values unchecked.
class MaintenanceServiceAdapter final : public MaintenanceService {
 public:
  explicit MaintenanceServiceAdapter(std::shared_ptr<maintenance::Service> svc) : svc_(std::move(svc)) {}
  errors::Result<std::int64_t> DeleteMaintenance(const request::Context& ctx, std::int32_t id) override {
    return svc_->DeleteMaintenance(ctx, id);
  }
  errors::Result<maintenance::MaintenanceWindows> GetMaintenance(const request::Context& ctx,
                                                                 std::string_view rawQuery) override {
    return svc_->GetMaintenance(ctx, rawQuery);
  }
  errors::Result<maintenance::Maintenance> GetMaintenanceByID(const request::Context& ctx, std::int32_t id) override {
    return svc_->GetMaintenanceByID(ctx, id);
  }
  errors::Result<maintenance::Maintenance> SaveMaintenance(const request::Context& ctx,
                                                           const maintenance::Maintenance& record) override {
    return svc_->SaveMaintenance(ctx, record);
  }

 private:
  std::shared_ptr<maintenance::Service> svc_;
};

constexpr std::string_view kMaintenancePrefix = "/maintenance/";
constexpr std::string_view kMaintenanceLabel = "maintenance";

// Reads the id behind the prefix: "/maintenance/42" gives 42. An error from either step goes back
// to the handler, which answers it before any service is built.
errors::Result<std::int32_t> windowID(const Request& r) {
  auto rest = pathRest(r, kMaintenancePrefix);
  if (!rest) return std::unexpected(rest.error());
  return parsePathID(*rest);
}

void GetMaintenance(Server& s, ResponseWriter& w, Request& r) {
  auto svc = resourceService(s, getMaintenanceService, kMaintenanceLabel);
  if (!svc) return s.RespondError(svc.error(), w, r);
  // The query is passed on as raw text, so filters and paging, and errors in them, are the
  // service's concern.
  auto windows = (*svc)->GetMaintenance(r.Ctx, r.RawQuery);
  if (!windows) return s.RespondError(windows.error(), w, r);
  // The answer's body is a bare array with no room for a "more" mark, so a header carries it. It
  // must be set before writeJSONAnswer sends the answer.
  if (windows->More) w.Header().Set("X-Qorvanta-More-Items", "true");
  // Starting from an explicit array makes an empty result "[]"; a default-made JSON value would be
  // written as null.
  json::Value list = json::Value::array();
  for (const auto& m : windows->List) list.push_back(m.ToJSON());
  writeJSONAnswer(s, w, r, 200, list);
}

void GetMaintenanceByID(Server& s, ResponseWriter& w, Request& r) {
  auto id = windowID(r);
  if (!id) return s.RespondError(id.error(), w, r);
  auto svc = resourceService(s, getMaintenanceService, kMaintenanceLabel);
  if (!svc) return s.RespondError(svc.error(), w, r);
  auto m = (*svc)->GetMaintenanceByID(r.Ctx, *id);
  if (!m) return s.RespondError(m.error(), w, r);
  writeJSONAnswer(s, w, r, 200, m->ToJSON());
}

// A create takes no id from the body; an update takes it from the path.
void saveMaintenance(Server& s, ResponseWriter& w, Request& r, std::optional<std::int32_t> id) {
  auto body = decodeRequiredRecordBody<maintenance::Maintenance>(r);
  if (!body) return s.RespondError(body.error(), w, r);
  // Whatever CID the body holds is replaced. An update with id 42 gets "/maintenance/42"; a create
  // gets an empty CID, so a client cannot turn a POST into a change of an existing window.
  body->CID = id ? std::string(kMaintenancePrefix) + std::to_string(*id) : std::string();
  auto svc = resourceService(s, getMaintenanceService, kMaintenanceLabel);
  if (!svc) return s.RespondError(svc.error(), w, r);
  auto saved = (*svc)->SaveMaintenance(r.Ctx, *body);
  if (!saved) return s.RespondError(saved.error(), w, r);
  writeJSONAnswer(s, w, r, 200, saved->ToJSON());
}

void PostMaintenance(Server& s, ResponseWriter& w, Request& r) { saveMaintenance(s, w, r, std::nullopt); }

void PutMaintenanceByID(Server& s, ResponseWriter& w, Request& r) {
  // The id is checked before saveMaintenance decodes the body, so a request with both a bad id and
  // a bad body gets the error about the id.
  auto id = windowID(r);
  if (!id) return s.RespondError(id.error(), w, r);
  saveMaintenance(s, w, r, *id);
}

void DeleteMaintenanceByID(Server& s, ResponseWriter& w, Request& r) {
  auto id = windowID(r);
  if (!id) return s.RespondError(id.error(), w, r);
  auto svc = resourceService(s, getMaintenanceService, kMaintenanceLabel);
  if (!svc) return s.RespondError(svc.error(), w, r);
  auto count = (*svc)->DeleteMaintenance(r.Ctx, *id);
  // A count of 0 is no error here; it is answered with 200 and stands in the answer as the number
  // deleted.
  if (!count) return s.RespondError(count.error(), w, r);
  writeJSONAnswer(s, w, r, 200, deleteAnswer(*id, "maintenance window deleted", *count));
}

}  // namespace

// Passes a failed build on as null. Wrapping it would give an adapter that looks usable but
// dereferences a null pointer on its first call.
MaintenanceServiceFactory getMaintenanceService = [](Server& s) -> std::shared_ptr<MaintenanceService> {
  auto svc = maintenance::NewService(s.Log(), s.SQL());
  if (!svc) return nullptr;
  return std::make_shared<MaintenanceServiceAdapter>(std::move(svc));
};

void Server::MaintenanceHandler(ResponseWriter& w, Request& r) {
  const std::string_view path = r.Path;
  // The two flags exclude each other: "/maintenance" and "/maintenance/" are the list, and an item
  // needs at least one character after the slash. The order of the tests below therefore does not
  // matter.
  const bool list = path == "/maintenance" || path == kMaintenancePrefix;
  const bool item = path.starts_with(kMaintenancePrefix) && path.size() > kMaintenancePrefix.size();
  // The handlers are free functions that need the server, while makeHandler takes a function of
  // writer and request; the inner lambda closes that gap. It captures the function pointer by
  // value, so it does not depend on this call's parameter.
  auto route = [&](void (*handler)(Server&, ResponseWriter&, Request&)) {
    return makeHandler(std::string(kMaintenanceLabel), r.Method, true, true,
                       [this, handler](ResponseWriter& w2, Request& r2) { handler(*this, w2, r2); })(w, r);
  };
  if (r.Method == "GET" && list) return route(GetMaintenance);
  if (r.Method == "GET" && item) return route(GetMaintenanceByID);
  if (r.Method == "POST" && list) return route(PostMaintenance);
  if (r.Method == "PUT" && item) return route(PutMaintenanceByID);
  if (r.Method == "DELETE" && item) return route(DeleteMaintenanceByID);
  // Reached by unknown paths and by pairs that no route serves, such as PUT on "/maintenance".
  NotFoundHandler(w, r);
}

}  // namespace dravik::server
