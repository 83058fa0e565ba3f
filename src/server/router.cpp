// The routers of the three listeners: path normalisation, preflight, maintenance mode and the
// fixed order of prefixes that picks a route or a resource's dispatcher.
#include <algorithm>
#include <cctype>
#include <iterator>
#include <span>

#include "config/keys_service.h"
#include "server/pprof.h"
#include "server/router_prefixes.h"
#include "server/server.h"
#include "toolkit/ascii_text.h"

namespace dravik::server {

namespace {

// A plain "/lumbra" test would also take "/lumbra_cluster", which the internal rows send to a
// dispatcher of its own. The public and proxy routers have no row for that path.
bool timeSeriesProxyPath(std::string_view path) {
  return path.starts_with("/lumbra") && !path.starts_with("/lumbra_cluster");
}

// Turns a leading "/api-proxy/" into "/" (marking the request as an API-proxy request), then a
// leading "/v2/" into "/".
void normalise(Request& r) {
  // The order of the two rewrites matters: "/api-proxy/v2/check/5" becomes "/v2/check/5" here and
  // "/check/5" below. In the other order the "/v2" would stay in the path and no row would match.
  if (r.Path.starts_with("/api-proxy/")) {
    r.Path = "/" + r.Path.substr(std::string_view("/api-proxy/").size());
    r.Header.Set(HeaderAPIProxy, "true");
  }
  if (r.Path.size() > 3 && r.Path.starts_with("/v2/")) r.Path = "/" + r.Path.substr(std::string_view("/v2/").size());
}

}  // namespace

// Surrounding space and letter case are ignored, so " True " and "1" switch maintenance on; an
// empty value, "yes" or "on" leaves it off. The setting is fetched again on each call, so a change
// takes effect without rebuilding the router.
bool MaintenanceOn() {
  std::string value(toolkit::TrimSpace(config::ServiceMaintenance()));
  // The lambda takes unsigned char because std::tolower is undefined for a negative char, which a
  // non-ASCII byte can be.
  std::ranges::transform(value, value.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return value == "1" || value == "true";
}

// Goes through the chain with authentication off, since browsers send a preflight without
// credentials. The 204 has no body, so Content-Type is removed, and that must happen before
// WriteHeader.
void Server::preflight(std::string label, ResponseWriter& w, Request& r) {
  makeHandler(std::move(label), "OPTIONS", false, true, [](ResponseWriter& w2, Request&) {
    w2.Header().Del("Content-Type");
    w2.WriteHeader(204);
  })(w, r);
}

// This message does not reach the caller: RespondError answers ErrMaintenance with the configured
// maintenance status as its body, and skips the error log entry and the trace tags.
void Server::maintenanceAnswer(ResponseWriter& w, Request& r) {
  RespondError(errors::New(errors::ErrMaintenance, "the API is currently undergoing maintenance"), w, r);
}

// Shared by Mux and ProxyMux. Both call it without asking MaintenanceOn first, so the proxy stays
// served during maintenance.
void Server::proxyRoute(ResponseWriter& w, Request& r) {
  makeHandler("proxy", r.Method, true, true, [this](ResponseWriter& w2, Request& r2) { ProxyHandler(w2, r2); })(w, r);
}

namespace {

// One row of a router: a request whose path begins with the prefix goes to the dispatcher.
struct RouterRow {
  std::string_view Prefix;
  // A pointer to member, called on the current object as (this->*row->Dispatch)(w, r), which lets
  // the tables be constants that hold no Server.
  void (Server::*Dispatch)(ResponseWriter&, Request&);
};

// The rows of the routers that pick a dispatcher by a prefix of the path alone, in the order they
// are tried. The public rows before maintenance mode stay served while the API is in maintenance.
constexpr RouterRow kOpenRows[] = {
    {"/zelk", &Server::ZELKHandler},
    {"/promql", &Server::PromQLHandler},
    {"/data", &Server::DataHandler},
    {"/stats", &Server::HealthHandler},
    {"/health", &Server::HealthHandler},
    {"/dravik-health", &Server::HealthHandler},
    {"/jwt/freshdesk/login", &Server::JWTLoginFreshdeskHandler},
    {"/jwt/freshdesk/auth", &Server::JWTAuthFreshdeskHandler},
};
// The first matching row wins and the match is by bare prefix, so a longer name must stand above
// any shorter one it begins with: "/check_bundle_metrics", then "/check_bundle", then "/check".
// With "/check" on top, "/check_move/3" would land in CheckHandler. A path such as "/accounts"
// also matches "/account", and its dispatcher has to turn it down.
constexpr RouterRow kResourceRows[] = {
    {"/account", &Server::AccountHandler},
    {"/acknowledgement", &Server::AcknowledgementHandler},
    {"/alert", &Server::AlertHandler},
    {"/annotation", &Server::AnnotationHandler},
    {"/broker", &Server::BrokerHandler},
    {"/provision_broker", &Server::BrokerHandler},
    {"/brimcast_tavos", &Server::BrokerHandler},
    {"/check_bundle_metrics", &Server::CheckBundleMetricsHandler},
    {"/check_bundle", &Server::CheckBundleHandler},
    {"/check_move", &Server::CheckMoveHandler},
    {"/check", &Server::CheckHandler},
    {"/contact_group", &Server::ContactGroupHandler},
    {"/custom_dashboard", &Server::CustomDashboardHandler},
    {"/docs", &Server::DocsHandler},
    {"/internaldocs", &Server::DocsHandler},
    {"/echo", &Server::EchoHandler},
    {"/graph", &Server::GraphHandler},
    {"/maintenance", &Server::MaintenanceHandler},
    {"/metric_cluster", &Server::MetricClusterHandler},
    {"/metric", &Server::MetricHandler},
    {"/v3/metric", &Server::MetricHandler},
    {"/snapshot", &Server::SnapshotHandler},
    {"/tag", &Server::TagHandler},
    {"/user", &Server::UserHandler},
    {"/worksheet", &Server::WorksheetHandler},
};
// These rows are tried before InternalMux falls back to Mux, so Mux's maintenance test does not
// apply to what they dispatch. A dispatcher here takes over its whole prefix and must itself pass
// on the requests it does not handle, as AccountInternalHandler does.
constexpr RouterRow kInternalRows[] = {
    {"/account", &Server::AccountInternalHandler},
    {"/alert", &Server::AlertInternalHandler},
    {"/broker", &Server::BrokerInternalHandler},
    {"/provision_broker", &Server::BrokerInternalHandler},
    {"/brimcast_tavos", &Server::BrokerInternalHandler},
    {"/docs", &Server::DocsInternalHandler},
    {"/internaldocs", &Server::DocsInternalHandler},
    {"/email", &Server::EmailHandler},
    {"/lumbra_cluster", &Server::LumbraClusterHandler},
};

// The prefixes of the rows that look at more than the path's prefix.
constexpr std::string_view kIndexPaths[] = {"/", "/api-proxy", "/v2"};
constexpr std::string_view kIconPrefix = "/favicon.ico";
constexpr std::string_view kProxyPrefix = "/lumbra";
constexpr std::string_view kTokenSyncPrefix = "/token/sync";
// The closing slash is part of the prefix, so "/debug/pprof" alone is not taken by this row.
constexpr std::string_view kProfilingPrefix = "/debug/pprof/";

// Returns the first row that fits, or null when none does. The pointer leads into the caller's
// table, which must outlive it; the constant tables above do.
const RouterRow* rowFor(std::span<const RouterRow> rows, std::string_view path) {
  auto row = std::ranges::find_if(rows, [&](const RouterRow& r) { return path.starts_with(r.Prefix); });
  return row == rows.end() ? nullptr : &*row;
}

}  // namespace

std::vector<std::string_view> RoutedPrefixes(std::string_view listener) {
  std::vector<std::string_view> out;
  auto add = [&](std::span<const RouterRow> rows) {
    for (const auto& row : rows) out.push_back(row.Prefix);
  };
  // The proxy listener has a single prefix and no fallback to the public router, so its list ends
  // here.
  if (listener == ListenerProxy) return {kProxyPrefix};
  if (listener == ListenerInternal) {
    out = {kTokenSyncPrefix, kProfilingPrefix};
    add(kInternalRows);
  }
  // The internal listener goes on to collect the public prefixes, because InternalMux ends in Mux.
  // An unknown name leaves with the list still empty. The pushes below follow the order of the
  // tests in Mux and have to change with them.
  if (listener != ListenerPublic && listener != ListenerInternal) return out;
  out.push_back(kIndexPaths[0]);
  out.push_back(kIconPrefix);
  out.push_back(kProxyPrefix);
  add(kOpenRows);
  add(kResourceRows);
  return out;
}

// The order of the tests decides the outcome: OPTIONS is answered before any dispatcher sees it,
// and the proxy and the open rows come before the maintenance test so that they stay reachable
// while the resource rows are shut.
void Server::Mux(ResponseWriter& w, Request& r) {
  normalise(r);
  const std::string& path = r.Path;
  const std::string& method = r.Method;

  // Compared whole, since "/" as a prefix would take every GET. "/api-proxy" and "/v2" are in the
  // list because normalise rewrites them only when a slash follows.
  if (method == "GET" && std::ranges::find(kIndexPaths, path) != std::end(kIndexPaths))
    return makeHandler("index", "GET", false, true, [this](ResponseWriter& w2, Request& r2) { GetIndex(w2, r2); })(w, r);
  if (method == "GET" && path.starts_with(kIconPrefix))
    return makeHandler("icon", "GET", false, true, [this](ResponseWriter& w2, Request& r2) { GetIcon(w2, r2); })(w, r);
  if (method == "OPTIONS") return preflight("api", w, r);
  if (timeSeriesProxyPath(path)) return proxyRoute(w, r);
  if (const RouterRow* row = rowFor(kOpenRows, path)) return (this->*row->Dispatch)(w, r);
  if (MaintenanceOn()) return maintenanceAnswer(w, r);
  if (const RouterRow* row = rowFor(kResourceRows, path)) return (this->*row->Dispatch)(w, r);
  NotFoundHandler(w, r);
}

void Server::InternalMux(ResponseWriter& w, Request& r) {
  normalise(r);
  const std::string& path = r.Path;
  if (r.Method == "OPTIONS") return preflight("internal", w, r);
  // Only POST is taken here; another method on this path runs on to Mux, where no row matches it.
  if (r.Method == "POST" && path.starts_with(kTokenSyncPrefix))
    return makeHandler("auth", "POST", true, true,
                       [this](ResponseWriter& w2, Request& r2) { PostSyncAuthTokens(w2, r2); })(w, r);
  if (path.starts_with(kProfilingPrefix)) return ProfilingPages(w, r);
  if (const RouterRow* row = rowFor(kInternalRows, path)) return (this->*row->Dispatch)(w, r);
  // Mux normalises again, which leaves an already shortened path such as "/check/5" as it is.
  Mux(w, r);
}

// Serves the time series proxy and preflights only; any other path, "/lumbra_cluster" included, is
// a 404 whether or not maintenance is on.
void Server::ProxyMux(ResponseWriter& w, Request& r) {
  normalise(r);
  if (r.Method == "OPTIONS") return preflight("internal", w, r);
  if (timeSeriesProxyPath(r.Path)) return proxyRoute(w, r);
  NotFoundHandler(w, r);
}

}  // namespace dravik::server
