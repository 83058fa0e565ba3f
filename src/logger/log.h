// The concrete logger: entries go through a bounded queue to writer tasks that write each as one
// line to the output and, when a publisher is set, publish it as JSON to the exchange "logging".
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "errors/errors.h"
#include "logger/entry.h"
#include "logger/log_file.h"
#include "logger/logger.h"
#include "logger/write_closer.h"
#include "request/context.h"
#include "toolkit/bounded_queue.h"

namespace dravik::logger {

using EntryQueue = toolkit::BoundedQueue<std::unique_ptr<Entry>>;

// The settings a logger is made from (ConfigOptions reads them from the configuration).
struct Options {
  std::string Level = "info";         // a level name; unknown names mean info
  std::string Name = "dravik";        // the service name; blank means "dravik"
  std::string File;                   // empty or "stderr": standard error; else a log file path
  std::int64_t SizeMiB = 500;         // size limit of the log file and of its backups
  std::uint64_t Workers = 8;          // writer tasks
  std::uint64_t Channel = 1048576;    // capacity of the entry queue
  LogFile::Clock Clock;               // the log files' wall clock; empty means the system clock
};

class Log final : public Logger {
 public:
  // Use New; the logger's writer tasks refer to it, so it never moves.
  explicit Log(const Options& options);
  ~Log() override;
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  bool Enabled(unsigned level) const override;
  void Emit(const request::Context& ctx, unsigned level, ErrorArg err, const Data* data, std::string message,
            bool publish) override;

  // Entries waiting in the queue.
  std::size_t Backlog() const;
  unsigned Type() const;
  unsigned Level() const;
  std::string Service() const;
  std::shared_ptr<WriteCloser> Out() const;
  std::shared_ptr<EntryQueue> Ch() const;
  std::shared_ptr<BRISQPublisher> BRISQ() const;

  // A level above debug is ignored.
  void SetLevel(unsigned level);
  void SetService(std::string service);
  void SetOut(std::shared_ptr<WriteCloser> out);
  // A null publisher stops publishing.
  void SetBRISQ(std::shared_ptr<BRISQPublisher> publisher);
  // Sets the type and, for a log file, moves the output to the file of that type.
  void SetType(unsigned type);

  // Stops intake, lets the writer tasks write out what is queued, joins them and then closes the
  // output (unless it is standard error, which becomes the output). Gives the output's close
  // error. Writes after Close are dropped.
  errors::Status Close();

  // The null logger's construction: level 0, no queue, the discard writer.
  struct NullTag {};
  explicit Log(NullTag);

 private:
  void Worker(request::Context ctx);
  void writeEntry(const request::Context& ctx, const Entry& entry);
  void reportFailure(WriteCloser& out, const Entry& failed, const char* message, const errors::Error& cause);

  mutable std::shared_mutex mu_;
  std::shared_ptr<WriteCloser> out_;
  std::shared_ptr<BRISQPublisher> brisq_;
  std::shared_ptr<EntryQueue> ch_;
  std::string svc_;
  std::vector<request::CancelFunc> cancels_;
  std::vector<std::jthread> workers_;
  unsigned typ_ = LogError;
  unsigned lvl_ = LvlNone;
  // What SetType re-targets the log file with.
  std::string file_;
  std::int64_t sizeMiB_ = 0;
  LogFile::Clock clock_;
};

// Makes a logger of type 0 without a publisher and starts its writer tasks.
std::shared_ptr<Log> New(const Options& options);
// Makes a logger from the configuration's logging settings.
std::shared_ptr<Log> New();
// The logging settings as the configuration holds them now.
Options ConfigOptions();

// Level 0, no queue, no writer tasks, no publisher: everything written to it vanishes.
const std::shared_ptr<Log>& NullLog();

// "none" 0, "fatal" 1, "error" 2, "warn" 3, "info" 4, "debug" 5, in any case; anything else 4.
unsigned ParseLevel(std::string_view name);
// The log file of a type: "_error" (0), "_access" (1) or "_" inserted before the last "." of the
// path; a path without "." is used unchanged.
std::string TypedPath(std::string_view path, unsigned type);

}  // namespace dravik::logger
