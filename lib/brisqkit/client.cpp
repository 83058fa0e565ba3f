/*
 * Turns the owner's calls into queue entries for two background tasks, and hands delivered
 * messages and hook events back through Receive. Creds must come first, since it makes the queues;
 * Connect then starts the tasks, and Shutdown ends them for good. Requests go through cmdq_ to the
 * command task and outgoing messages through q_ to the data link, while backq_ carries what comes
 * in. The atomic credsDone_ guards the queue pointers, and small mutexes guard the links, last
 * error, key and session shared with the tasks.
 */
#include "brisqkit/client.h"

#include <unistd.h>

#include <condition_variable>
#include <random>

#include <fmt/format.h>

#include "brisqkit/detail/sessions.h"

namespace brisqkit {
namespace {

// The reconnect jitter has its own generator, seeded once from the clock and the process id.
std::mutex rngM;
// Callers must hold rngM: the static's first construction is thread-safe, but drawing from it is
// not.
std::mt19937_64& rng() {
  static std::mt19937_64 generator(
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count()) *
      static_cast<std::uint64_t>(::getpid()));
  return generator;
}

std::string hostLabel() {
  char name[256] = {};
  // The zero-filled buffer and the spare last byte keep the name terminated even when it is cut
  // short.
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "unknown";
  std::string host(name);
  return host.substr(0, host.find('.'));
}

}  // namespace

// Nothing notifies this condition variable; only the timeout or a stop request ends the wait, as
// the constant false predicate ignores spurious wakeups. False means a stop was asked for, which
// heartbeatTicker uses to leave its loop.
bool SleepFor(std::stop_token st, std::chrono::nanoseconds duration) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, st, duration, [] { return false; });
  return !st.stop_requested();
}

std::uint64_t JitterRandom63() {
  std::lock_guard lock(rngM);
  // Dropping one bit leaves 0 to 2^63-1, which also fits a signed 64-bit integer.
  return rng()() >> 1;
}

Client::Client() = default;

Client::~Client() { Shutdown(); }

std::unique_ptr<Client> NewClient() { return std::make_unique<Client>(); }

void Client::SetTiming(Timing timing) { timing_ = std::move(timing); }

std::size_t Client::SetBacklog(std::size_t n) {
  if (!credsDone_.load() && n > 0) qmaxlen_ = n;
  return qmaxlen_;
}

std::size_t Client::DataBacklog() const { return credsDone_.load() ? q_->Size() : 0; }

Client::StatusT Client::Creds(const std::string& host, std::uint16_t port, const std::string& sender,
                              const std::string& password) {
  if (credsDone_.load()) return Fail("Creds already called");
  // At most three parts: the queue type keeps any further "/".
  std::string parts[3];
  std::size_t count = 0, from = 0;
  // "ann/jobs/mem/x" gives "ann", "jobs" and "mem/x". "ann/jobs" leaves the type to default to
  // "mem", and a plain "ann" also gets a generated queue name.
  for (; count < 2; ++count) {
    auto slash = sender.find('/', from);
    if (slash == std::string::npos) break;
    parts[count] = sender.substr(from, slash - from);
    from = slash + 1;
  }
  parts[count++] = sender.substr(from);
  user_ = parts[0];
  if (count == 1) {
    queue_ = fmt::format("q-{}-{}-{:08x}", hostLabel(), ::getpid(), static_cast<std::uint32_t>(RandomUint64()));
  } else {
    queue_ = parts[1];
  }
  queue_type_ = count == 3 ? parts[2] : "";
  if (queue_type_.empty()) queue_type_ = "mem";
  pass_ = password;
  cmdq_ = std::make_unique<dravik::toolkit::BoundedQueue<brisq_cmd_instr>>(kCommandQueueLen);
  q_ = std::make_unique<dravik::toolkit::BoundedQueue<Message>>(qmaxlen_);
  backq_ = std::make_unique<dravik::toolkit::BoundedQueue<backMessage>>(qmaxlen_);
  signal_ = std::make_unique<dravik::toolkit::BoundedQueue<bool>>(1);
  host_ = host;
  port_ = port;
  // Set last, because other methods use the queue pointers as soon as they see this flag.
  credsDone_.store(true);
  return {};
}

Client::StatusT Client::Connect() {
  if (!credsDone_.load()) {
    report("Creds must be called before Connect");
    return Fail("Creds must be called before Connect");
  }
  // Shares the mutex with Shutdown, so tasks cannot start during or after a shutdown.
  std::lock_guard lock(shutdownMu_);
  if (connected_.load() || shutDown_) {
    report("Already connected");
    return Fail("Already connected");
  }
  // These must exist before the tasks start, as commandTask closes done_cmd_ when it ends.
  done_data_ = std::make_unique<dravik::toolkit::BoundedQueue<bool>>(1);
  done_cmd_ = std::make_unique<dravik::toolkit::BoundedQueue<bool>>(1);
  connected_.store(true);
  cmdTask_ = std::jthread([this](std::stop_token st) { commandTask(st); });
  dataTask_ = std::jthread([this](std::stop_token st) { dataTask(st); });
  return {};
}

void Client::SetHeartBeat(Duration interval) {
  interval = std::min<Duration>(interval, std::chrono::seconds(1));
  {
    std::unique_lock lock(hb_mu_);
    cmd_hb_interval_ = interval;
    // An interval of 5 s is capped to 1 s with a maximum age of 3 s; 200 ms gives 600 ms. This
    // overwrites an earlier SetHeartBeatMaxAge, so a custom age has to be set afterwards.
    cmd_hb_max_age_ = 3 * interval;
  }
  // Before a login nothing needs queueing: commandConnection calls HeartBeat after each
  // authentication and picks up the stored interval.
  if (data_ready_.load()) HeartBeat();
}

void Client::SetHeartBeatMaxAge(Duration age) {
  std::unique_lock lock(hb_mu_);
  cmd_hb_max_age_ = age;
}

Client::Duration Client::HeartBeatInterval() const {
  std::shared_lock lock(hb_mu_);
  return cmd_hb_interval_;
}

Client::Duration Client::HeartBeatMaxAge() const {
  std::shared_lock lock(hb_mu_);
  return cmd_hb_max_age_;
}

void Client::HeartBeat() {
  brisq_cmd_instr instr;
  instr.cmd = brisq_PROTO_HBREQ;
  // Fractions of a millisecond are cut off, and sendCommand later stores the cut value back as the
  // interval.
  instr.hbInterval = std::chrono::duration_cast<std::chrono::milliseconds>(HeartBeatInterval());
  enqueueCommand(std::move(instr));
}

void Client::Bind(BindReq request) {
  brisq_cmd_instr instr;
  instr.cmd = brisq_PROTO_BINDREQ;
  instr.bind = std::move(request);
  enqueueCommand(std::move(instr));
}

void Client::Unbind(UnbindReq request) {
  brisq_cmd_instr instr;
  instr.cmd = brisq_PROTO_UNBINDREQ;
  instr.unbind = request;
  enqueueCommand(std::move(instr));
}

void Client::Status() {
  brisq_cmd_instr instr;
  instr.cmd = brisq_PROTO_STATUSREQ;
  enqueueCommand(std::move(instr));
}

// Set by commandTask for its own thread. A pointer rather than a flag lets a hook running there
// still be told apart when it calls a different client.
thread_local const Client* commandTaskOf = nullptr;

void Client::enqueueCommand(brisq_cmd_instr instr) {
  if (!credsDone_.load()) return;
  // A hook on the command task may call Bind or Status. Waiting for room there would block the
  // very thread that empties cmdq_, so a full queue drops the request instead.
  if (commandTaskOf == this) {
    if (!cmdq_->TryPush(instr)) {
      // A lost heartbeat request is harmless: the next authentication asks again.
      if (instr.cmd != brisq_PROTO_HBREQ) report(fmt::format("client command queue full, dropped cmd {:x}", instr.cmd));
      return;
    }
  } else if (!cmdq_->Push(std::move(instr))) {
    return;
  }
  pokeSession();
}

// serveCommands sleeps on the session's events, not on cmdq_, so without this wake a request could
// sit for up to a second. A full event queue needs no wake, and without a session the request
// stays queued for the next one.
void Client::pokeSession() {
  std::lock_guard lock(sessionMu_);
  if (session_) session_->events.TryPush(CmdEvent{CmdEvent::Wake, {}});
}

// Waits while the single slot is taken, which paces failed logins by the data task. Shutdown
// closes signal_ to release a waiting command task.
void Client::signalData() { signal_->Push(true); }

bool Client::Publish(Message message) {
  if (!credsDone_.load()) return false;
  if (non_blocking_.load()) {
    std::lock_guard lock(enqueue_mu_);
    if (q_->Size() >= qmaxlen_) return false;
    return q_->TryPush(std::move(message));
  }
  return q_->Push(std::move(message));
}

std::optional<Message> Client::Receive(bool block) {
  if (!credsDone_.load()) return std::nullopt;
  for (;;) {
    auto entry = block ? backq_->Pop() : backq_->TryPop();
    if (!entry) return std::nullopt;
    if (auto* message = std::get_if<Message>(&*entry)) return std::move(*message);
    handleHookEvent(std::get<hookReq>(*entry));
    // A non-blocking call handles at most one entry, so an empty result can also mean that a hook
    // event was run.
    if (!block) return std::nullopt;
  }
}

void Client::handleHookEvent(const hookReq& event) {
  Hooks* hooks = hooks_.load();
  switch (event.htype) {
    case brisq_AUTH_HOOK_TYPE:
      if (hooks) hooks->AuthHook(*this, event.instr.authErr);
      return;
    case brisq_CMD_HOOK_TYPE:
      dispatchCommandHook(event.instr);
      return;
  }
  if (hooks) hooks->ErrorLogHook(*this, fmt::format("sync cmd feedback unknown: {}", event.instr.cmd));
}

// Runs on the command task when called from deliverAnswer, but on the caller's thread when it
// comes through Receive.
void Client::dispatchCommandHook(const brisq_cmd_instr& instr) {
  Hooks* hooks = hooks_.load();
  if (!hooks) return;
  switch (instr.cmd) {
    case brisq_PROTO_UNBINDREQ:
      hooks->UnbindHook(*this, instr.unbind);
      return;
    case brisq_PROTO_BINDREQ:
      hooks->BindHook(*this, instr.bind);
      return;
    case brisq_PROTO_STATUSREQ:
      hooks->StatusHook(*this, instr.status);
      return;
    default:
      hooks->ErrorLogHook(*this, fmt::format("sync cmd feedback unknown: {}", instr.cmd));
  }
}

bool Client::pushBack(backMessage entry) { return backq_->Push(std::move(entry)); }

void Client::report(const ErrorT& err) {
  {
    std::lock_guard lock(errMu_);
    lastError_ = err.Text();
  }
  // Called after errMu_ is released, so the hook may itself call Error().
  if (Hooks* hooks = hooks_.load()) hooks->ErrorLogHook(*this, err.Text());
}

std::optional<std::string> Client::Error() const {
  std::lock_guard lock(errMu_);
  return lastError_;
}

std::string Client::Key() const {
  std::lock_guard lock(keyMu_);
  return key_.ToString();
}

bool Client::DataLinked() const { return dataConn() != nullptr; }

std::shared_ptr<TcpConn> Client::cmdConn() const {
  std::lock_guard lock(connMu_);
  return cmd_conn_;
}
std::shared_ptr<TcpConn> Client::dataConn() const {
  std::lock_guard lock(connMu_);
  return data_conn_;
}
// The old link is returned so that the caller can close it without holding connMu_.
std::shared_ptr<TcpConn> Client::setCmdConn(std::shared_ptr<TcpConn> conn) {
  std::lock_guard lock(connMu_);
  std::swap(cmd_conn_, conn);
  return conn;
}
std::shared_ptr<TcpConn> Client::setDataConn(std::shared_ptr<TcpConn> conn) {
  std::lock_guard lock(connMu_);
  std::swap(data_conn_, conn);
  return conn;
}

void Client::sleepBackoff(std::chrono::nanoseconds pause, std::stop_token st) {
  if (timing_.sleep) {
    timing_.sleep(pause, st);
  } else {
    SleepFor(st, pause);
  }
}

// Must not be called from a hook running on either task, because it joins both.
void Client::Shutdown() {
  std::lock_guard lock(shutdownMu_);
  if (shutDown_) return;
  shutDown_ = true;
  // Without Creds there are no queues to close, but the flag already set makes a later Connect
  // fail.
  if (!credsDone_.load()) return;
  q_->Close();
  if (connected_.load()) {
    // A live data link first sends what is still queued; its sender ends once the queue is empty.
    if (dataConn()) done_data_->PopFor(timing_.write);
    // The stop is set before the links are closed; otherwise the command task would take the
    // closed link for a broken one and dial again. Closing the queues and links then frees a task
    // stuck waiting or reading, so the joins can finish.
    stop_.store(true);
    cmdTask_.request_stop();
    dataTask_.request_stop();
    signal_->Close();
    backq_->Close();
    pokeSession();
    // commandConnection stores its link before checking for a stop, so a link made at this moment
    // is either closed here or given up there.
    if (auto conn = cmdConn()) conn->Close();
    if (auto conn = dataConn()) conn->Close();
    cmdTask_.join();
    dataTask_.join();
  }
  // Also reached when Connect never ran, to release a caller blocked in Receive or on a full
  // command queue.
  backq_->Close();
  cmdq_->Close();
}

}  // namespace brisqkit
