// Construction of a client: settings, the parallel probes of the configured servers and the wait
// for the first active node.
#include "tolvarkit/client.h"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

namespace tolvarkit {

// Defined in this source file alone, so code elsewhere cannot make the value that the public
// constructor asks for and has to go through NewClient.
struct TolvarClient::Private {};

// The constructor's wait for the first active node; a signal after the constructor gave up is
// dropped.
struct firstNodeSignal {
  std::mutex mu;
  std::condition_variable cv;
  // Remembers a signal sent before the constructor waits, and tells a real one from a spurious
  // wake-up.
  bool signalled = false;

  void send() {
    std::lock_guard lock(mu);
    signalled = true;
    cv.notify_all();
  }
};

// The probes' two report queues, read by the discovery task.
struct probeResults {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<NodePtr> nodes;
  std::deque<Error> errors;

  // One waiter reads these queues, so waking one thread is enough.
  void report(NodePtr node) {
    std::lock_guard lock(mu);
    nodes.push_back(std::move(node));
    cv.notify_one();
  }
  void report(Error err) {
    std::lock_guard lock(mu);
    errors.push_back(std::move(err));
    cv.notify_one();
  }
};

namespace {

std::string envText(const char* name) {
  const char* v = std::getenv(name);
  // getenv gives null for an unset variable, and a std::string must not be built from null.
  return v ? std::string(v) : std::string();
}

std::int64_t systemNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Stores settings and starts no thread, because shared_from_this, which discover relies on, works
// only once a shared_ptr owns the client.
TolvarClient::TolvarClient(Private, const Config& config, std::shared_ptr<Logger> log)
    : c_(newCurlHTTPClient({config.DialTimeout, config.Timeout})),
      timeout_(config.Timeout),
      retries_(config.Retries),
      connRetries_(config.ConnectRetries),
      denyHosts_(config.DenyHosts),
      watchInterval_(config.WatchInterval),
      log_(std::move(log)),
      dumpRequests_(envText("TOLVARKIT_DUMP_REQUESTS")),
      traceRequests_(envText("TOLVARKIT_TRACE_REQUESTS")),
      ctxKeyTraceID_(config.CtxKeyTraceID),
      clock_(systemNanos) {}

std::int64_t TolvarClient::Retries() const {
  std::shared_lock lock(mu_);
  return retries_;
}

std::int64_t TolvarClient::ConnectRetries() const {
  std::shared_lock lock(mu_);
  return connRetries_;
}

void TolvarClient::SetRetries(std::int64_t retries) {
  std::unique_lock lock(mu_);
  retries_ = retries;
}

void TolvarClient::SetConnectRetries(std::int64_t retries) {
  std::unique_lock lock(mu_);
  connRetries_ = retries;
}

void TolvarClient::SetRequestFunc(RequestFunc hook) {
  std::unique_lock lock(mu_);
  request_ = std::move(hook);
}

void TolvarClient::SetWatchInterval(std::chrono::nanoseconds interval) {
  std::unique_lock lock(mu_);
  watchInterval_ = interval;
}

void TolvarClient::SetLog(std::shared_ptr<Logger> log) {
  std::unique_lock lock(mu_);
  log_ = std::move(log);
}

void TolvarClient::SetHTTPClient(std::shared_ptr<httpClient> client) {
  std::unique_lock lock(mu_);
  c_ = std::move(client);
}

void TolvarClient::SetClock(std::function<std::int64_t()> nowNanos) {
  std::unique_lock lock(mu_);
  clock_ = std::move(nowNanos);
}

std::shared_ptr<Logger> TolvarClient::logger() const {
  std::shared_lock lock(mu_);
  return log_;
}

std::int64_t TolvarClient::now() const {
  // The clock is copied and then called without the lock, so a slow clock, or one that calls back
  // into the client, does not block on mu_.
  std::function<std::int64_t()> clock;
  {
    std::shared_lock lock(mu_);
    clock = clock_;
  }
  return clock();
}

bool TolvarClient::deniedHost(const URL& url) const {
  std::shared_lock lock(mu_);
  return std::find(denyHosts_.begin(), denyHosts_.end(), url.Host) != denyHosts_.end();
}

std::string TolvarClient::CurrentTopology() const {
  std::shared_lock lock(mu_);
  return currentTopology_;
}

// Must report exactly once on every path, since discover waits for as many reports as there are
// servers. A denied host is turned away before any node is made or contacted.
void TolvarClient::probe(const Context& discovery, const std::string& server, std::shared_ptr<probeResults> results) {
  auto url = ParseURL(server);
  if (!url) return results->report(Error::Wrap(fmt::format("unable to parse server url {}", server), url.error()));
  if (deniedHost(*url)) return results->report(Error(fmt::format("deny host found in servers: {}", url->Host)));
  auto node = std::make_shared<TolvarNode>(*url);
  auto stats = GetStatsNodeContext(discovery, node);
  if (!stats) {
    // A node that gave no status is still added to the client, but as an error is reported
    // discover does not activate it.
    AddNodes({node});
    return results->report(Error::Wrap(fmt::format("unable to get status of node {}", server), stats.error()));
  }
  // Filled in before the report, because discover reads the topology from the node it receives.
  node->setIdentity(stats->Identity(), stats->SemVer());
  node->setCurrentTopology(stats->CurrentTopology());
  if (discovery.Done())
    return results->report(Error::Wrap(fmt::format("timeout getting status of node {}", server), ContextEnded(discovery)));
  results->report(std::move(node));
}

void TolvarClient::discover(const Context& discovery, std::vector<std::string> servers,
                            std::shared_ptr<firstNodeSignal> signal) {
  auto results = std::make_shared<probeResults>();
  for (const auto& server : servers) {
    // The thread is detached and may outlast this call, so it holds the client and the queues by
    // shared pointer and has its own copy of the server text.
    std::jthread([self = shared_from_this(), discovery, server, results] { self->probe(discovery, server, results); })
        .detach();
  }
  bool first = true;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    std::unique_lock lock(results->mu);
    results->cv.wait(lock, [&] { return !results->nodes.empty() || !results->errors.empty(); });
    if (!results->errors.empty()) {
      Error err = std::move(results->errors.front());
      results->errors.pop_front();
      // Released before logging, and likewise before the node calls below, so that other probes
      // can report meanwhile.
      lock.unlock();
      LogErrorf("{}", err.Text());
      continue;
    }
    NodePtr node = std::move(results->nodes.front());
    results->nodes.pop_front();
    lock.unlock();
    AddNodes({node});
    ActivateNodes({node});
    // The first to answer wins, whatever its place in the configuration. Its topology is stored
    // before the signal, so NewClient's caller finds both an active node and a current topology.
    if (first) {
      first = false;
      {
        std::unique_lock clientLock(mu_);
        currentTopology_ = node->GetCurrentTopology();
      }
      signal->send();
    }
  }
}

Result<std::shared_ptr<TolvarClient>> NewClient(const Context& ctx, Config& config,
                                                std::initializer_list<std::shared_ptr<Logger>> loggers) {
  using namespace std::chrono_literals;
  if (config.Timeout == std::chrono::nanoseconds::zero()) config.Timeout = 10s;
  if (config.DialTimeout == std::chrono::nanoseconds::zero()) config.DialTimeout = 500ms;
  std::shared_ptr<Logger> log = loggers.size() > 0 ? *loggers.begin() : nullptr;
  auto client = std::make_shared<TolvarClient>(TolvarClient::Private{}, config, std::move(log));

  // Built on a fresh context and not on ctx, so servers that answer later can still be added after
  // NewClient has returned.
  auto [discovery, cancelDiscovery] = Context().WithTimeout(config.Timeout);
  auto signal = std::make_shared<firstNodeSignal>();
  std::jthread([client, discovery, servers = config.Servers, signal] { client->discover(discovery, servers, signal); })
      .detach();

  // Takes the mutex first, so a cancellation cannot slip in between the loop's test of ctx and its
  // wait and leave the wait asleep.
  const auto wake = ctx.OnCancel([signal] {
    std::lock_guard lock(signal->mu);
    signal->cv.notify_all();
  });
  std::unique_lock lock(signal->mu);
  // Failed probes send no signal, so when every server fails this loop runs until ctx ends.
  while (!signal->signalled && !ctx.Done()) {
    if (auto deadline = ctx.Deadline()) {
      signal->cv.wait_until(lock, *deadline);
    } else {
      signal->cv.wait(lock);
    }
  }
  // Tested before giving up, so a node that became active just as ctx ended still counts as
  // success.
  if (signal->signalled) return client;
  lock.unlock();
  cancelDiscovery();
  return Fail("no tolvar nodes could be activated");
}

}  // namespace tolvarkit
