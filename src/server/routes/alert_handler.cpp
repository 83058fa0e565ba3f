// The alert routes: GET "/alert" lists the account's alerts, GET "/alert/<id>" reads one, PUT
// "/alert/<id>" saves its comment and POST "/alert/<id>" or "/alert/<id>/clear" records a request to
// force it clear. POST "/alert/notification", on both listeners, takes an outside alerting
// system's notification.

#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "alert/alert.h"
#include "json/json.h"
#include "logger/log.h"
#include "server/resource_path.h"
#include "server/routes/alert.h"
#include "server/server.h"

namespace dravik::server {
namespace {

// Puts the interface the handlers call in front of the real alert service. Each method forwards
// its arguments and hands the result back unchanged, errors included, so permission checks and
// validation are left to the service and must not be assumed done here.
class AlertServiceAdapter final : public AlertService {
 public:
  explicit AlertServiceAdapter(std::shared_ptr<alert::Service> svc) : svc_(std::move(svc)) {}
  errors::Result<std::int32_t> ForceClear(const request::Context& ctx, std::int32_t caseID) override {
    return svc_->ForceClear(ctx, caseID);
  }
  errors::Result<alert::Alert> GetAlertByID(const request::Context& ctx, std::int32_t caseID) override {
    return svc_->GetAlertByID(ctx, caseID);
  }
  errors::Result<alert::Alerts> GetAlerts(const request::Context& ctx, std::string_view rawQuery) override {
    return svc_->GetAlerts(ctx, rawQuery);
  }
  errors::Result<alert::Alert> SaveAlert(const request::Context& ctx, const alert::Alert& record) override {
    // The service takes a pointer where the interface takes a reference, so it gets a non-null
    // address that need only stay valid for the length of the call.
    return svc_->SaveAlert(ctx, &record);
  }
  errors::Result<alert::NotificationResponse> SendNotification(const request::Context& ctx,
                                                               const alert::Notification* n) override {
    return svc_->SendNotification(ctx, n);
  }

 private:
  // Not null when built by the factory below, which tests the service first; the forwarding
  // methods rely on that and dereference it untested.
  std::shared_ptr<alert::Service> svc_;
};

// Used in both directions: cut off the path to find an id, and put before an id to build a "_cid"
// such as "/alert/12". A change here alters the identifiers that clients see.
constexpr std::string_view kAlertPrefix = "/alert/";
constexpr std::string_view kAlertLabel = "alert";

// The body of a force clear; its "id" is read and not used.
struct ForceClearRequest {
  std::int32_t ID = 0;      // "id"
  // Starts as false, so a body that leaves the field out or sends null is refused by the handler
  // in the same way as an explicit false.
  bool ForceClear = false;  // "force_clear"

  static std::expected<ForceClearRequest, std::string> FromJSON(const json::Value& v) {
    if (!v.is_object()) return std::unexpected("cannot read a force clear request from a non-object");
    ForceClearRequest out;
    // A missing "id" and a null one are treated alike and leave the default 0.
    if (auto it = v.find("id"); it != v.end() && !it->is_null()) {
      if (!it->is_number_integer()) return std::unexpected("cannot read force clear field id");
      // Read as 64 bits first so that the range can be tested before narrowing: 3000000000 is
      // refused here instead of wrapping to a negative id.
      const auto id = it->get<std::int64_t>();
      if (id < INT32_MIN || id > INT32_MAX) return std::unexpected("force clear field id out of range");
      out.ID = static_cast<std::int32_t>(id);
    }
    if (auto it = v.find("force_clear"); it != v.end() && !it->is_null()) {
      // Only a JSON boolean is taken; 1 or "true" is an error and not a yes.
      if (!it->is_boolean()) return std::unexpected("cannot read force clear field force_clear");
      out.ForceClear = it->get<bool>();
    }
    return out;
  }
};

// The body read into a record of T; JSON null is refused like a body that does not decode.
template <class T>
errors::Result<T> requiredBody(const Request& r) {
  // A failure to read the body keeps its own error, while a null document and a record that
  // FromJSON rejects are both wrapped by bodyDecodeError.
  auto doc = decodeBodyJSON(r);
  if (!doc) return std::unexpected(doc.error());
  if (doc->is_null()) return std::unexpected(bodyDecodeError("null"));
  auto body = T::FromJSON(*doc);
  if (!body) return std::unexpected(bodyDecodeError(body.error()));
  return std::move(*body);
}

void GetAlerts(Server& s, ResponseWriter& w, Request& r) {
  auto svc = resourceService(s, getAlertService, kAlertLabel);
  if (!svc) return s.RespondError(svc.error(), w, r);
  // The query string goes to the service unparsed; filters and paging are not looked at here.
  auto alerts = (*svc)->GetAlerts(r.Ctx, r.RawQuery);
  if (!alerts) return s.RespondError(alerts.error(), w, r);
  // Has to come before the list is written, because headers belong ahead of the body. It is left
  // out altogether when nothing more remains.
  if (alerts->More) w.Header().Set("X-Qorvanta-More-Items", "true");
  writeJSONList(s, w, r, 200, alerts->List);
}

errors::Result<std::int32_t> alertID(const Request& r) {
  // For "/alert/12" the rest is "12", which parsePathID turns into the number; a failure of either
  // step is the caller's answer.
  auto rest = pathRest(r, kAlertPrefix);
  if (!rest) return std::unexpected(rest.error());
  return parsePathID(*rest);
}

void GetAlertByID(Server& s, ResponseWriter& w, Request& r) {
  // The id is read before the service is built, so a malformed path is answered without the cost
  // of a service.
  auto id = alertID(r);
  if (!id) return s.RespondError(id.error(), w, r);
  auto svc = resourceService(s, getAlertService, kAlertLabel);
  if (!svc) return s.RespondError(svc.error(), w, r);
  auto a = (*svc)->GetAlertByID(r.Ctx, *id);
  if (!a) return s.RespondError(a.error(), w, r);
  writeJSONAnswer(s, w, r, 200, a->ToJSON());
}

void PutAlertByID(Server& s, ResponseWriter& w, Request& r) {
  auto id = alertID(r);
  if (!id) return s.RespondError(id.error(), w, r);
  auto body = requiredBody<alert::Alert>(r);
  if (!body) return s.RespondError(body.error(), w, r);
  // The path decides which alert is saved. Whatever identifier the body carried is overwritten, so
  // a PUT to "/alert/12" cannot change another alert.
  body->CID = std::string(kAlertPrefix) + std::to_string(*id);
  auto svc = resourceService(s, getAlertService, kAlertLabel);
  if (!svc) return s.RespondError(svc.error(), w, r);
  auto saved = (*svc)->SaveAlert(r.Ctx, *body);
  if (!saved) return s.RespondError(saved.error(), w, r);
  // Answers with the record the service returned, not with the body that was sent.
  writeJSONAnswer(s, w, r, 200, saved->ToJSON());
}

void PostForceClear(Server& s, ResponseWriter& w, Request& r) {
  auto rest = pathRest(r, kAlertPrefix);
  if (!rest) return s.RespondError(rest.error(), w, r);
  // The longer ending is tried first: removing "/clear" from "12/clear/" would leave "12/", while
  // removing "/clear/" leaves "12". A path without either ending passes through untouched, which
  // lets "/alert/12" and "/alert/12/clear" share this handler.
  for (std::string_view ending : {"/clear/", "/clear"}) {
    if (auto at = rest->find(ending); at != std::string::npos) rest->erase(at, ending.size());
  }
  auto id = parsePathID(*rest);
  if (!id) return s.RespondError(id.error(), w, r);
  auto body = requiredBody<ForceClearRequest>(r);
  if (!body) return s.RespondError(body.error(), w, r);
  // The caller must confirm the action in the body; the path alone clears nothing. This refusal
  // comes before a service is built.
  if (!body->ForceClear) {
    return s.RespondError(errors::New(errors::ErrInvalidValue, "force_clear equals false in request"), w, r);
  }
  auto svc = resourceService(s, getAlertService, kAlertLabel);
  if (!svc) return s.RespondError(svc.error(), w, r);
  auto cleared = (*svc)->ForceClear(r.Ctx, *id);
  if (!cleared) return s.RespondError(cleared.error(), w, r);
  json::Value answer = json::Value::object();
  // Built from the number the service returned, not from the id in the path.
  answer["_cid"] = std::string(kAlertPrefix) + std::to_string(*cleared);
  writeJSONAnswer(s, w, r, 200, answer);
}

void PostSendNotification(Server& s, ResponseWriter& w, Request& r) {
  auto svc = resourceService(s, getAlertService, kAlertLabel);
  if (!svc) return s.RespondError(svc.error(), w, r);
  auto body = decodeRecordBody<alert::Notification>(r);
  if (!body) return s.RespondError(body.error(), w, r);
  // Two levels are unwrapped here: the outer result says whether the body could be read, the inner
  // one whether it held a record. An empty inner value becomes a null pointer, which the service
  // refuses itself. The record stays owned by body, which outlives the call.
  auto answer = (*svc)->SendNotification(r.Ctx, *body ? &**body : nullptr);
  if (!answer) return s.RespondError(answer.error(), w, r);
  writeJSONAnswer(s, w, r, 200, answer->ToJSON());
}

// Matches the whole path, with or without one trailing slash, so nothing below it counts as a
// notification.
bool isNotification(std::string_view path) { return path == "/alert/notification" || path == "/alert/notification/"; }

}  // namespace

AlertServiceFactory getAlertService = [](Server& s) -> std::shared_ptr<AlertService> {
  auto svc = alert::NewService(s.Log(), s.SQL(), s.Tel());
  // Null is passed on here, since an adapter around a null service would look usable and fail on
  // its first call.
  if (!svc) return nullptr;
  return std::make_shared<AlertServiceAdapter>(std::move(svc));
};

void Server::AlertHandler(ResponseWriter& w, Request& r) {
  const std::string_view path = r.Path;
  // The size test keeps a bare "/alert/" from counting as an item with an empty id; GET treats it
  // as the list instead.
  const bool item = path.starts_with(kAlertPrefix) && path.size() > kAlertPrefix.size();
  // Wraps the chosen handler with makeHandler and runs the result at once, so the references it
  // captures need to last only for this call.
  auto route = [&](void (*handler)(Server&, ResponseWriter&, Request&)) {
    return makeHandler(std::string(kAlertLabel), r.Method, true, true,
                       [this, handler](ResponseWriter& w2, Request& r2) { handler(*this, w2, r2); })(w, r);
  };
  if (r.Method == "GET" && (path == "/alert" || path == kAlertPrefix)) return route(GetAlerts);
  if (r.Method == "GET" && item) return route(GetAlertByID);
  if (r.Method == "PUT" && item) return route(PutAlertByID);
  // Must stay ahead of the item test: "/alert/notification" also starts with the prefix and would
  // otherwise reach PostForceClear, with "notification" taken for an id.
  if (r.Method == "POST" && isNotification(path)) return route(PostSendNotification);
  if (r.Method == "POST" && item) return route(PostForceClear);
  NotFoundHandler(w, r);
}

void Server::AlertInternalHandler(ResponseWriter& w, Request& r) {
  // Notifications are matched first here as well; every other request falls through to
  // AlertHandler and is routed by the same rules.
  if (r.Method == "POST" && isNotification(r.Path)) {
    return makeHandler(std::string(kAlertLabel), r.Method, true, true,
                       [this](ResponseWriter& w2, Request& r2) { PostSendNotification(*this, w2, r2); })(w, r);
  }
  AlertHandler(w, r);
}

}  // namespace dravik::server
