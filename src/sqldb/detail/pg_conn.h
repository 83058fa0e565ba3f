// One libpq connection driven asynchronously: every wait is a poll on its socket bounded by the
// request context, and a context that ends while the server works sends a cancel request.
// Statements with arguments run as prepared statements, each text prepared once per connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <libpq-fe.h>

#include "errors/errors.h"
#include "request/context.h"
#include "sqldb/param.h"

namespace dravik::sqldb::detail {

struct PGresultDeleter {
  void operator()(PGresult* result) const { PQclear(result); }
};
using PGresultPtr = std::unique_ptr<PGresult, PGresultDeleter>;

// The libpq parameters of a connection: the URL's own, with the session settings every
// connection runs with (DateStyle ISO, TimeZone UTC, UTF8).
struct ConnSettings {
  std::vector<std::string> keywords;
  std::vector<std::string> values;
  std::chrono::seconds connectTimeout{0};  // 0: none given
};

// Reads a libpq URL or key=value text. The error never holds the text itself.
errors::Result<ConnSettings> ParseConnSettings(std::string_view conninfo);

// Wakes a poll from another thread: the request context's cancel callback signals it.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  int Fd() const { return fd_; }
  void Signal();
  void Drain();

 private:
  int fd_ = -1;
};

// Whether the failure means the prepared statement no longer fits its table (or is gone): it is
// prepared again.
bool StalePlan(const errors::Error& err);

// The text forms of the arguments and the pointers libpq takes; an argument holding a NUL is refused.
std::optional<errors::Error> ParamTexts(std::span<const Param> args, std::vector<std::optional<std::string>>& texts,
                                        std::vector<const char*>& values);

struct Outcome {
  PGresultPtr result{};                // the statement's result on success
  std::optional<errors::Error> err{};  // its failure
  bool sent = false;                 // the statement may have reached the server
  bool network = false;              // the connection failed; it is not used again
};

// A statement of a pipeline. Reads after the last write share one implicit transaction: a
// failure there only stops reads, which are then sent again.
struct Piped {
  std::string_view sql;
  std::span<const Param> args;
  bool readOnly = false;
};

class PGConn {
 public:
  ~PGConn();
  PGConn(const PGConn&) = delete;
  PGConn& operator=(const PGConn&) = delete;

  // Opens a connection; the wait ends at the context's deadline, its cancellation or the
  // settings' connect time-out, whichever comes first. A failure is a network error.
  static errors::Result<std::unique_ptr<PGConn>> Dial(const ConnSettings& settings, const request::Context& ctx);

  // Runs one statement. With arguments it runs as a prepared statement; without, through the
  // simple protocol (which also takes several statements separated by ";").
  Outcome Run(const request::Context& ctx, std::string_view sql, std::span<const Param> args);

  // Sends the statements together (libpq's pipeline mode) and reads their results, giving each
  // statement's outcome once to `arrived` as soon as it is known. Each statement runs as it would
  // through Run: with arguments as a prepared statement, outside a transaction on its own (apart
  // from reads beside reads), a stale plan prepared again. When the context ends the server is
  // asked to cancel; what then still arrives within the grace time keeps its outcome, the rest
  // fails with the context's error. The connection leaves pipeline mode, or is not used again.
  void RunPipeline(const request::Context& ctx, std::span<const Piped> statements,
                   const std::function<void(std::size_t, Outcome)>& arrived);

  // An idle connection whose server went away (or sent anything) is not to be used again. A
  // connection given back moments ago is taken as alive without asking the socket: under load
  // that saves a system call per statement.
  bool Alive();
  void MarkIdle() { idleSince_ = std::chrono::steady_clock::now(); }
  // Fit to go back to the pool: connected and outside any transaction.
  bool Reusable() const;
  PGTransactionStatusType TxStatus() const { return PQtransactionStatus(conn_); }
  void MarkBroken() { broken_ = true; }

  static constexpr std::size_t kPreparedCacheSize = 128;
  // How long a cancelled statement may take to give its result before its connection is dropped.
  static constexpr std::chrono::milliseconds kCancelGrace{500};

 private:
  enum class Wait { Ready, Interrupted, Failed };

  PGConn(PGconn* conn, std::shared_ptr<Waker> waker);

  struct pipedState;
  struct pipedRead;
  Outcome runSimple(const request::Context& ctx, std::string_view sql);
  // One send of the pending statements and the reading of their results; gives those to send again.
  std::vector<std::size_t> pipelineRound(const request::Context& ctx, std::span<const Piped> statements,
                                         std::vector<pipedState>& state, const std::vector<std::size_t>& pending,
                                         bool inTransaction, bool firstRound,
                                         const std::function<void(std::size_t, Outcome)>& arrived);
  // Reads the results of one statement of a pipeline, up to its end marker.
  Wait readPiped(const request::Context& ctx, pipedRead& into);
  // Reads the end marker of a group of statements; anything else puts the connection out of step.
  Wait readSync(const request::Context& ctx);
  // The statement's outcome from its first failed result (if any) and its last good one.
  Outcome settle(PGresultPtr failed, PGresultPtr last);
  // Keeps the name of a text prepared on the connection, pushing the least used name out.
  void remember(std::string text, std::string name);
  Outcome runPrepared(const request::Context& ctx, std::string_view sql, std::span<const Param> args);
  // The name of the statement prepared for the text, preparing it first when needed.
  std::optional<std::string> prepare(const request::Context& ctx, std::string_view sql, int nParams, Outcome& failed);
  void forget(std::string_view sql);
  // Forgets a name whose preparation never took effect on the server.
  void unremember(std::string_view sql);
  void deallocatePending(const request::Context& ctx);

  // Sends what libpq buffered and waits until a result can be read without blocking.
  Wait flush(const request::Context& ctx);
  Wait awaitInput(const request::Context& ctx);
  // Reads every result of the statement sent last; the first failure, else the last result.
  Outcome collect(const request::Context& ctx);
  // The context ended with the statement at the server: ask the server to cancel it, then read
  // what the statement gave within a short grace time, after which the connection is dropped.
  Outcome cancelAndCollect(const request::Context& ctx);
  // Asks the server, apart from this connection, to cancel what it runs for it.
  bool sendCancel();
  Outcome lost(bool sent);
  Outcome interrupted(const request::Context& ctx, bool sent);

  PGconn* conn_ = nullptr;
  std::shared_ptr<Waker> waker_;
  bool broken_ = false;

  struct prepared {
    std::string name;
    std::list<std::string>::iterator use;
  };
  struct textHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  std::unordered_map<std::string, prepared, textHash, std::equal_to<>> prepared_;
  std::chrono::steady_clock::time_point idleSince_{};
  std::list<std::string> recent_;  // texts, most recently used first
  std::vector<std::string> toDeallocate_;
  std::uint64_t nextName_ = 1;
};

}  // namespace dravik::sqldb::detail
