// The annotation routes: GET "/annotation" lists the account's annotations, GET "/annotation/<id>"
// reads one, POST "/annotation" creates one, PUT "/annotation/<id>" changes it and DELETE
// "/annotation/<id>" removes it.

#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "annotation/annotation.h"
#include "json/json.h"
#include "logger/log.h"
#include "server/resource_path.h"
#include "server/routes/annotation.h"
// The annotation service asks the metric service whether each related metric exists; the factory
// hands it the one the metric routes' factory builds.
#include "server/routes/metric.h"
#include "server/server.h"

namespace dravik::server {
namespace {

// Puts the interface the handlers call in front of the real annotation service. Arguments, results
// and errors pass through unchanged, so rules about who may read or change an annotation have to
// be kept by the service.
class AnnotationServiceAdapter final : public AnnotationService {
 public:
  explicit AnnotationServiceAdapter(std::shared_ptr<annotation::Service> svc) : svc_(std::move(svc)) {}
  // The result is a count of removed annotations, which the DELETE handler reports to the caller.
  errors::Result<std::int64_t> DeleteAnnotation(const request::Context& ctx, std::int32_t id) override {
    return svc_->DeleteAnnotation(ctx, id);
  }
  errors::Result<annotation::Annotation> GetAnnotationByID(const request::Context& ctx, std::int32_t id) override {
    return svc_->GetAnnotationByID(ctx, id);
  }
  errors::Result<annotation::Annotations> GetAnnotations(const request::Context& ctx,
                                                         std::string_view rawQuery) override {
    return svc_->GetAnnotations(ctx, rawQuery);
  }
  errors::Result<annotation::Annotation> SaveAnnotation(const request::Context& ctx,
                                                        const annotation::Annotation& record) override {
    return svc_->SaveAnnotation(ctx, record);
  }

 private:
  // Not null when built by the factory below, which returns early without a service; the methods
  // above dereference it untested.
  std::shared_ptr<annotation::Service> svc_;
};

// The metric service's one operation that annotations use.
class AnnotationMetrics final : public annotation::MetricService {
 public:
  explicit AnnotationMetrics(std::shared_ptr<server::MetricService> svc) : svc_(std::move(svc)) {}
  // The request is taken by mutable reference and passed on as the same object, so a change the
  // metric service makes to it is visible to the annotation service.
  errors::Result<metric::Metric> GetMetricByID(const request::Context& ctx, metric::IDRequest& req) override {
    return svc_->GetMetricByID(ctx, req);
  }

 private:
  // Shared ownership keeps the metric service alive for as long as the annotation service holds
  // this object.
  std::shared_ptr<server::MetricService> svc_;
};

// Serves for reading and for writing identifiers: it is cut off the path to find the id and put
// before the id to form a CID such as "/annotation/7".
constexpr std::string_view kAnnotationPrefix = "/annotation/";
constexpr std::string_view kAnnotationLabel = "annotation";

errors::Result<std::int32_t> annotationID(const Request& r) {
  // For "/annotation/7" the rest is "7"; the number is parsed from that text, and an error from
  // either step goes back to the handler as it is.
  auto rest = pathRest(r, kAnnotationPrefix);
  if (!rest) return std::unexpected(rest.error());
  return parsePathID(*rest);
}

void GetAnnotations(Server& s, ResponseWriter& w, Request& r) {
  auto svc = resourceService(s, getAnnotationService, kAnnotationLabel);
  if (!svc) return s.RespondError(svc.error(), w, r);
  auto page = (*svc)->GetAnnotations(r.Ctx, r.RawQuery);
  if (!page) return s.RespondError(page.error(), w, r);
  // Set before the answer is written, as headers go out ahead of the body. Its absence tells the
  // client that this page is the last.
  if (page->More) w.Header().Set("X-Qorvanta-More-Items", "true");
  // Created as an array explicitly, so that an account without annotations gets [] and not null.
  json::Value list = json::Value::array();
  for (const auto& a : page->List) list.push_back(a.ToJSON());
  writeJSONAnswer(s, w, r, 200, list);
}

void GetAnnotationByID(Server& s, ResponseWriter& w, Request& r) {
  // The service is obtained before the id is parsed, so when both would fail the caller sees the
  // service error.
  auto svc = resourceService(s, getAnnotationService, kAnnotationLabel);
  if (!svc) return s.RespondError(svc.error(), w, r);
  auto id = annotationID(r);
  if (!id) return s.RespondError(id.error(), w, r);
  auto a = (*svc)->GetAnnotationByID(r.Ctx, *id);
  if (!a) return s.RespondError(a.error(), w, r);
  writeJSONAnswer(s, w, r, 200, a->ToJSON());
}

// The reader's own refusals are the answer as they are; a body that is no JSON, or JSON null
// (which leaves no record to stamp with an identity), is refused as undecodable.
void saveAnnotation(Server& s, ResponseWriter& w, Request& r, std::optional<std::int32_t> id) {
  // Shared by POST and PUT, which differ only in the id they pass. Each step answers its own error
  // and stops, so SaveAnnotation is reached only with a decoded record.
  auto svc = resourceService(s, getAnnotationService, kAnnotationLabel);
  if (!svc) return s.RespondError(svc.error(), w, r);
  auto doc = decodeBodyJSON(r);
  if (!doc) return s.RespondError(doc.error(), w, r);
  if (doc->is_null()) return s.RespondError(bodyDecodeError("null"), w, r);
  auto body = annotation::Annotation::UnmarshalJSON(*doc);
  if (!body) return s.RespondError(body.error(), w, r);
  // Overwrites any identity the body brought. With id 7 the record becomes "/annotation/7";
  // without an id it is cleared, so a POST cannot pick an existing annotation to change.
  body->CID = id ? std::string(kAnnotationPrefix) + std::to_string(*id) : std::string();
  auto saved = (*svc)->SaveAnnotation(r.Ctx, *body);
  if (!saved) return s.RespondError(saved.error(), w, r);
  // The answer is the record as the service returned it, which may differ from what was sent.
  writeJSONAnswer(s, w, r, 200, saved->ToJSON());
}

// Passing no id is what marks the save as a creation.
void PostAnnotation(Server& s, ResponseWriter& w, Request& r) { saveAnnotation(s, w, r, std::nullopt); }

void PutAnnotationByID(Server& s, ResponseWriter& w, Request& r) {
  // Parsed before the shared save runs, so a bad path is refused before the service is built or
  // the body is read.
  auto id = annotationID(r);
  if (!id) return s.RespondError(id.error(), w, r);
  saveAnnotation(s, w, r, *id);
}

void DeleteAnnotationByID(Server& s, ResponseWriter& w, Request& r) {
  auto svc = resourceService(s, getAnnotationService, kAnnotationLabel);
  if (!svc) return s.RespondError(svc.error(), w, r);
  auto id = annotationID(r);
  if (!id) return s.RespondError(id.error(), w, r);
  // The count comes from the service and is reported as "number" even when it is 0; only an error
  // result changes the answer.
  auto count = (*svc)->DeleteAnnotation(r.Ctx, *id);
  if (!count) return s.RespondError(count.error(), w, r);
  json::Value answer = json::Value::object();
  answer["message"] = "annotations deleted";
  answer["number"] = *count;
  answer["type"] = "delete";
  writeJSONAnswer(s, w, r, 200, answer);
}

}  // namespace

AnnotationServiceFactory getAnnotationService = [](Server& s) -> std::shared_ptr<AnnotationService> {
  // Built anew along with each annotation service. It may be null, and is then passed on as null
  // instead of being wrapped, because AnnotationMetrics calls its service without a test.
  auto metrics = getMetricService(s);
  auto svc = annotation::NewService(s.Log(), s.SQL(),
                                    metrics ? std::make_shared<AnnotationMetrics>(std::move(metrics)) : nullptr);
  // Stops here so that no adapter is made around a null service.
  if (!svc) return nullptr;
  return std::make_shared<AnnotationServiceAdapter>(std::move(svc));
};

void Server::AnnotationHandler(ResponseWriter& w, Request& r) {
  const std::string_view path = r.Path;
  // Both spellings of the collection count as the list, so POST to "/annotation/" creates an
  // annotation just as "/annotation" does.
  const bool list = path == "/annotation" || path == kAnnotationPrefix;
  // Needs at least one character after the prefix, which keeps list and item from both being true
  // for one path.
  const bool item = path.starts_with(kAnnotationPrefix) && path.size() > kAnnotationPrefix.size();
  // The handler built by makeHandler is called at once, so capturing w and r by reference is
  // enough; the chosen function is copied into the inner lambda.
  auto route = [&](void (*handler)(Server&, ResponseWriter&, Request&)) {
    return makeHandler(std::string(kAnnotationLabel), r.Method, true, true,
                       [this, handler](ResponseWriter& w2, Request& r2) { handler(*this, w2, r2); })(w, r);
  };
  if (r.Method == "GET" && list) return route(GetAnnotations);
  if (r.Method == "GET" && item) return route(GetAnnotationByID);
  if (r.Method == "PUT" && item) return route(PutAnnotationByID);
  if (r.Method == "POST" && list) return route(PostAnnotation);
  if (r.Method == "DELETE" && item) return route(DeleteAnnotationByID);
  // Reached when the method and path do not pair up, such as DELETE on the list or POST on an
  // item.
  NotFoundHandler(w, r);
}

}  // namespace dravik::server
