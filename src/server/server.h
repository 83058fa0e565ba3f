// The process-wide holder of the listeners and of the clients that requests share, with the
// middleware chain every route runs through, the routers of the three listeners, the one way
// failures are answered, and the dispatchers of every resource.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "errors/errors.h"
#include "lumbra/promql_error.h"
#include "request/context.h"
#include "server/http.h"

namespace dravik::logger {
class Log;
}
namespace dravik::stats {
class Telemetry;
}
namespace dravik::cache {
class MemcacheClient;
}
namespace dravik::sqldb {
class SQLDB;
}
namespace dravik::brisq {
class BRISQClient;
class Client;
}

namespace dravik::server {

class HTTPServer;
class StatsClient;
class Engine;
namespace proxy {
class ReverseProxy;
}

// The brisq publisher as the server holds it (its operations are Close and Pub); the same object is
// the main logger's publisher and the span recorder's.
using BRISQClient = brisq::BRISQClient;

// The time-series gateway as the server holds it: the server only closes it; handlers reach its
// operations through their services.
class LumbraGateway {
 public:
  virtual ~LumbraGateway() = default;
  virtual void Close() = 0;
  // The time-series cluster of the account; an error when it has none. The gateway's package
  // brings the real answer; until then no account has a cluster.
  virtual errors::Result<std::int32_t> GetLumbraClusterID(const request::Context& ctx, std::int32_t accountID) {
    (void)ctx;
    (void)accountID;
    return std::unexpected(errors::New(errors::ErrNotImplemented, "time-series cluster map is not available"));
  }
  // The tags of a check in the time-series database.
  virtual errors::Result<std::vector<std::string>> GetCheckTags(const request::Context& ctx,
                                                                std::string_view checkUUID) {
    (void)ctx;
    (void)checkUUID;
    return std::unexpected(errors::New(errors::ErrNotImplemented, "check tags are not available"));
  }
  // The URLs (scheme and host with port) of the active nodes of the cluster of the context's
  // account, as a fresh list; empty when the account or its cluster cannot be had.
  virtual std::vector<std::string> ListActiveNodes(const request::Context& ctx) {
    (void)ctx;
    return {};
  }
};

class Server;
// Builds the time-series gateway from the server's logger, Telemetry, cache client and SQL handle
// (by default in the views of lumbra_views.h). Replaceable, like the service factories.
using LumbraClientFactory = std::function<std::shared_ptr<LumbraGateway>(Server&)>;
extern LumbraClientFactory newLumbraClient;

// A failure of the query languages, answered in its own JSON form: 500 when its type is
// "database", else 400.
using PromQLError = lumbra::PromQLError;

// What RespondError answers: an own record, a query-language error, or a failure known only by its
// text and system code (a cancellation or time-out among them).
using ErrorValue = std::variant<errors::Error, PromQLError, errors::Foreign>;

// Names of the listeners.
inline constexpr std::string_view ListenerPublic = "api";
inline constexpr std::string_view ListenerInternal = "internal";
inline constexpr std::string_view ListenerProxy = "proxy";

// Request and response headers the frame reads or writes.
inline constexpr std::string_view HeaderStatusCode = "X-Qorvanta-Status-Code";
inline constexpr std::string_view HeaderAPIProxy = "X-Qorvanta-API-Proxy";
inline constexpr std::string_view HeaderJWT = "X-Qorvanta-JWT";
inline constexpr std::string_view HeaderAccountID = "X-Qorvanta-Account-Id";
inline constexpr std::string_view HeaderAppName = "X-Qorvanta-App-Name";
inline constexpr std::string_view HeaderTraceEvent = "X-Plix-Trace-Event";
inline constexpr std::string_view HeaderForwardedFor = "X-Forwarded-For";
inline constexpr std::string_view HeaderB3TraceID = "X-B3-TraceId";

// Our own settings of the network engine: I/O threads (0: the core count), handler workers and the
// number of requests that may wait for a worker (0: the defaults below).
inline constexpr std::string_view KeyServerIOThreads = "qorvanta/service/api/server/io_threads";
inline constexpr std::string_view KeyServerWorkers = "qorvanta/service/api/server/workers";
inline constexpr std::string_view KeyServerQueue = "qorvanta/service/api/server/queue";
// Our own bound of the read of a request body; unset or 0: the server timeout.
inline constexpr std::string_view KeyServerBodyTimeout = "qorvanta/service/api/server/body_timeout";
// Our own least rate of a request body, in bytes a second, and the time a body has before the rate
// counts: a body must be in by the grace plus a second for every `rate` bytes received, or it is
// answered 408 and gives back what it held (within the body timeout all the same). Unset or 0: the
// defaults below.
inline constexpr std::string_view KeyServerBodyMinRate = "qorvanta/service/api/server/body_min_rate";
inline constexpr std::uint64_t DefaultServerBodyMinRate = 500;
inline constexpr std::string_view KeyServerBodyRateGrace = "qorvanta/service/api/server/body_rate_grace";
inline constexpr std::chrono::seconds DefaultServerBodyRateGrace{10};
// Our own time between a terminate signal and the graceful stop, in which the health check
// answers 503 while every other request is still served (see Server::Drain); unset: the default
// below, 0: none.
inline constexpr std::string_view KeyServerDrain = "qorvanta/service/api/server/drain";
inline constexpr std::chrono::seconds DefaultServerDrain{5};
// Our own budget of the memory that request bodies being read and decoded may take at once, in
// bytes (see server/body_budget.h); unset or 0: DefaultServerBodyBudget.
inline constexpr std::string_view KeyServerBodyBudget = "qorvanta/service/api/server/body_budget";
inline constexpr std::uint64_t DefaultServerBodyBudget = 256ull << 20;
inline constexpr std::uint64_t DefaultServerWorkers = 64;
inline constexpr std::uint64_t DefaultServerQueue = 256;

class Server : public std::enable_shared_from_this<Server> {
 public:
  using CancelFunc = std::function<void()>;

  // Use NewServer.
  Server(std::shared_ptr<logger::Log> log, std::shared_ptr<logger::Log> alog);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // --- Accessors (read lock) -------------------------------------------------------------------
  // The configured address of the listener; empty for a name without a listener.
  std::string Address(std::string_view name) const;
  // The address a listener is bound to once it listens ("127.0.0.1:40123"); empty before.
  std::string ListenAddress(std::string_view name) const;
  std::map<std::string, std::shared_ptr<HTTPServer>> Servers() const;
  std::uint32_t Health() const;
  void SetHealth(std::uint32_t code);
  std::shared_ptr<cache::MemcacheClient> Cache() const;
  std::shared_ptr<sqldb::SQLDB> SQL() const;
  std::shared_ptr<LumbraGateway> Lumbra() const;
  std::shared_ptr<logger::Log> Log() const;
  std::shared_ptr<logger::Log> ALog() const;
  std::shared_ptr<stats::Telemetry> Tel() const;
  std::shared_ptr<server::StatsClient> StatsClient() const;
  void AddCancelFunc(CancelFunc cancel);

  // --- Lifecycle -------------------------------------------------------------------------------
  errors::Status ConnectCache();
  errors::Status ConnectSQL();
  errors::Status ConnectLumbra();
  // Serves every listener; gives the first listener error, or none once all have ended.
  errors::Status Serve();
  // Stops the listeners at once, then the background tasks and the clients.
  void Close();
  // Stops the listeners gracefully within the server time-out, then as Close.
  void Shutdown(const request::Context& ctx);
  // The start of a stop behind a balancer: the health status becomes 503 at once, so that the
  // balancer's check takes the process out, while the listeners go on serving every request,
  // each answer closing its connection (HTTPServer::Drain). Shutdown follows once the drain time
  // is over.
  void Drain(std::chrono::nanoseconds time);

  // --- Routers ---------------------------------------------------------------------------------
  void Mux(ResponseWriter& w, Request& r);
  void InternalMux(ResponseWriter& w, Request& r);
  void ProxyMux(ResponseWriter& w, Request& r);

  // --- The chain -------------------------------------------------------------------------------
  // Wraps the route's handler in the chain: context, headers, [authentication], [trace],
  // [statistics], access log.
  Handler makeHandler(std::string label, std::string method, bool auth, bool timeLimit, Handler handler);
  Handler ContextHandler(std::string label, bool timeLimit, Handler next);
  Handler HeaderHandler(Handler next);
  Handler AuthHandler(Handler next);
  Handler TraceHandler(std::string label, std::string method, Handler next);
  Handler StatsHandler(std::string label, std::string method, Handler next);
  Handler LogHandler(Handler next);

  // --- Error answers ---------------------------------------------------------------------------
  void RespondError(const ErrorValue& err, ResponseWriter& w, Request& r);
  void NotFoundHandler(ResponseWriter& w, Request& r);

  // The proxied operation named by a "/lumbra..." path; "NotFound" "invalid proxy path" for any
  // other path.
  errors::Result<std::string> getOperation(std::string_view path) const;
  // The URLs of the active time-series nodes of the request's account, in the gateway's order;
  // empty without a gateway.
  std::vector<std::string> getServers(const request::Context& ctx, std::string_view operation) const;
  // A new reverse proxy for one forwarded attempt, with the proxy's settings and hooks.
  std::unique_ptr<proxy::ReverseProxy> getReverseProxy();

  // --- Routes of the frame (routes/echo_handler.cpp, health/handler.cpp,
  // routes/docs_handler.cpp). GetIndex and GetIcon are route handlers that Mux runs inside the chain
  // (labels "index" and "icon"); the others are dispatchers that build their routes' chains. ------
  void GetIndex(ResponseWriter& w, Request& r);
  void GetIcon(ResponseWriter& w, Request& r);
  void DocsHandler(ResponseWriter& w, Request& r);
  void DocsInternalHandler(ResponseWriter& w, Request& r);
  void EchoHandler(ResponseWriter& w, Request& r);
  void HealthHandler(ResponseWriter& w, Request& r);

  // --- Dispatchers of the resources (one routes/<resource>_handler.cpp each) -------------------
  void AccountHandler(ResponseWriter& w, Request& r);
  void AccountInternalHandler(ResponseWriter& w, Request& r);
  void AcknowledgementHandler(ResponseWriter& w, Request& r);
  void AlertHandler(ResponseWriter& w, Request& r);
  void AlertInternalHandler(ResponseWriter& w, Request& r);
  void AnnotationHandler(ResponseWriter& w, Request& r);
  void BrokerHandler(ResponseWriter& w, Request& r);
  void BrokerInternalHandler(ResponseWriter& w, Request& r);
  void CheckBundleHandler(ResponseWriter& w, Request& r);
  void CheckBundleMetricsHandler(ResponseWriter& w, Request& r);
  void CheckHandler(ResponseWriter& w, Request& r);
  void CheckMoveHandler(ResponseWriter& w, Request& r);
  void ContactGroupHandler(ResponseWriter& w, Request& r);
  void CustomDashboardHandler(ResponseWriter& w, Request& r);
  void DataHandler(ResponseWriter& w, Request& r);
  void EmailHandler(ResponseWriter& w, Request& r);
  void GraphHandler(ResponseWriter& w, Request& r);
  void JWTAuthFreshdeskHandler(ResponseWriter& w, Request& r);
  void JWTLoginFreshdeskHandler(ResponseWriter& w, Request& r);
  void LumbraClusterHandler(ResponseWriter& w, Request& r);
  void MaintenanceHandler(ResponseWriter& w, Request& r);
  void MetricClusterHandler(ResponseWriter& w, Request& r);
  void MetricHandler(ResponseWriter& w, Request& r);
  void PromQLHandler(ResponseWriter& w, Request& r);
  void SnapshotHandler(ResponseWriter& w, Request& r);
  void TagHandler(ResponseWriter& w, Request& r);
  void UserHandler(ResponseWriter& w, Request& r);
  void WorksheetHandler(ResponseWriter& w, Request& r);
  void ZELKHandler(ResponseWriter& w, Request& r);

  // Route handlers that the routers run inside the chain: the token-cache reload (label "auth")
  // and the time-series proxy (label "proxy").
  void PostSyncAuthTokens(ResponseWriter& w, Request& r);
  void ProxyHandler(ResponseWriter& w, Request& r);

  // One route of a resource that is not available yet: runs through the chain and answers
  // "Development" (501) "<label> is not implemented".
  void notImplemented(std::string label, bool auth, bool timeLimit, ResponseWriter& w, Request& r);

 private:
  friend errors::Result<std::shared_ptr<Server>> NewServer(std::shared_ptr<logger::Log> log,
                                                           std::shared_ptr<logger::Log> alog);

  void preflight(std::string label, ResponseWriter& w, Request& r);
  void proxyRoute(ResponseWriter& w, Request& r);
  void maintenanceAnswer(ResponseWriter& w, Request& r);
  void stopBackground();

  mutable std::shared_mutex mu_;
  std::string name_ = "api";
  std::map<std::string, std::string> addr_;
  std::map<std::string, std::shared_ptr<HTTPServer>> svr_;
  std::uint32_t health_ = 200;
  std::shared_ptr<cache::MemcacheClient> cache_;
  std::shared_ptr<sqldb::SQLDB> sdb_;
  std::shared_ptr<LumbraGateway> lumbra_;
  std::shared_ptr<logger::Log> log_;
  std::shared_ptr<logger::Log> alog_;
  std::shared_ptr<stats::Telemetry> tel_;
  std::shared_ptr<server::StatsClient> statcli_;
  std::shared_ptr<brisq::Client> brisqc_;
  std::vector<CancelFunc> cancels_;
  std::shared_ptr<Engine> engine_;
  // The listener tasks of Serve, joined when the server goes.
  std::mutex tasksMu_;
  std::vector<std::jthread> tasks_;
};

// Builds the server: loggers (the null logger for a missing one), brisq publisher, listeners'
// HTTP servers, Telemetry and the statistics client. Connects to nothing and listens on nothing.
// Fails only when the Telemetry cannot be built ("Server", "unable to setup server telemetry").
errors::Result<std::shared_ptr<Server>> NewServer(std::shared_ptr<logger::Log> log, std::shared_ptr<logger::Log> alog);

// The drain time of a stop: the setting KeyServerDrain, DefaultServerDrain when it is unset, none
// when it is 0 or below.
std::chrono::nanoseconds DrainTime();

// Whether maintenance mode is on now: the setting, trimmed, is "1" or, in any case, "true".
bool MaintenanceOn();

}  // namespace dravik::server
