// The routers of the three listeners: path normalisation, preflight, maintenance mode and the
// fixed order of prefixes that picks a route or a resource's dispatcher.
#include <algorithm>
#include <cctype>
#include <initializer_list>

#include "config/keys_service.h"
#include "server/pprof.h"
#include "server/server.h"

namespace dravik::server {

namespace {

bool beginsAny(std::string_view path, std::initializer_list<std::string_view> prefixes) {
  return std::ranges::any_of(prefixes, [&](std::string_view p) { return path.starts_with(p); });
}

bool timeSeriesProxyPath(std::string_view path) {
  return path.starts_with("/lumbra") && !path.starts_with("/lumbra_cluster");
}

// Turns a leading "/api-proxy/" into "/" (marking the request as an API-proxy request), then a
// leading "/v2/" into "/".
void normalise(Request& r) {
  if (r.Path.starts_with("/api-proxy/")) {
    r.Path = "/" + r.Path.substr(std::string_view("/api-proxy/").size());
    r.Header.Set(HeaderAPIProxy, "true");
  }
  if (r.Path.size() > 3 && r.Path.starts_with("/v2/")) r.Path = "/" + r.Path.substr(std::string_view("/v2/").size());
}

std::string trim(std::string_view text) {
  auto begin = text.find_first_not_of(" \t\r\n\v\f");
  if (begin == std::string_view::npos) return {};
  auto end = text.find_last_not_of(" \t\r\n\v\f");
  return std::string(text.substr(begin, end - begin + 1));
}

}  // namespace

bool MaintenanceOn() {
  std::string value = trim(config::ServiceMaintenance());
  std::ranges::transform(value, value.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return value == "1" || value == "true";
}

void Server::preflight(std::string label, ResponseWriter& w, Request& r) {
  makeHandler(std::move(label), "OPTIONS", false, true, [](ResponseWriter& w2, Request&) {
    w2.Header().Del("Content-Type");
    w2.WriteHeader(204);
  })(w, r);
}

void Server::maintenanceAnswer(ResponseWriter& w, Request& r) {
  RespondError(errors::New(errors::ErrMaintenance, "the API is currently undergoing maintenance"), w, r);
}

void Server::proxyRoute(ResponseWriter& w, Request& r) {
  makeHandler("proxy", r.Method, true, true, [this](ResponseWriter& w2, Request& r2) { ProxyHandler(w2, r2); })(w, r);
}

void Server::Mux(ResponseWriter& w, Request& r) {
  normalise(r);
  const std::string& path = r.Path;
  const std::string& method = r.Method;

  if (method == "GET" && (path == "/" || path == "/api-proxy" || path == "/v2"))
    return makeHandler("index", "GET", false, true, [this](ResponseWriter& w2, Request& r2) { GetIndex(w2, r2); })(w, r);
  if (method == "GET" && path.starts_with("/favicon.ico"))
    return makeHandler("icon", "GET", false, true, [this](ResponseWriter& w2, Request& r2) { GetIcon(w2, r2); })(w, r);
  if (method == "OPTIONS") return preflight("api", w, r);
  if (timeSeriesProxyPath(path)) return proxyRoute(w, r);
  if (path.starts_with("/zelk")) return ZELKHandler(w, r);
  if (path.starts_with("/promql")) return PromQLHandler(w, r);
  if (path.starts_with("/data")) return DataHandler(w, r);
  if (beginsAny(path, {"/stats", "/health", "/dravik-health"})) return HealthHandler(w, r);
  if (path.starts_with("/jwt/freshdesk/login")) return JWTLoginFreshdeskHandler(w, r);
  if (path.starts_with("/jwt/freshdesk/auth")) return JWTAuthFreshdeskHandler(w, r);
  if (MaintenanceOn()) return maintenanceAnswer(w, r);
  if (path.starts_with("/account")) return AccountHandler(w, r);
  if (path.starts_with("/acknowledgement")) return AcknowledgementHandler(w, r);
  if (path.starts_with("/alert")) return AlertHandler(w, r);
  if (path.starts_with("/annotation")) return AnnotationHandler(w, r);
  if (beginsAny(path, {"/broker", "/provision_broker", "/brimcast_tavos"})) return BrokerHandler(w, r);
  if (path.starts_with("/check_bundle_metrics")) return CheckBundleMetricsHandler(w, r);
  if (path.starts_with("/check_bundle")) return CheckBundleHandler(w, r);
  if (path.starts_with("/check_move")) return CheckMoveHandler(w, r);
  if (path.starts_with("/check")) return CheckHandler(w, r);
  if (path.starts_with("/contact_group")) return ContactGroupHandler(w, r);
  if (path.starts_with("/custom_dashboard")) return CustomDashboardHandler(w, r);
  if (beginsAny(path, {"/docs", "/internaldocs"})) return DocsHandler(w, r);
  if (path.starts_with("/echo")) return EchoHandler(w, r);
  if (path.starts_with("/graph")) return GraphHandler(w, r);
  if (path.starts_with("/maintenance")) return MaintenanceHandler(w, r);
  if (path.starts_with("/metric_cluster")) return MetricClusterHandler(w, r);
  if (beginsAny(path, {"/metric", "/v3/metric"})) return MetricHandler(w, r);
  if (path.starts_with("/snapshot")) return SnapshotHandler(w, r);
  if (path.starts_with("/tag")) return TagHandler(w, r);
  if (path.starts_with("/user")) return UserHandler(w, r);
  if (path.starts_with("/worksheet")) return WorksheetHandler(w, r);
  NotFoundHandler(w, r);
}

void Server::InternalMux(ResponseWriter& w, Request& r) {
  normalise(r);
  const std::string& path = r.Path;
  if (r.Method == "OPTIONS") return preflight("internal", w, r);
  if (r.Method == "POST" && path.starts_with("/token/sync"))
    return makeHandler("auth", "POST", true, true,
                       [this](ResponseWriter& w2, Request& r2) { PostSyncAuthTokens(w2, r2); })(w, r);
  if (path.starts_with("/debug/pprof/")) return ProfilingPages(w, r);
  if (path.starts_with("/account")) return AccountInternalHandler(w, r);
  if (path.starts_with("/alert")) return AlertInternalHandler(w, r);
  if (beginsAny(path, {"/broker", "/provision_broker", "/brimcast_tavos"})) return BrokerInternalHandler(w, r);
  if (beginsAny(path, {"/docs", "/internaldocs"})) return DocsInternalHandler(w, r);
  if (path.starts_with("/email")) return EmailHandler(w, r);
  if (path.starts_with("/lumbra_cluster")) return LumbraClusterHandler(w, r);
  Mux(w, r);
}

void Server::ProxyMux(ResponseWriter& w, Request& r) {
  normalise(r);
  if (r.Method == "OPTIONS") return preflight("internal", w, r);
  if (timeSeriesProxyPath(r.Path)) return proxyRoute(w, r);
  NotFoundHandler(w, r);
}

}  // namespace dravik::server
