// The metric routes under "/metric" and "/v3/metrics": the search list, one metric by check and
// name, its units update, the search view, and the search or lookup of a JSON body.
#include <memory>
#include <source_location>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "json/json.h"
#include "logger/log.h"
#include "metric/lumbra.h"
#include "server/resource_path.h"
#include "server/routes/metric.h"
#include "server/server.h"
#include "toolkit/ascii_text.h"
#include "toolkit/parse_number.h"
#include "toolkit/url_query.h"
#include "toolkit/uuid.h"

namespace dravik::server {
namespace {

// Picks a route by method and path and turns the request into calls on a metric service.
// Server::MetricHandler chooses a route function, which obtains a service through
// getMetricService, takes its input from the path, the URL query or a JSON body, and writes either
// the error or a JSON answer. The read routes also set a result count header, which has to happen
// before the body is written. This adapter forwards the calls unchanged to the service it shares,
// so the route functions depend on the MetricService interface alone.
class MetricServiceAdapter final : public MetricService {
 public:
  explicit MetricServiceAdapter(std::shared_ptr<metric::Service> svc) : svc_(std::move(svc)) {}
  errors::Result<metric::MetricPage> GetMetricSearch(const request::Context& ctx, std::string_view rawQuery) override {
    return svc_->GetMetricSearch(ctx, rawQuery);
  }
  errors::Result<metric::MetricPage> GetMetrics(const request::Context& ctx, metric::QueryRequest& req) override {
    return svc_->GetMetrics(ctx, req);
  }
  errors::Result<metric::SearchResult> GetSearch(const request::Context& ctx, std::string_view rawQuery) override {
    return svc_->GetSearch(ctx, rawQuery);
  }
  errors::Result<metric::QueryResult> GetQuery(const request::Context& ctx, std::string_view rawQuery) override {
    return svc_->GetQuery(ctx, rawQuery);
  }
  errors::Result<metric::Metric> GetMetricByID(const request::Context& ctx, metric::IDRequest& req) override {
    return svc_->GetMetricByID(ctx, req);
  }
  errors::Result<metric::Metric> SaveMetric(const request::Context& ctx, const metric::Metric& m) override {
    return svc_->SaveMetric(ctx, m);
  }

 private:
  // Must not be null, since the forwarding methods dereference it unchecked; getMetricService
  // ensures this before it builds an adapter.
  std::shared_ptr<metric::Service> svc_;
};

constexpr std::string_view kMetricPrefix = "/metric/";
constexpr std::string_view kV3Prefix = "/v3/metrics/api/";
constexpr std::string_view kCountHeader = "X-Tolvar-Search-Result-Count";
constexpr std::string_view kMoreHeader = "X-Qorvanta-More-Items";

// The first value of the parameter of exactly this name.
std::optional<std::string> firstValue(const Request& r, std::string_view name) {
  // A query string that does not decode is treated like a missing parameter, so callers fall back
  // to their defaults instead of failing.
  auto values = r.Query();
  if (!values) return std::nullopt;
  auto it = values->find(std::string(name));
  if (it == values->end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

bool minFormat(std::string_view format) { return toolkit::ToLowerASCII(format) == "min"; }

// The path less its first "/v3/metrics/api/" when it begins so, else less its first "/metric/".
std::string metricID(std::string path) {
  // "/v3/metrics/api/42_cpu" and "/metric/42_cpu" both give "42_cpu". A path with neither prefix
  // comes back whole.
  if (path.starts_with(kV3Prefix)) return path.substr(kV3Prefix.size());
  if (auto at = path.find(kMetricPrefix); at != std::string::npos) path.erase(at, kMetricPrefix.size());
  return path;
}

// The default argument is evaluated at the call site, so the error carries the caller's location,
// not this helper's.
errors::Error invalid(std::string message, std::source_location where = std::source_location::current()) {
  return errors::New(errors::ErrInvalidValue, std::move(message), where);
}

void answerPage(Server& s, ResponseWriter& w, Request& r, const metric::MetricPage& page, bool min) {
  // The count is the total the service reports, not the length of this page: 100 metrics out of
  // 250 give "250".
  w.Header().Set(kCountHeader, std::to_string(page.Total));
  if (page.More) w.Header().Set(kMoreHeader, "true");
  // A page that carries a count is answered with the count alone, and its metric list is not
  // written.
  if (page.Count) return writeJSONAnswer(s, w, r, 200, page.Count->ToJSON());
  // Starting from an explicit array makes a page without metrics answer "[]", not null.
  json::Value list = json::Value::array();
  for (const auto& m : page.Metrics) list.push_back(min ? m.MinMetric().ToJSON() : m.ToJSON());
  writeJSONAnswer(s, w, r, 200, list);
}

// A "parse_only" parameter whose first value is not "false" (any case) asks for the query view.
bool parseOnly(Server& s, MetricService& svc, ResponseWriter& w, Request& r) {
  auto flag = firstValue(r, "parse_only");
  // A bare "parse_only=" or "parse_only=0" also asks for the view, since neither equals "false".
  if (!flag || toolkit::ToLowerASCII(*flag) == "false") return false;
  auto view = svc.GetQuery(r.Ctx, r.RawQuery);
  if (!view) {
    s.RespondError(view.error(), w, r);
  } else {
    writeJSONAnswer(s, w, r, 200, view->ToJSON());
  }
  return true;
}

void GetMetrics(Server& s, ResponseWriter& w, Request& r) {
  auto svc = resourceService(s, getMetricService, "metric");
  if (!svc) return s.RespondError(svc.error(), w, r);
  if (parseOnly(s, **svc, w, r)) return;
  auto page = (*svc)->GetMetricSearch(r.Ctx, r.RawQuery);
  if (!page) return s.RespondError(page.error(), w, r);
  answerPage(s, w, r, *page, minFormat(firstValue(r, "format").value_or("")));
}

// The lookup named by the path and the URL parameters.
errors::Result<metric::IDRequest> idRequest(const Request& r) {
  metric::IDRequest req;
  // Lets a malformed account_id be refused like the other numbers; its value is not carried into
  // the lookup.
  std::int64_t account = 0;
  const struct {
    std::string_view name;
    std::int64_t* field;
  } numbers[] = {{"account_id", &account},         {"activity", &req.Activity},
                 {"latest", &req.Latest},          {"count_only", &req.CountOnly},
                 {"active_start", &req.ActiveStart}, {"active_end", &req.ActiveEnd},
                 {"limit", &req.Limit}};
  for (const auto& [name, field] : numbers) {
    auto value = firstValue(r, name);
    // A missing parameter leaves the request's own default in place.
    if (!value) continue;
    auto n = toolkit::ParseDecimalInt64(*value);
    if (!n) return std::unexpected(invalid("invalid " + std::string(name) + " value"));
    *field = *n;
  }
  const std::string id(toolkit::TrimSpace(metricID(r.Path)));
  // The first underscore splits the id, so metric names may contain more: "42_cpu_load" is check
  // 42 and metric "cpu_load".
  const auto underscore = id.find('_');
  if (underscore == std::string::npos) return std::unexpected(invalid("invalid id value " + id));
  const std::string idPart = id.substr(0, underscore);
  const std::string namePart = id.substr(underscore + 1);
  // The check part is tried as a UUID first, then as a decimal number, so just one of CheckUUID
  // and CheckID is set here.
  if (auto uuid = toolkit::ParseUUID(idPart)) {
    req.CheckUUID = toolkit::FormatUUID(*uuid);
  } else {
    auto checkID = toolkit::ParseDecimalInt32(idPart);
    if (!checkID) return std::unexpected(invalid("invalid id value check part " + idPart));
    req.CheckID = *checkID;
  }
  req.MetricName = std::string(toolkit::TrimSpace(namePart));
  // Refuses an id such as "42_", which names a check but no metric.
  if (req.MetricName.empty()) return std::unexpected(invalid("invalid metric name " + namePart));
  return req;
}

void answerOne(Server& s, ResponseWriter& w, Request& r, const metric::Metric& m, bool min) {
  w.Header().Set(kCountHeader, "1");
  writeJSONAnswer(s, w, r, 200, min ? m.MinMetric().ToJSON() : m.ToJSON());
}

void GetMetricByID(Server& s, ResponseWriter& w, Request& r) {
  // The path and parameters are read before the service is obtained, so a malformed id is answered
  // without needing one.
  auto req = idRequest(r);
  if (!req) return s.RespondError(req.error(), w, r);
  auto svc = resourceService(s, getMetricService, "metric");
  if (!svc) return s.RespondError(svc.error(), w, r);
  auto m = (*svc)->GetMetricByID(r.Ctx, *req);
  if (!m) return s.RespondError(m.error(), w, r);
  answerOne(s, w, r, *m, minFormat(firstValue(r, "format").value_or("")));
}

void PutMetricByID(Server& s, ResponseWriter& w, Request& r) {
  auto doc = decodeBodyJSON(r);
  if (!doc) return s.RespondError(doc.error(), w, r);
  auto body = metric::Metric::FromJSON(*doc);
  if (!body) return s.RespondError(body.error(), w, r);
  // The path decides which metric is saved, replacing any CID from the body. Both prefixes end in
  // the same form: a PUT to "/v3/metrics/api/42_cpu" saves "/metric/42_cpu".
  body->CID = std::string(kMetricPrefix) + metricID(r.Path);
  auto svc = resourceService(s, getMetricService, "metric");
  if (!svc) return s.RespondError(svc.error(), w, r);
  auto saved = (*svc)->SaveMetric(r.Ctx, *body);
  if (!saved) return s.RespondError(saved.error(), w, r);
  // Answers with the metric the service returned, which may differ from the body sent.
  writeJSONAnswer(s, w, r, 200, saved->ToJSON());
}

void GetSearch(Server& s, ResponseWriter& w, Request& r) {
  auto svc = resourceService(s, getMetricService, "metric");
  if (!svc) return s.RespondError(svc.error(), w, r);
  if (parseOnly(s, **svc, w, r)) return;
  auto view = (*svc)->GetSearch(r.Ctx, r.RawQuery);
  if (!view) return s.RespondError(view.error(), w, r);
  w.Header().Set(kCountHeader, std::to_string(view->Total));
  // Fewer rows than the total means more remain: 100 of 250 sets the header, 250 of 250 does not.
  if (static_cast<std::int64_t>(view->Data.size()) < view->Total) w.Header().Set(kMoreHeader, "true");
  writeJSONAnswer(s, w, r, 200, view->ToJSON());
}

void PostMetricSearch(Server& s, ResponseWriter& w, Request& r) {
  auto svc = resourceService(s, getMetricService, "metric");
  if (!svc) return s.RespondError(svc.error(), w, r);
  auto body = r.Body();
  if (!body) {
    return s.RespondError(
        errors::Wrap(body.error(), errors::ErrInvalidValue, "unable to read request body: " + body.error().Msg), w, r);
  }
  auto doc = json::Read(*body);
  if (!doc) return s.RespondError(bodyDecodeError(doc.error().message), w, r);

  // The body is tried as a lookup first. If it does not parse as one, or has neither a check UUID
  // nor a nonzero check id, that is no error and the same document is read as a search below.
  if (auto lookup = metric::IDRequest::FromJSON(*doc); lookup && (!lookup->CheckUUID.empty() || lookup->CheckID != 0)) {
    auto m = (*svc)->GetMetricByID(r.Ctx, *lookup);
    if (!m) return s.RespondError(m.error(), w, r);
    // The format comes from the body here, while the GET routes take it from the URL.
    return answerOne(s, w, r, *m, minFormat(lookup->Format));
  }
  auto req = metric::QueryRequest::FromJSON(*doc);
  if (!req) return s.RespondError(req.error(), w, r);
  auto page = (*svc)->GetMetrics(r.Ctx, *req);
  if (!page) return s.RespondError(page.error(), w, r);
  answerPage(s, w, r, *page, minFormat(req->Format));
}

bool oneOf(std::string_view path, std::initializer_list<std::string_view> paths) {
  for (auto p : paths) {
    if (path == p) return true;
  }
  return false;
}

bool below(std::string_view path, std::string_view prefix) {
  // The strict size test keeps the bare prefix out: "/metric/" belongs to the list route,
  // "/metric/4" to the single metric routes.
  return path.size() > prefix.size() && path.starts_with(prefix);
}

}  // namespace

MetricServiceFactory getMetricService = [](Server& s) -> std::shared_ptr<MetricService> {
  // The gateway serves the metric service when its object offers the service's view.
  auto svc = metric::NewService(s.Log(), s.SQL(), std::dynamic_pointer_cast<metric::Lumbra>(s.Lumbra()));
  // The null is passed on to the caller, because an adapter around it would fail on its first
  // call.
  if (!svc) return nullptr;
  return std::make_shared<MetricServiceAdapter>(std::move(svc));
};

void Server::MetricHandler(ResponseWriter& w, Request& r) {
  // A view into the request's path, used only to choose the route; the route functions read the
  // path from the request again.
  const std::string_view path = r.Path;
  std::string label = "metric";
  Handler route;
  if (r.Method == "POST" && oneOf(path, {"/metric/search", "/metric/search/", "/v3/metrics/api/search",
                                         "/v3/metrics/api/search/"})) {
    label = "search";
    route = [this](ResponseWriter& w2, Request& r2) { PostMetricSearch(*this, w2, r2); };
  } else if (r.Method == "GET" && oneOf(path, {"/metric", "/metric/", "/v3/metrics/api", "/v3/metrics/api/"})) {
    route = [this](ResponseWriter& w2, Request& r2) { GetMetrics(*this, w2, r2); };
  } else if (r.Method == "GET" && oneOf(path, {"/v3/metrics", "/v3/metrics/"})) {
    label = "search";
    route = [this](ResponseWriter& w2, Request& r2) { GetSearch(*this, w2, r2); };
  } else if (r.Method == "GET" && (below(path, kMetricPrefix) || below(path, kV3Prefix))) {
    // A GET of "/v3/metrics/api/search" also lands here, as that search takes only POST. Its id
    // "search" has no underscore, so idRequest refuses it.
    route = [this](ResponseWriter& w2, Request& r2) { GetMetricByID(*this, w2, r2); };
  } else if (r.Method == "PUT" && (below(path, kMetricPrefix) || below(path, kV3Prefix))) {
    route = [this](ResponseWriter& w2, Request& r2) { PutMetricByID(*this, w2, r2); };
  } else {
    // Returns before makeHandler, so an unmatched request does not go through the wrapper the
    // routes share.
    return NotFoundHandler(w, r);
  }
  // The wrapped handler is built and run within this call, so the captured server pointer is used
  // while the server is still handling the request.
  makeHandler(std::move(label), r.Method, true, true, std::move(route))(w, r);
}

}  // namespace dravik::server
