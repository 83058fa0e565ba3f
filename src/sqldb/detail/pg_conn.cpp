/*
 * Runs statements on one PostgreSQL connection through libpq's non-blocking calls, so a request's
 * deadline or cancellation can end a wait. Dial opens the connection; Run sends text without
 * arguments as a simple query and the rest through prepared statements kept per connection. Both
 * paths send with flush and read with collect, which wait in poll on the socket and on a Waker
 * that cancellation signals. An Outcome reports the result or error, whether the statement may
 * have reached the server, and whether the connection failed. Once broken_ is set, Run, Alive and
 * Reusable refuse the connection.
 */
#include "sqldb/detail/pg_conn.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <thread>

#include <fmt/format.h>

#include "sqldb/detail/dsn_names.h"
#include "sqldb/detail/failures.h"
#include "sqldb/sqldb.h"

namespace dravik::sqldb::detail {
namespace {

using namespace std::chrono_literals;

// Session settings of every connection: timestamps are read in one text form, in UTC.
constexpr std::string_view kSessionOptions = "-c DateStyle=ISO -c TimeZone=UTC";
// A connection idle for less than this is handed out without looking at its socket.
constexpr auto kRecentlyUsed = std::chrono::milliseconds(1);
// Connections opened without a deadline of their own wait at most this long.
constexpr auto kDefaultDialLimit = 30s;

// libpq's default processor prints notices to stderr; this one drops them.
void ignoreNotice(void*, const char*) {}

// Without a deadline the -1 makes poll wait until something happens. Rounding up matters: 0.4 ms
// left becomes 1, where 0 would make the callers' loops spin until the deadline. The cap is needed
// because poll takes an int.
int pollTimeout(const request::Context& ctx) {
  auto left = ctx.Remaining();
  if (!left) return -1;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(*left).count();
  return static_cast<int>(std::min<std::int64_t>(ms, INT_MAX));
}

errors::Error contextError(const request::Context& ctx) {
  if (auto err = errors::Context(ctx)) return *err;
  // Covers a context that reports no error of its own, so the caller gets an error in any case.
  return errors::New(errors::ErrContextCanceled, "context canceled");
}

}  // namespace

// "26000" means the server does not know the statement name. "0A000" covers unsupported features
// in general, so the message has to confirm that the cached plan is meant.
bool StalePlan(const errors::Error& err) {
  std::string state = SQLState(err);
  return state == "26000" || (state == "0A000" && errors::ErrorHas(&err, "cached plan must not change result type"));
}

// On success values holds one pointer per argument, null for SQL NULL, pointing into texts. The
// caller must keep texts alive and unchanged until the send call has taken the values.
std::optional<errors::Error> ParamTexts(std::span<const Param> args, std::vector<std::optional<std::string>>& texts,
                                        std::vector<const char*>& values) {
  texts.clear();
  values.clear();
  texts.reserve(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    texts.push_back(ParamText(args[i]));
    // The values go to libpq as C strings, which would end at the NUL and silently store a
    // shortened value.
    if (texts.back() && texts.back()->find('\0') != std::string::npos) {
      return errors::New(errors::ErrDatabase,
                         fmt::format("parameter ${} holds a NUL character, which PostgreSQL text cannot hold", i + 1));
    }
  }
  values.reserve(texts.size());
  // The pointers are taken in a second pass, once texts has reached its final size and its strings
  // no longer move.
  for (const auto& text : texts) values.push_back(text ? text->c_str() : nullptr);
  return std::nullopt;
}

// Produces keywords and values in matching positions, which Dial hands to libpq. The entries are
// copies, because the option list is freed before returning.
errors::Result<ConnSettings> ParseConnSettings(std::string_view conninfo) {
  char* message = nullptr;
  PQconninfoOption* options = PQconninfoParse(std::string(conninfo).c_str(), &message);
  if (options == nullptr) {
    std::string reason = message != nullptr ? message : "out of memory";
    PQfreemem(message);
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) reason.pop_back();
    // libpq's message may quote a piece of the text, a password among them.
    return std::unexpected(errors::New(errors::ErrDatabase,
                                       "invalid database connection settings: " + RedactSecrets(reason, conninfo)));
  }
  ConnSettings settings;
  bool haveOptions = false, haveEncoding = false;
  for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    // Parameters that are unset or empty are left out.
    if (o->val == nullptr || *o->val == '\0') continue;
    std::string_view keyword = o->keyword;
    std::string value = o->val;
    if (keyword == "options") {
      // The session settings go behind the caller's own options, because the last -c for a setting
      // takes effect. Other options of the caller stay in force.
      value += " ";
      value += kSessionOptions;
      haveOptions = true;
    } else if (keyword == "client_encoding") {
      haveEncoding = true;
    } else if (keyword == "connect_timeout") {
      int seconds = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
      // libpq does not apply this time-out to connections opened step by step, so Dial enforces
      // it. A value of 1 is raised to 2; zero, negative or unreadable values set nothing here.
      if (ec == std::errc() && seconds > 0) settings.connectTimeout = std::chrono::seconds(std::max(seconds, 2));
      (void)end;
    }
    settings.keywords.emplace_back(keyword);
    settings.values.push_back(std::move(value));
  }
  PQconninfoFree(options);
  if (!haveOptions) {
    settings.keywords.emplace_back("options");
    settings.values.emplace_back(kSessionOptions);
  }
  if (!haveEncoding) {
    settings.keywords.emplace_back("client_encoding");
    settings.values.emplace_back("UTF8");
  }
  return settings;
}

// Non-blocking, so that Drain returns at once when nothing was signalled. Creation can fail, which
// Dial detects by the negative descriptor.
Waker::Waker() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
Waker::~Waker() {
  if (fd_ >= 0) close(fd_);
}
// Adds to the eventfd's counter, which keeps the descriptor readable until Drain. A signal sent
// just before poll starts is therefore not lost.
void Waker::Signal() {
  std::uint64_t one = 1;
  if (fd_ >= 0) [[maybe_unused]] auto n = write(fd_, &one, sizeof one);
}
// One read resets the counter, however many signals came in. The loops test their context again
// afterwards, so a leftover signal costs one extra turn and nothing more.
void Waker::Drain() {
  std::uint64_t count = 0;
  if (fd_ >= 0) [[maybe_unused]] auto n = read(fd_, &count, sizeof count);
}

// Takes over the PGconn, which the destructor closes.
PGConn::PGConn(PGconn* conn, std::shared_ptr<Waker> waker) : conn_(conn), waker_(std::move(waker)) {}

PGConn::~PGConn() {
  if (conn_ != nullptr) PQfinish(conn_);
}

bool PGConn::sendCancel() {
  // PQcancel opens a connection of its own and blocks until the server takes the request, which
  // an unreachable server can make last minutes. It runs on a task of its own, so the statement
  // still ends within its grace time; the task ends when PQcancel returns.
  std::unique_ptr<PGcancel, decltype(&PQfreeCancel)> request(PQgetCancel(conn_), &PQfreeCancel);
  // The cancel request has its own copy of the connection's address and key, so the detached task
  // may outlive this PGConn.
  if (!request) return false;
  try {
    std::thread([request = std::move(request)] {
      char reason[256];
      PQcancel(request.get(), reason, sizeof reason);
    }).detach();
  } catch (const std::system_error&) {
    return false;  // no task to be had: the connection is dropped instead
  }
  // Means that the request is on its way, not that the server has taken it; cancelAndCollect waits
  // for the effect.
  return true;
}

// Returns a connection in non-blocking mode, or a context error if the request ended, or a Network
// failure if connecting failed or took too long. The unique_ptr closes the half-open connection on
// each early return.
errors::Result<std::unique_ptr<PGConn>> PGConn::Dial(const ConnSettings& settings, const request::Context& ctx) {
  if (ctx.Done()) return std::unexpected(contextError(ctx));
  auto waker = std::make_shared<Waker>();
  if (waker->Fd() < 0) {
    return std::unexpected(errors::Wrap(std::error_code(errno, std::generic_category()), errors::ErrDatabase,
                                        "unable to create a wake-up descriptor"));
  }
  // The callback shares ownership of the waker, so the descriptor stays open for as long as the
  // callback exists.
  auto registration = ctx.OnCancel([waker] { waker->Signal(); });

  std::vector<const char*> keywords, values;
  for (std::size_t i = 0; i < settings.keywords.size(); ++i) {
    keywords.push_back(settings.keywords[i].c_str());
    values.push_back(settings.values[i].c_str());
  }
  // libpq finds the end of both arrays by a null keyword.
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectStartParams(keywords.data(), values.data(), 0),
                                                     &PQfinish);
  if (!conn) return std::unexpected(failure(Failure::Network, "unable to connect: out of memory"));
  if (PQstatus(conn.get()) == CONNECTION_BAD) {
    return std::unexpected(failure(Failure::Network, "unable to connect: " + connectionMessage(conn.get())));
  }

  auto limit = request::Clock::now() + (settings.connectTimeout.count() > 0
                                            ? std::chrono::duration_cast<request::Clock::duration>(settings.connectTimeout)
                                            : std::chrono::duration_cast<request::Clock::duration>(kDefaultDialLimit));
  auto [dialCtx, cancelDial] = ctx.WithDeadline(limit);
  // libpq requires the first round to act as if PQconnectPoll had just asked to write.
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK) {
    if (state == PGRES_POLLING_FAILED) {
      cancelDial();
      return std::unexpected(failure(Failure::Network, "unable to connect: " + connectionMessage(conn.get())));
    }
    // Tested before the dial limit, so a request that has ended is reported as its own context
    // error and not as a connect time-out.
    if (ctx.Done()) {
      cancelDial();
      return std::unexpected(contextError(ctx));
    }
    if (dialCtx.Done()) {
      cancelDial();
      return std::unexpected(failure(Failure::Network, "unable to connect: timeout expired"));
    }
    // The socket is asked for anew in each round, since libpq may replace it while connecting, for
    // instance when it tries the next host.
    pollfd fds[2] = {{PQsocket(conn.get()), static_cast<short>(state == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0},
                     {waker->Fd(), POLLIN, 0}};
    int n = poll(fds, 2, pollTimeout(dialCtx));
    // An interrupted poll falls through with no events set, and the loop simply goes round again.
    if (n < 0 && errno != EINTR) {
      cancelDial();
      return std::unexpected(errors::Wrap(std::error_code(errno, std::generic_category()), errors::ErrDatabase,
                                          "unable to wait for the database connection"));
    }
    if (fds[1].revents != 0) waker->Drain();
    if (n > 0 && fds[0].revents != 0) state = PQconnectPoll(conn.get());
  }
  cancelDial();
  // In this mode PQflush reports unsent data instead of blocking, which flush relies on.
  PQsetnonblocking(conn.get(), 1);
  PQsetNoticeProcessor(conn.get(), &ignoreNotice, nullptr);
  return std::unique_ptr<PGConn>(new PGConn(conn.release(), std::move(waker)));
}

// A cheap test before the connection is handed out: it looks at the socket without waiting and
// sends nothing to the server.
bool PGConn::Alive() {
  if (broken_ || PQstatus(conn_) != CONNECTION_OK) return false;
  if (std::chrono::steady_clock::now() - idleSince_ < kRecentlyUsed) return true;
  pollfd fd{PQsocket(conn_), POLLIN, 0};
  int n = poll(&fd, 1, 0);
  // An idle backend has nothing to say; anything it sent (the end of the connection above all)
  // makes the connection unfit.
  return n == 0;
}

// The idle state rules out an open or failed transaction and a statement still running, so the
// next user does not inherit one.
bool PGConn::Reusable() const {
  return !broken_ && PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_IDLE;
}

Outcome PGConn::Run(const request::Context& ctx, std::string_view sql, std::span<const Param> args) {
  // False for sent, since nothing of this statement has gone out yet; the same holds for the
  // context check below.
  if (broken_ || PQstatus(conn_) != CONNECTION_OK) return lost(false);
  if (ctx.Done()) return interrupted(ctx, false);
  // The text is passed as a C string, so the server would otherwise run just the part before the
  // NUL.
  if (sql.find('\0') != std::string_view::npos) {
    return {.err = errors::New(errors::ErrDatabase, "the statement text holds a NUL character")};
  }
  auto registration = ctx.OnCancel([waker = waker_] { waker->Signal(); });
  // The simple protocol also accepts several statements separated by semicolons, which a prepared
  // statement cannot hold.
  return args.empty() ? runSimple(ctx, sql) : runPrepared(ctx, sql, args);
}

Outcome PGConn::runSimple(const request::Context& ctx, std::string_view sql) {
  // From the first send attempt on, sent is true, because it can no longer be ruled out that the
  // server got the statement.
  if (PQsendQuery(conn_, std::string(sql).c_str()) == 0) return lost(true);
  switch (flush(ctx)) {
    case Wait::Failed: return lost(true);
    // Part of the message may still be unsent, so the connection cannot carry another statement.
    case Wait::Interrupted: broken_ = true; return interrupted(ctx, true);
    case Wait::Ready: break;
  }
  return collect(ctx);
}

Outcome PGConn::runPrepared(const request::Context& ctx, std::string_view sql, std::span<const Param> args) {
  std::vector<std::optional<std::string>> texts;
  std::vector<const char*> values;
  // Bad arguments are refused before anything is sent, which leaves the connection usable.
  if (auto refused = ParamTexts(args, texts, values)) return {.err = std::move(*refused)};

  deallocatePending(ctx);
  // Read before the run: an error inside a transaction aborts it, and a second run there would be
  // refused.
  bool inTransaction = PQtransactionStatus(conn_) != PQTRANS_IDLE;
  // Ends after at most two rounds, because the retry below requires attempt 0.
  for (int attempt = 0;; ++attempt) {
    Outcome failed;
    auto name = prepare(ctx, sql, static_cast<int>(values.size()), failed);
    if (!name) return failed;
    if (PQsendQueryPrepared(conn_, name->c_str(), static_cast<int>(values.size()), values.data(), nullptr, nullptr,
                            0) == 0) {
      return lost(true);
    }
    switch (flush(ctx)) {
      case Wait::Failed: return lost(true);
      case Wait::Interrupted: broken_ = true; return interrupted(ctx, true);
      case Wait::Ready: break;
    }
    Outcome out = collect(ctx);
    if (out.err && !out.network && StalePlan(*out.err)) {
      // The table changed under the prepared statement (or the statement was discarded): prepare
      // it again. Outside a transaction the failed run changed nothing, so it runs once more.
      forget(sql);
      // A second stale answer, or one inside a transaction, goes to the caller; the text is
      // forgotten by then, so a later run prepares it afresh.
      if (attempt == 0 && !inTransaction) continue;
    }
    return out;
  }
}

std::optional<std::string> PGConn::prepare(const request::Context& ctx, std::string_view sql, int nParams,
                                           Outcome& failed) {
  // A hit moves the text to the front of the use list. splice relinks the node without
  // invalidating iterators, so the position stored in the map stays good.
  if (auto it = prepared_.find(sql); it != prepared_.end()) {
    recent_.splice(recent_.begin(), recent_, it->second.use);
    return it->second.name;
  }
  std::string text(sql);
  // The counter is not reset on eviction, so a new statement does not collide with an old name
  // still waiting for its DEALLOCATE.
  std::string name = fmt::format("dravik_{}", nextName_++);
  if (PQsendPrepare(conn_, name.c_str(), text.c_str(), nParams, nullptr) == 0) {
    // False for sent: the preparation may have gone out, but the statement itself did not run.
    failed = lost(false);
    return std::nullopt;
  }
  switch (flush(ctx)) {
    case Wait::Failed: failed = lost(false); return std::nullopt;
    case Wait::Interrupted:
      broken_ = true;
      failed = interrupted(ctx, false);
      return std::nullopt;
    case Wait::Ready: break;
  }
  Outcome out = collect(ctx);
  if (out.err) {
    // Only the statement's preparation failed: it never ran.
    out.sent = false;
    failed = std::move(out);
    return std::nullopt;
  }
  // Recorded after the server has accepted it, so a refused text is prepared again next time.
  remember(std::move(text), name);
  return name;
}

// recent_ lists the texts with the newest use first, and prepared_ maps a text to its server name
// and its place in that list. Both must change together.
void PGConn::remember(std::string text, std::string name) {
  recent_.push_front(text);
  prepared_.emplace(std::move(text), prepared{std::move(name), recent_.begin()});
  // The new entry goes in first, then the least recently used one at the back leaves. Its
  // server-side name is queued, not dropped at once, because a transaction may be open.
  if (prepared_.size() > kPreparedCacheSize) {
    auto last = prepared_.find(recent_.back());
    toDeallocate_.push_back(std::move(last->second.name));
    prepared_.erase(last);
    recent_.pop_back();
  }
}

void PGConn::unremember(std::string_view sql) {
  auto it = prepared_.find(sql);
  if (it == prepared_.end()) return;
  recent_.erase(it->second.use);
  prepared_.erase(it);
}

// Queues the server-side name and removes the text from both containers; the list entry goes
// first, since its position is stored in the map entry.
void PGConn::forget(std::string_view sql) {
  auto it = prepared_.find(sql);
  if (it == prepared_.end()) return;
  toDeallocate_.push_back(std::move(it->second.name));
  recent_.erase(it->second.use);
  prepared_.erase(it);
}

void PGConn::deallocatePending(const request::Context& ctx) {
  // Inside a transaction a failing DEALLOCATE would abort it: wait for a connection at rest.
  if (toDeallocate_.empty() || PQtransactionStatus(conn_) != PQTRANS_IDLE) return;
  std::string sql;
  // Names are joined into one text, "DEALLOCATE a;DEALLOCATE b;", so the clean-up takes a single
  // round trip.
  for (const auto& name : toDeallocate_) sql += fmt::format("DEALLOCATE {};", name);
  toDeallocate_.clear();
  if (PQsendQuery(conn_, sql.c_str()) == 0 || flush(ctx) != Wait::Ready) {
    broken_ = true;
    return;
  }
  // The outcome is not passed on, so a refused DEALLOCATE does not fail the caller's statement.
  // The results still have to be read before the next send.
  collect(ctx);
}

// Ready once libpq's output buffer is empty, Failed when the connection gives out, Interrupted
// when the context ends first. It leaves broken_ to the caller.
PGConn::Wait PGConn::flush(const request::Context& ctx) {
  while (true) {
    int pending = PQflush(conn_);
    if (pending == 0) return Wait::Ready;
    if (pending < 0) return Wait::Failed;
    // Wait to write; read meanwhile, so a server blocked on its own output cannot block us.
    while (true) {
      // Checked before each wait, so a wake-up or an expired poll leads here and ends the loop.
      if (ctx.Done()) return Wait::Interrupted;
      pollfd fds[2] = {{PQsocket(conn_), POLLIN | POLLOUT, 0}, {waker_->Fd(), POLLIN, 0}};
      int n = poll(fds, 2, pollTimeout(ctx));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Wait::Failed;
      }
      if (fds[1].revents != 0) waker_->Drain();
      if (n > 0 && fds[0].revents != 0) {
        // After reading, or when the socket is writable or reports an error, control returns to
        // PQflush, which sends more or reports the failure.
        if ((fds[0].revents & POLLIN) != 0 && PQconsumeInput(conn_) == 0) return Wait::Failed;
        break;
      }
    }
  }
}

// While PQisBusy holds, PQgetResult would block. Ready therefore promises that the next
// PQgetResult returns at once.
PGConn::Wait PGConn::awaitInput(const request::Context& ctx) {
  while (PQisBusy(conn_) != 0) {
    if (ctx.Done()) return Wait::Interrupted;
    pollfd fds[2] = {{PQsocket(conn_), POLLIN, 0}, {waker_->Fd(), POLLIN, 0}};
    int n = poll(fds, 2, pollTimeout(ctx));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Wait::Failed;
    }
    if (fds[1].revents != 0) waker_->Drain();
    if (n > 0 && fds[0].revents != 0 && PQconsumeInput(conn_) == 0) return Wait::Failed;
  }
  return Wait::Ready;
}

// Reads results until PQgetResult gives null, which libpq requires before the next statement. A
// text with several statements gives several results: last keeps the latest success and first the
// earliest failure, and a failure outweighs the successes.
Outcome PGConn::collect(const request::Context& ctx) {
  PGresultPtr first, last;
  bool failedResult = false;
  while (true) {
    switch (awaitInput(ctx)) {
      case Wait::Failed: return lost(true);
      // The statement is already running on the server, so it has to be cancelled there and its
      // results still read.
      case Wait::Interrupted: return cancelAndCollect(ctx);
      case Wait::Ready: break;
    }
    PGresult* raw = PQgetResult(conn_);
    if (raw == nullptr) break;
    PGresultPtr result(raw);
    switch (PQresultStatus(raw)) {
      case PGRES_COMMAND_OK:
      case PGRES_TUPLES_OK:
      case PGRES_EMPTY_QUERY:
        if (!failedResult) last = std::move(result);
        break;
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH:
        // The connection stays in copy mode with data outstanding, so it cannot be used again.
        broken_ = true;
        return {.err = errors::New(errors::ErrDatabase, "COPY statements are not supported"), .sent = true};
      default:
        if (!failedResult) first = std::move(result);
        failedResult = true;
        break;
    }
  }
  return settle(std::move(first), std::move(last));
}

// The connection's state is examined before the statement's error, since a dead connection matters
// more to the caller. The server's last message is then used as the text if there is one.
Outcome PGConn::settle(PGresultPtr first, PGresultPtr last) {
  if (PQstatus(conn_) == CONNECTION_BAD) {
    broken_ = true;
    std::string text = first ? serverError(first.get()).Msg : connectionMessage(conn_);
    return {.err = failure(Failure::Network, "database connection lost: " + text), .sent = true, .network = true};
  }
  if (first) {
    errors::Error err = serverError(first.get());
    std::string state = SQLState(err);
    // The server ending the session (administrator command, crash, shutdown) or a broken
    // protocol stream is the connection's failure, not the statement's.
    if (state.starts_with("08") || state == "57P01" || state == "57P02" || state == "57P03") {
      broken_ = true;
      return {.err = failure(Failure::Network, "database connection lost: " + err.Msg), .sent = true, .network = true};
    }
    return {.err = std::move(err), .sent = true};
  }
  return {.result = std::move(last), .sent = true};
}

Outcome PGConn::cancelAndCollect(const request::Context& ctx) {
  if (!sendCancel()) {
    broken_ = true;
    return interrupted(ctx, true);
  }
  // A fresh context, because the request's own has ended and awaitInput would return at once with
  // it.
  auto [grace, stop] = request::Context().WithTimeout(kCancelGrace);
  PGresultPtr first, last;
  bool failedResult = false;
  while (true) {
    // The grace time ran out or the socket failed, so results may still be outstanding and the
    // connection is given up.
    if (awaitInput(grace) != Wait::Ready) {
      stop();
      broken_ = true;
      return interrupted(ctx, true);
    }
    PGresult* raw = PQgetResult(conn_);
    // Having read to the end, the connection is at rest and can serve again.
    if (raw == nullptr) break;
    PGresultPtr result(raw);
    ExecStatusType status = PQresultStatus(raw);
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_EMPTY_QUERY) {
      if (!failedResult) last = std::move(result);
    } else if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH) {
      stop();
      broken_ = true;
      return interrupted(ctx, true);
    } else if (!failedResult) {
      first = std::move(result);
      failedResult = true;
    }
  }
  stop();
  if (PQstatus(conn_) == CONNECTION_BAD) broken_ = true;
  // A statement that finished before the cancel reached the server keeps its outcome: reporting
  // a done write as failed would be as wrong as the reverse.
  if (!failedResult && !broken_) return {.result = std::move(last), .sent = true};
  // The caller sees the context's error, not the server's cancellation message; broken_ stays
  // false if the connection survived.
  return interrupted(ctx, true);
}

// Marks the connection unfit as well as building the error; sent tells the caller whether a repeat
// could run the statement twice.
Outcome PGConn::lost(bool sent) {
  broken_ = true;
  return {.err = failure(Failure::Network, "database connection lost: " + connectionMessage(conn_)),
          .sent = sent,
          .network = true};
}

// Leaves broken_ alone, because after a cancel that was read to its end the connection is still
// usable; callers with unfinished traffic set it themselves.
Outcome PGConn::interrupted(const request::Context& ctx, bool sent) {
  return {.err = contextError(ctx), .sent = sent};
}

}  // namespace dravik::sqldb::detail
