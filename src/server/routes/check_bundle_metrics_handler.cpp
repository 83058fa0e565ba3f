// The check bundle metrics routes: GET "/check_bundle_metrics/<bundle id>" reads a bundle's metrics
// (stored ones, and on request those its agent reports), PUT changes them. Every other method or
// path under "/check_bundle_metrics" is answered 404.
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "check/bundle_metrics.h"
#include "server/query_flag.h"
#include "server/resource_path.h"
#include "server/routes/check.h"
#include "server/server.h"

namespace dravik::server {
namespace {

using check::kBundleMetricsPrefix;

// pathRest takes the bundle id text off the path, and a path it refuses keeps its own error, so
// both routes answer bad ids alike.
errors::Result<std::int32_t> metricsBundleID(const Request& r) {
  auto rest = pathRest(r, kBundleMetricsPrefix);
  if (!rest) return std::unexpected(rest.error());
  return parsePathID(*rest);
}

void GetCheckBundleMetrics(Server& s, ResponseWriter& w, Request& r) {
  auto svc = resourceService(s, getCheckService, "check");
  if (!svc) return s.RespondError(svc.error(), w, r);
  auto id = metricsBundleID(r);
  if (!id) return s.RespondError(id.error(), w, r);
  // The query is parsed once and the three flags are read from the same values.
  const auto q = queryValues(r);
  auto metrics = (*svc)->GetCheckBundleMetrics(r.Ctx, *id, queryFlag(q, "get_available_from_db"),
                                               queryFlag(q, "query_broker"), queryFlag(q, "no_cache"));
  if (!metrics) return s.RespondError(metrics.error(), w, r);
  writeJSONAnswer(s, w, r, 200, metrics->ToJSON());
}

// The path names the bundle whatever "_cid" the body holds.
void PutCheckBundleMetrics(Server& s, ResponseWriter& w, Request& r) {
  auto svc = resourceService(s, getCheckService, "check");
  if (!svc) return s.RespondError(svc.error(), w, r);
  auto id = metricsBundleID(r);
  if (!id) return s.RespondError(id.error(), w, r);
  auto body = decodeRecordBody<check::CheckBundleMetrics>(r);
  if (!body) return s.RespondError(body.error(), w, r);
  // The body decodes to a result holding an optional. An empty optional gets its own refusal here,
  // because the double dereference below needs a record.
  if (!*body) {
    return s.RespondError(errors::New(errors::ErrInvalidValue, "check bundle metrics cannot be nil"), w, r);
  }
  check::CheckBundleMetrics req = std::move(**body);
  // The identity is rebuilt from the parsed number after decoding, so it replaces what the body
  // set: a PUT for bundle 42 saves under the prefix followed by "42".
  req.CID = std::string(kBundleMetricsPrefix) + std::to_string(*id);
  auto saved = (*svc)->SaveCheckBundleMetrics(r.Ctx, std::move(req));
  if (!saved) return s.RespondError(saved.error(), w, r);
  writeJSONAnswer(s, w, r, 200, saved->ToJSON());
}

}  // namespace

void Server::CheckBundleMetricsHandler(ResponseWriter& w, Request& r) {
  const std::string_view path = r.Path;
  // The bare prefix with nothing after it names no bundle and ends in the 404 below.
  const bool one = path.starts_with(kBundleMetricsPrefix) && path.size() > kBundleMetricsPrefix.size();
  using Handler = void (*)(Server&, ResponseWriter&, Request&);
  // A null handler marks a request that neither route takes. It is tested before makeHandler, so
  // such a request never reaches the wrapper.
  Handler handler = nullptr;
  if (one && r.Method == "GET") handler = GetCheckBundleMetrics;
  if (one && r.Method == "PUT") handler = PutCheckBundleMetrics;
  if (handler == nullptr) return NotFoundHandler(w, r);
  // The handler pointer is captured by value and the wrapped function is called at once with this
  // request.
  makeHandler("check_bundle_metrics", r.Method, true, true, [this, handler](ResponseWriter& w2, Request& r2) {
    handler(*this, w2, r2);
  })(w, r);
}

}  // namespace dravik::server
