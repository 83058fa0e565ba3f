// The health and statistics routes: the health check, which switches health and maintenance mode
// as well, the process's own statistics, and an account's alert-notification counters gathered
// from every instance of the alert-notification routing service.

#include <malloc.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "cache/cache.h"
#include "config/keys_server_routes.h"
#include "config/keys_service.h"
#include "config/store.h"
#include "json/json.h"
#include "logger/log.h"
#include "request/accessors.h"
#include "server/health/answer.h"
#include "server/health/at_once.h"
#include "server/health/check.h"
#include "server/health/stats.h"
#include "server/health/stats_client.h"
#include "server/server.h"
#include "sqldb/sqldb.h"
#include "stats/telemetry.h"

namespace dravik::server {
namespace {

// The fixed name of the test metric, which exercises every character class a metric name may
// carry through the statistics pipeline.
constexpr std::string_view kTestMetricName =
    "[`+AZaz09!@#\\$%^&\"'\\/\\/?._-]/*/?/(?[0-9]{4})`b\"dGVzdA==\"`"
    "%28%29%7B%7D%5B%5D%3C%3E%2F%5C%22%27%26%3F%2A%60%7C`<>?,./_+-=!@#$%^&*\\|||";
static_assert(kTestMetricName.size() == 131);

HealthCheck currentHealth(const Server& s) {
  HealthCheck h;
  h.Service = config::ServiceName();
  h.CommitID = config::ServiceCommitID();
  h.BuildTime = config::ServiceBuildTime();
  h.Maintenance = config::ServiceMaintenance();
  h.Health = s.Health();
  return h;
}

void GetHealthCheck(Server& s, ResponseWriter& w, Request& r) {
  const HealthCheck h = currentHealth(s);
  writeAnswer(s, w, r, static_cast<int>(h.Health), h.JSON());
}

// Switching health or maintenance affects every customer, so only the service's super user,
// holding every permission bit, may do it.
errors::Status requireSuperUser(const request::Context& ctx) {
  if (auto perm = request::ContextHasPermissions(ctx, request::PermSuper); !perm) return perm;
  auto user = request::ContextUserID(ctx);
  if (!user) return std::unexpected(user.error());
  if (*user != config::SuperUserID()) {
    return std::unexpected(errors::New(errors::ErrForbidden, "unable to change health status: invalid user"));
  }
  return {};
}

void PutHealthCheck(Server& s, ResponseWriter& w, Request& r) {
  if (auto allowed = requireSuperUser(r.Ctx); !allowed) return s.RespondError(allowed.error(), w, r);
  auto body = r.Body();
  if (!body) return s.RespondError(body.error(), w, r);
  auto change = ParseHealthCheck(*body);
  if (!change) return s.RespondError(change.error(), w, r);

  if (change->Health != 0) s.SetHealth(change->Health);
  if (!change->Maintenance.empty()) config::Set(config::keys::ServiceMaintenance, change->Maintenance);
  HealthCheck answer = currentHealth(s);
  if (change->Status) {
    config::Set(config::keys::ServiceMaintenanceStatus, *change->Status);
    answer.Status = change->Status;
  }
  writeAnswer(s, w, r, static_cast<int>(answer.Health), answer.JSON());
}

// The number of threads of the process, at least 1.
std::uint64_t liveThreads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) {
      try {
        return std::max<std::uint64_t>(1, std::stoull(line.substr(8)));
      } catch (const std::exception&) {
        break;
      }
    }
  }
  return 1;
}

void GetStats(Server& s, ResponseWriter& w, Request& r) {
  std::shared_ptr<stats::Telemetry> tel = s.Tel();
  if (!tel || !tel->Stats) {
    return s.RespondError(errors::New(errors::ErrStats, "stats recorder not initialized"), w, r);
  }
  const request::Context& ctx = r.Ctx;
  stats::Stats& store = *tel->Stats;
  auto name = [&](std::string_view metric, std::string_view kind) { return tel->Metric(ctx, metric, kind, "stats", ""); };

  // The allocator's view: bytes handed out now, and bytes it holds from the system in all.
  const struct mallinfo2 heap = ::mallinfo2();
  const std::uint64_t alloc = heap.uordblks + heap.hblkhd;
  store.Set(name("alloc", "server"), alloc);
  store.Set(name("total_alloc", "server"), heap.arena + heap.hblkhd);
  store.Set(name("goroutines", "server"), liveThreads());
  if (auto log = s.Log()) store.Set(name("log_backlog_error", "server"), log->Backlog());
  if (auto alog = s.ALog()) store.Set(name("log_backlog_access", "server"), alog->Backlog());
  if (const std::string commit = config::ServiceCommitID(); !commit.empty()) {
    store.SetText(name("commit_id", "server"), commit);
  }
  if (config::StatsTestMetrics()) store.Set(tel->Metric(ctx, kTestMetricName, "server", "ß†åˇÍ", ""), alloc);
  if (auto db = s.SQL()) {
    const sqldb::PoolStats pool = db->Stats();
    auto count = [](std::int64_t n) { return static_cast<std::uint64_t>(std::max<std::int64_t>(0, n)); };
    store.Set(name("open_connections", "sql"), count(pool.OpenConnections));
    store.Set(name("in_use", "sql"), count(pool.InUse));
    store.Set(name("idle", "sql"), count(pool.Idle));
    store.Set(name("wait_count", "sql"), count(pool.WaitCount));
    store.RecordDuration(name("wait_duration", "sql"), pool.WaitDuration);
  }

  auto body = tel->JSONMetrics(ctx);
  if (!body) return s.RespondError(body.error(), w, r);
  writeAnswer(s, w, r, 200, *body);
}

// --- The alert-notification counters ---------------------------------------------------------

using FetchOutcome = std::variant<StatsPage, errors::Error>;

// What the fetches share with the request: their outcomes, as they come, and how many ended.
// Each fetch runs on a thread of its own that the state keeps; whoever drops the state last joins
// the others (a fetch that is last lets its own thread go, as it is about to end).
struct FanOut {
  std::mutex mu;
  std::condition_variable changed;
  std::deque<FetchOutcome> outcomes;
  std::size_t finished = 0;
  std::vector<std::thread> fetches;

  ~FanOut() {
    for (auto& t : fetches) {
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
      } else if (t.joinable()) {
        t.join();
      }
    }
  }

  void deliver(std::optional<FetchOutcome> outcome) {
    {
      std::lock_guard lock(mu);
      if (outcome) outcomes.push_back(std::move(*outcome));
      ++finished;
    }
    changed.notify_all();
  }
};

// The clients a fetch uses, taken from the server once for the request.
struct FetchClients {
  std::shared_ptr<cache::MemcacheClient> cache;
  std::shared_ptr<StatsClient> http;
  std::shared_ptr<logger::Log> log;
};

// A fetch's failure is a "Stats" error around the transfer's own description (or the context's
// message), whatever record the client made of it.
errors::Error fetchError(const errors::Error& cause, std::string message) {
  const errors::Error* inner = cause.Unwrap();
  return errors::WrapForeign({inner ? inner->Msg : cause.Msg, {}}, errors::ErrStats, std::move(message));
}

// Gets one statistics page, from the cache while it holds the page, else from its address, and
// reads it. Nothing is delivered when the server has no statistics client.
std::optional<FetchOutcome> fetchStatsData(const request::Context& ctx, const FetchClients& clients,
                                           const std::string& address) {
  const std::string key = std::string(kStatsCacheKeyPrefix) + address;
  std::string page;
  if (clients.cache) {
    if (auto item = clients.cache->Get(ctx, key)) page = std::move(item->Value);
  }
  if (page.empty()) {
    if (!clients.http) return std::nullopt;
    auto answer = clients.http->Get(ctx, address);
    if (!answer) {
      const bool readFailed = answer.error().Msg == StatsClient::kReadFailed;
      return fetchError(answer.error(), readFailed ? "unable to read stats data response"
                                                   : "unable to retrieve metrics stats data");
    }
    page = std::move(answer->Body);
    // Only a page the peer answered as a success is kept, so a failing instance is asked again
    // on the next request instead of its error page being served from the cache.
    if (clients.cache && answer->Status >= 200 && answer->Status < 300) {
      cache::Item item{.Key = key, .Value = page, .Flags = 0, .Expiration = config::StatsCacheExpiration()};
      if (auto stored = clients.cache->Set(ctx, item); !stored && clients.log) {
        const logger::Data data{{"procedure", "fetchStatsData"}, {"key", key}};
        clients.log->Write(ctx, logger::LvlWarn, stored.error(), &data, "unable to cache external stats data");
      }
    }
  }
  auto decoded = decodeStatsPage(page);
  if (!decoded) return FetchOutcome(decoded.error());
  return FetchOutcome(std::move(*decoded));
}

std::vector<std::string> splitAtBlanks(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t blank = text.find(' ', start);
    parts.push_back(text.substr(start, blank - start));
    if (blank == std::string::npos) break;
    start = blank + 1;
  }
  return parts;
}

void GetStatsAlertNotificationRouting(Server& s, ResponseWriter& w, Request& r) {
  const request::Context& ctx = r.Ctx;
  if (auto perm = request::ContextHasPermissions(ctx, request::PermRead); !perm) {
    return s.RespondError(perm.error(), w, r);
  }
  auto account = request::ContextAccountID(ctx);
  if (!account) return s.RespondError(account.error(), w, r);
  const std::string setting = config::StatsAlertNotificationRoutingURL();
  if (setting.empty()) {
    return s.RespondError(errors::New(errors::ErrNotImplemented, "stats retrieval not implemented for this service"),
                          w, r);
  }

  const std::vector<std::string> addresses = splitAtBlanks(setting);
  const FetchClients clients{s.Cache(), s.StatsClient(), s.Log()};
  auto fan = std::make_shared<FanOut>();
  {
    std::lock_guard lock(fan->mu);
    for (const std::string& address : addresses) {
      try {
        fan->fetches.emplace_back([fan, ctx, clients, address] { fan->deliver(fetchStatsData(ctx, clients, address)); });
      } catch (const std::system_error& e) {
        // No thread to be had: this address fails, and the request with it.
        fan->outcomes.emplace_back(errors::Wrap(e, errors::ErrStats, "unable to retrieve metrics stats data"));
        ++fan->finished;
      }
    }
  }
  // A cancelled request wakes the wait below; a passed deadline ends the timed wait.
  const request::CallbackRegistration wake = ctx.OnCancel([weak = std::weak_ptr<FanOut>(fan)] {
    if (auto f = weak.lock()) {
      { std::lock_guard lock(f->mu); }
      f->changed.notify_all();
    }
  });

  StatsAggregate aggregate;
  std::unique_lock lock(fan->mu);
  while (true) {
    if (!fan->outcomes.empty()) {
      FetchOutcome outcome = std::move(fan->outcomes.front());
      fan->outcomes.pop_front();
      if (auto* err = std::get_if<errors::Error>(&outcome)) {
        lock.unlock();
        // A fetch cut short by the request's end may report first: the request's end is the answer.
        if (auto ended = errors::Context(ctx)) return s.RespondError(*ended, w, r);
        return s.RespondError(*err, w, r);
      }
      if (auto added = filterAggregateStats(*account, std::get<StatsPage>(outcome), aggregate); !added) {
        lock.unlock();
        return s.RespondError(added.error(), w, r);
      }
      continue;
    }
    if (fan->finished == addresses.size()) break;
    if (auto ended = errors::Context(ctx)) {
      lock.unlock();
      return s.RespondError(*ended, w, r);
    }
    if (auto deadline = ctx.Deadline()) {
      fan->changed.wait_until(lock, *deadline);
    } else {
      fan->changed.wait(lock);
    }
  }
  lock.unlock();
  writeAnswer(s, w, r, 200, statsAggregateJSON(aggregate));
}

bool isOneOf(std::string_view path, std::initializer_list<std::string_view> paths) {
  for (std::string_view p : paths) {
    if (path == p) return true;
  }
  return false;
}

bool healthCheckPath(std::string_view path) {
  return isOneOf(path, {"/dravik-health-check", "/dravik-health", "/health-check", "/health"});
}

}  // namespace

bool AnswersAtOnce(const Request& r) {
  return r.Method == "GET" && healthCheckPath(withoutTrailingSlash(r.Path));
}

void Server::HealthHandler(ResponseWriter& w, Request& r) {
  const std::string_view path = withoutTrailingSlash(r.Path);
  auto route = [&](std::string label, bool auth, void (*handler)(Server&, ResponseWriter&, Request&)) {
    makeHandler(std::move(label), r.Method, auth, true,
                [this, handler](ResponseWriter& w2, Request& r2) { handler(*this, w2, r2); })(w, r);
  };
  if (r.Method == "GET") {
    if (healthCheckPath(path)) {
      return route("health", false, GetHealthCheck);
    }
    if (path == "/stats") return route("stats", false, GetStats);
    if (path == "/stats/alert-notification-routing") {
      return route("stats_alert-notification-routing", true, GetStatsAlertNotificationRouting);
    }
  } else if (r.Method == "PUT" && isOneOf(path, {"/health-check", "/health"})) {
    return route("health", true, PutHealthCheck);
  }
  NotFoundHandler(w, r);
}

}  // namespace dravik::server
