// The program entry: stamps the build identity into the configuration, loads the configuration
// files, re-creates the two loggers, builds the server, connects its back ends and serves in one
// background task, and waits for that task's first error or for an interrupt or terminate signal.
#include <signal.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "build_info.h"
#include "config/keys_service.h"
#include "config/store.h"
#include "errors/errors.h"
#include "file_limit.h"
#include "malloc_arenas.h"
#include "memory_return.h"
#include "logger/console.h"
#include "logger/log.h"
#include "request/context.h"
#include "server/server.h"
#include "toolkit/bounded_queue.h"
#include "toolkit/time_zone.h"

namespace {

using namespace dravik;

const std::string Version = build::kVersion;
const std::string CommitID = build::kCommit;
const std::string BuildTime = build::kTime;

// What the entry waits for: a signal, the background task's error, or the end of that task
// without an error.
struct Signalled {
  int signal = 0;
};
struct Failed {
  errors::Error err;
};
struct Finished {};
using Event = std::variant<Signalled, Failed, Finished>;
using EventQueue = toolkit::BoundedQueue<Event>;

// Connects the back ends and serves; puts its first error, or its end, on the queue.
void background(std::shared_ptr<server::Server> srv, std::shared_ptr<EventQueue> events) {
  auto outcome = [&]() -> errors::Status {
    if (auto st = srv->ConnectCache(); !st) return st;
    if (auto st = srv->ConnectSQL(); !st) return st;
    if (auto st = srv->ConnectLumbra(); !st) return st;
    return srv->Serve();
  }();
  if (!outcome)
    events->TryPush(Failed{outcome.error()});
  else
    events->TryPush(Finished{});
}

// Delivers interrupt and terminate signals to the queue until stopped; signals that find the queue
// full change nothing.
class SignalWatcher {
 public:
  explicit SignalWatcher(std::shared_ptr<EventQueue> events)
      : thread_([this, events = std::move(events)](std::stop_token stop) {
          sigset_t set;
          sigemptyset(&set);
          sigaddset(&set, SIGINT);
          sigaddset(&set, SIGTERM);
          timespec wait{0, 100'000'000};
          while (!stop.stop_requested()) {
            if (int signal = sigtimedwait(&set, nullptr, &wait); signal > 0) events->TryPush(Signalled{signal});
          }
        }) {}

  void Stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::jthread thread_;
};

void blockSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void flush(const std::shared_ptr<logger::Log>& log, const std::shared_ptr<logger::Log>& alog) {
  (void)alog->Close();
  (void)log->Close();
}

}  // namespace

int main() {
  LimitMallocArenas();
  // Every thread started from here on inherits the blocked signals; only the watcher takes them.
  blockSignals();
  // Before any thread runs, and before the first request that needs an account's zone.
  toolkit::LoadTimeZones();
  request::Context ctx;

  std::shared_ptr<logger::Log> Log = logger::New();
  std::shared_ptr<logger::Log> ALog = logger::New();

  config::Set(config::keys::ServiceVersion, Version);
  config::Set(config::keys::ServiceCommitID, CommitID);
  config::Set(config::keys::ServiceBuildTime, BuildTime);

  Log->Info("Starting Qorvanta Application Programming Interface");
  Log->Info("Version: ", Version);
  Log->Info("Commit ID: ", CommitID);
  Log->Info("Build Time: ", BuildTime);
  ALog->SetType(logger::LogAccess);

  if (auto st = config::LoadQorvConfig(); !st) Log->Write(ctx, logger::LvlError, {}, nullptr, st.error().Text());
  if (auto st = config::LoadConfigFiles(); !st)
    Log->Writef(ctx, logger::LvlWarn, {}, nullptr, "unable to load local config files: {}", st.error().Text());

  (void)Log->Close();
  Log = logger::New();
  (void)ALog->Close();
  ALog = logger::New();
  ALog->SetType(logger::LogAccess);

  SetFileDescriptorLimit(*Log);
  MemoryReturn memoryReturn(MemoryReturnSetting());

  auto srv = server::NewServer(Log, ALog);
  if (!srv) {
    logger::WriteWithConsole(*Log, logger::LvlError, "unable to create api server: " + srv.error().Text());
    flush(Log, ALog);
    // A start-up that failed is not a success.
    return 1;
  }

  auto events = std::make_shared<EventQueue>(2);
  std::thread(background, *srv, events).detach();
  SignalWatcher signals(events);

  int status = 0;
  auto event = events->Pop();
  // A terminate signal drains first, so that a balancer takes the process out before its listeners
  // close. An interrupt (Ctrl-C at a terminal), or a second signal during the drain, cuts it short.
  if (const auto* signalled = event ? std::get_if<Signalled>(&*event) : nullptr; signalled && signalled->signal == SIGTERM) {
    if (const auto drain = server::DrainTime(); drain.count() > 0) {
      (*srv)->Drain(drain);
      if (auto during = events->PopFor(drain); during && !std::holds_alternative<Finished>(*during)) event = during;
    }
  }
  signals.Stop();
  if (event) {
    if (std::holds_alternative<Signalled>(*event)) {
      (*srv)->Shutdown(request::Context());
    } else if (const auto* failed = std::get_if<Failed>(&*event)) {
      logger::WriteWithConsole(*Log, logger::LvlError, failed->err.Text());
      (*srv)->Close();
      status = 1;
    }
  }
  flush(Log, ALog);
  // The background task and the server's own tasks are not waited for: they end with the process.
  std::_Exit(status);
}
