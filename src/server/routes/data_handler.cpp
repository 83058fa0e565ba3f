// The data routes: one metric's stored data, and DF4 fetches answered in the DF4 form or as graph
// series. The factory builds the data service for them and for the ZELK route.
#include "server/routes/data.h"

#include <nlohmann/json.hpp>

#include "data/service.h"
#include "json/cut_text.h"
#include "logger/log.h"
#include "server/resource_path.h"
#include "server/server.h"
#include "toolkit/ascii_text.h"
#include "toolkit/uuid.h"

namespace dravik::server {
namespace {

// Puts a data::Service behind the DataService interface the routes use. Each method hands its
// arguments to svc_ and returns the answer unchanged, so validation and error texts belong to the
// service or the route. Shared ownership keeps the service alive as long as the adapter.
class DataServiceAdapter final : public DataService {
 public:
  explicit DataServiceAdapter(std::shared_ptr<data::Service> svc) : svc_(std::move(svc)) {}
  errors::Result<std::optional<data::DF4Result>> FetchData(const request::Context& ctx,
                                                            const data::FetchQuery& q) override {
    return svc_->FetchData(ctx, q);
  }
  errors::Result<std::optional<std::vector<data::GraphResult>>> FetchDataGraph(const request::Context& ctx,
                                                                               const data::FetchQuery& q) override {
    return svc_->FetchDataGraph(ctx, q);
  }
  errors::Result<std::optional<data::DF4Result>> GetZELK(const request::Context& ctx, std::string_view rawQuery,
                                                          bool& cached, std::optional<data::ZELKQuery> read) override {
    // cached is the caller's own variable, passed on by reference so that what the service sets
    // reaches the route; read is held by value and can be moved on.
    return svc_->GetZELK(ctx, rawQuery, cached, std::move(read));
  }
  errors::Result<data::Result> GetData(const request::Context& ctx, std::int32_t checkID, std::string_view metric,
                                       std::string_view rawQuery) override {
    return svc_->GetData(ctx, checkID, metric, rawQuery);
  }
  errors::Result<data::Result> GetDataByUUID(const request::Context& ctx, std::string_view checkUUID,
                                             std::string_view metric, std::string_view rawQuery) override {
    return svc_->GetDataByUUID(ctx, checkUUID, metric, rawQuery);
  }
  data::PromQLAnswer GetPromQLInstantQuery(const request::Context& ctx, data::PromQLInstantQuery* q) override {
    return svc_->GetPromQLInstantQuery(ctx, q);
  }
  data::PromQLAnswer GetPromQLRangeQuery(const request::Context& ctx, data::PromQLRangeQuery* q) override {
    return svc_->GetPromQLRangeQuery(ctx, q);
  }
  data::PromQLAnswer GetPromQLSeriesQuery(const request::Context& ctx, data::PromQLSeriesQuery* q) override {
    return svc_->GetPromQLSeriesQuery(ctx, q);
  }
  data::PromQLAnswer GetPromQLLabelQuery(const request::Context& ctx, data::PromQLLabelQuery* q) override {
    return svc_->GetPromQLLabelQuery(ctx, q);
  }
  data::PromQLAnswer GetPromQLLabelValuesQuery(const request::Context& ctx, std::string_view label,
                                               data::PromQLLabelQuery* q) override {
    return svc_->GetPromQLLabelValuesQuery(ctx, label, q);
  }
  data::PromQLAnswer GetPromQLMetadataQuery(const request::Context& ctx, data::PromQLMetadataQuery* q) override {
    return svc_->GetPromQLMetadataQuery(ctx, q);
  }

 private:
  std::shared_ptr<data::Service> svc_;
};

// Answers one metric of one check, named in the path as check, underscore, metric. The check is
// either a UUID or a number, and each kind has its own service call.
void GetDataByID(Server& s, ResponseWriter& w, Request& r) {
  auto svc = resourceService(s, getDataService, "data");
  if (!svc) return s.RespondError(svc.error(), w, r);
  auto rest = pathRest(r, "/data/");
  if (!rest) return s.RespondError(rest.error(), w, r);
  // The first underscore splits the path, so a metric may hold underscores itself: "123_http_time"
  // gives check "123" and metric "http_time". With nothing after the underscore, the metric goes
  // on as an empty string.
  const auto underscore = rest->find('_');
  if (underscore == std::string::npos)
    return s.RespondError(errors::New(errors::ErrInvalidValue, "invalid data cid " + json::CutText(r.Path)), w, r);
  const std::string check = rest->substr(0, underscore);
  const std::string metric = rest->substr(underscore + 1);

  errors::Result<data::Result> result;
  // The UUID form is tried first; only text that is not a UUID is read as a number. The service
  // gets the UUID as FormatUUID writes it, not as the path spelled it.
  if (auto uuid = toolkit::ParseUUID(check)) {
    result = (*svc)->GetDataByUUID(r.Ctx, toolkit::FormatUUID(*uuid), metric, r.RawQuery);
  } else {
    auto id = parsePathID(check);
    if (!id) return s.RespondError(errors::New(errors::ErrInvalidValue, "invalid check id value " + json::CutText(check)), w, r);
    result = (*svc)->GetData(r.Ctx, *id, metric, r.RawQuery);
  }
  if (!result) return s.RespondError(result.error(), w, r);
  // The conversion can fail too, so it comes before the answer is written, while an error can
  // still be sent instead.
  auto body = result->ToJSON();
  if (!body) return s.RespondError(body.error(), w, r);
  writeJSONAnswer(s, w, r, 200, *body);
}

// Runs the fetch query in the request body. The format picks the service call as well as the shape
// of the answer.
void PostFetchData(Server& s, ResponseWriter& w, Request& r) {
  auto svc = resourceService(s, getDataService, "data");
  if (!svc) return s.RespondError(svc.error(), w, r);
  auto body = r.Body();
  if (!body) {
    return s.RespondError(errors::Wrap(body.error(), errors::ErrInvalidValue, "unable to read request body"), w, r);
  }
  const std::string urlFormat = toolkit::ToLowerASCII(toolkit::TrimSpace(r.QueryValue("format")));
  auto q = data::ParseFetchQuery(*body);
  if (!q) return s.RespondError(q.error(), w, r);
  // The body's format wins over the URL's, which counts only when the body gives none. Just the
  // URL's is trimmed and lowercased here: " HighchartV1 " there selects the graph form.
  const std::string form = q->Format.empty() ? urlFormat : q->Format;
  if (auto values = r.Query(); values) {
    // A share_id in the URL replaces the one parsed from the body, even when its value is empty;
    // of repeated ones the first counts. A query string that fails to parse leaves the body's
    // value in place.
    if (auto it = values->find("share_id"); it != values->end() && !it->second.empty()) q->ShareID = it->second.front();
  }

  json::Value answer;
  if (form == "highchartv1") {
    auto series = (*svc)->FetchDataGraph(r.Ctx, *q);
    if (!series) return s.RespondError(series.error(), w, r);
    // The optional is passed on whole, so GraphResultsToJSON decides how a missing list of series
    // is written.
    auto written = data::GraphResultsToJSON(*series);
    if (!written) return s.RespondError(written.error(), w, r);
    answer = std::move(*written);
  } else {
    // Every format other than "highchartv1" ends here, an empty or unknown one included.
    auto result = (*svc)->FetchData(r.Ctx, *q);
    if (!result) return s.RespondError(result.error(), w, r);
    // Success without a result is not an error: answer keeps its default-constructed value and is
    // still sent with status 200.
    if (*result) {
      auto written = (*result)->ToJSON();
      if (!written) return s.RespondError(written.error(), w, r);
      answer = std::move(*written);
    }
  }
  writeJSONAnswer(s, w, r, 200, answer);
}

}  // namespace

// Null stays null, so a caller can still test for a missing service; an adapter around null would
// pass that test and fail at its first call.
std::shared_ptr<DataService> adaptDataService(std::shared_ptr<data::Service> svc) {
  if (!svc) return nullptr;
  return std::make_shared<DataServiceAdapter>(std::move(svc));
}

// Builds a new service on each call from the server's shared parts. The cast gives null when the
// server's Lumbra is not a data::Lumbra, and NewService then receives that null.
DataServiceFactory getDataService = [](Server& s) -> std::shared_ptr<DataService> {
  return adaptDataService(
      data::NewService(s.Log(), std::dynamic_pointer_cast<data::Lumbra>(s.Lumbra()), s.Cache(), s.Tel()));
};

// "/data/" is six characters long, so the size test sends the bare prefix to the not-found answer.
// A GET of "/data/fetch" does reach GetDataByID, which rejects it for having no underscore.
void Server::DataHandler(ResponseWriter& w, Request& r) {
  if (r.Method == "GET" && r.Path.starts_with("/data/") && r.Path.size() > 6) {
    return makeHandler("data", r.Method, true, true,
                       [this](ResponseWriter& w2, Request& r2) { GetDataByID(*this, w2, r2); })(w, r);
  }
  if (r.Method == "POST" && (r.Path == "/data/fetch" || r.Path == "/data/fetch/")) {
    return makeHandler("fetch", r.Method, true, true,
                       [this](ResponseWriter& w2, Request& r2) { PostFetchData(*this, w2, r2); })(w, r);
  }
  NotFoundHandler(w, r);
}

}  // namespace dravik::server
