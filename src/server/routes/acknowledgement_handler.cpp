// The acknowledgement routes: GET "/acknowledgement" lists the account's active acknowledgements,
// GET "/acknowledgement/<id>" reads one, POST "/acknowledgement" acknowledges an alert and PUT
// "/acknowledgement/<id>" changes an acknowledgement (an acknowledgement is ended by moving its until
// time; there is no delete).

#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "acknowledgement/acknowledgement.h"
#include "json/json.h"
#include "logger/log.h"
#include "server/resource_path.h"
#include "server/routes/acknowledgement.h"
#include "server/server.h"

namespace dravik::server {
namespace {

// Passes each call on unchanged. That includes a null record in SaveAcknowledgement, which
// saveAcknowledgement uses for a POST body of null.
class AcknowledgementServiceAdapter final : public AcknowledgementService {
 public:
  explicit AcknowledgementServiceAdapter(std::shared_ptr<acknowledgement::Service> svc) : svc_(std::move(svc)) {}
  errors::Result<acknowledgement::Acknowledgement> GetAcknowledgementByID(const request::Context& ctx,
                                                                          std::int32_t id) override {
    return svc_->GetAcknowledgementByID(ctx, id);
  }
  errors::Result<acknowledgement::Acknowledgements> GetAcknowledgements(const request::Context& ctx,
                                                                        std::string_view rawQuery) override {
    return svc_->GetAcknowledgements(ctx, rawQuery);
  }
  errors::Result<acknowledgement::Acknowledgement> SaveAcknowledgement(
      const request::Context& ctx, const acknowledgement::Acknowledgement* record) override {
    return svc_->SaveAcknowledgement(ctx, record);
  }

 private:
  std::shared_ptr<acknowledgement::Service> svc_;
};

// Used both to cut the id out of a path and to build a CID from an id, so the two forms stay in
// step.
constexpr std::string_view kAcknowledgementPrefix = "/acknowledgement/";
constexpr std::string_view kAcknowledgementLabel = "acknowledgement";

void GetAcknowledgements(Server& s, ResponseWriter& w, Request& r) {
  auto svc = resourceService(s, getAcknowledgementService, kAcknowledgementLabel);
  if (!svc) return s.RespondError(svc.error(), w, r);
  auto acks = (*svc)->GetAcknowledgements(r.Ctx, r.RawQuery);
  if (!acks) return s.RespondError(acks.error(), w, r);
  // The body is a bare array with no room for a flag, so further items are announced in a header,
  // which has to be set before writeJSONAnswer sends the answer.
  if (acks->More) w.Header().Set("X-Qorvanta-More-Items", "true");
  // Starts as an array so that an account without acknowledgements gets [] and not null.
  json::Value list = json::Value::array();
  for (const auto& a : acks->List) list.push_back(a.ToJSON());
  writeJSONAnswer(s, w, r, 200, list);
}

// The id must come from the path; unlike accountID there is no value from the request context to
// offer in its place. A failure to cut the path or to parse the number is returned as it came.
errors::Result<std::int32_t> ackID(const Request& r) {
  auto rest = pathRest(r, kAcknowledgementPrefix);
  if (!rest) return std::unexpected(rest.error());
  return parsePathID(*rest);
}

void GetAcknowledgementByID(Server& s, ResponseWriter& w, Request& r) {
  auto id = ackID(r);
  if (!id) return s.RespondError(id.error(), w, r);
  auto svc = resourceService(s, getAcknowledgementService, kAcknowledgementLabel);
  if (!svc) return s.RespondError(svc.error(), w, r);
  auto a = (*svc)->GetAcknowledgementByID(r.Ctx, *id);
  if (!a) return s.RespondError(a.error(), w, r);
  writeJSONAnswer(s, w, r, 200, a->ToJSON());
}

// A POST body of JSON null gives no record, which the service refuses after its permission check;
// a PUT body of null is a record with nothing set.
void saveAcknowledgement(Server& s, ResponseWriter& w, Request& r, std::optional<std::int32_t> id) {
  // Three outcomes are kept apart: an error for an unreadable body, an empty optional for null,
  // and a record otherwise.
  auto body = decodeRecordBody<acknowledgement::Acknowledgement>(r);
  if (!body) return s.RespondError(body.error(), w, r);
  // An id is given only for PUT. The empty record put in place of null gives the next line
  // something to carry the CID.
  if (id && !*body) *body = acknowledgement::Acknowledgement{};
  // Overwrites any CID the caller sent: a PUT to "/acknowledgement/5" gets "/acknowledgement/5",
  // and a POST gets an empty one, so a new record cannot name an existing one.
  if (*body) (*body)->CID = id ? std::string(kAcknowledgementPrefix) + std::to_string(*id) : std::string();
  auto svc = resourceService(s, getAcknowledgementService, kAcknowledgementLabel);
  if (!svc) return s.RespondError(svc.error(), w, r);
  // The first star unwraps the result and the second the optional, so the pointer leads into body,
  // which lives until this function returns.
  auto saved = (*svc)->SaveAcknowledgement(r.Ctx, *body ? &**body : nullptr);
  if (!saved) return s.RespondError(saved.error(), w, r);
  writeJSONAnswer(s, w, r, 200, saved->ToJSON());
}

void PostAcknowledgement(Server& s, ResponseWriter& w, Request& r) { saveAcknowledgement(s, w, r, std::nullopt); }

// The id is checked before the body is read, so a request wrong in both is answered for its id.
void PutAcknowledgementByID(Server& s, ResponseWriter& w, Request& r) {
  auto id = ackID(r);
  if (!id) return s.RespondError(id.error(), w, r);
  saveAcknowledgement(s, w, r, *id);
}

}  // namespace

AcknowledgementServiceFactory getAcknowledgementService = [](Server& s) -> std::shared_ptr<AcknowledgementService> {
  auto svc = acknowledgement::NewService(s.Log(), s.SQL());
  // Null is passed on as null; an adapter around it would hide the failure until its first call.
  if (!svc) return nullptr;
  return std::make_shared<AcknowledgementServiceAdapter>(std::move(svc));
};

// The router sends anything beginning with "/acknowledgement" here, so the exact shape is settled
// in this method. "/acknowledgement/" counts as the list and "/acknowledgement/5" as an item,
// while "/acknowledgements" is neither and ends as a 404.
void Server::AcknowledgementHandler(ResponseWriter& w, Request& r) {
  const std::string_view path = r.Path;
  const bool list = path == "/acknowledgement" || path == kAcknowledgementPrefix;
  const bool item = path.starts_with(kAcknowledgementPrefix) && path.size() > kAcknowledgementPrefix.size();
  // The outer lambda may capture by reference because it runs before this method returns. The
  // inner one copies the function pointer, so it does not depend on the outer lambda's parameter.
  auto route = [&](void (*handler)(Server&, ResponseWriter&, Request&)) {
    return makeHandler(std::string(kAcknowledgementLabel), r.Method, true, true,
                       [this, handler](ResponseWriter& w2, Request& r2) { handler(*this, w2, r2); })(w, r);
  };
  if (r.Method == "GET" && list) return route(GetAcknowledgements);
  if (r.Method == "GET" && item) return route(GetAcknowledgementByID);
  if (r.Method == "POST" && list) return route(PostAcknowledgement);
  if (r.Method == "PUT" && item) return route(PutAcknowledgementByID);
  // A known path with an unsupported method, such as DELETE on an item, also ends here and gets a
  // 404.
  NotFoundHandler(w, r);
}

}  // namespace dravik::server
