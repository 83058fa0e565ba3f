#include "logger/log.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "request/accessors.h"
#include "request/context_keys.h"
#include "toolkit/thread_role.h"
#include "toolkit/uuid.h"

namespace dravik::logger {
namespace {

constexpr std::string_view kExchange = "logging";
constexpr std::string_view kRoutePrefix = "logs.dravik.";

// A writer woken by an entry gathers for kGatherTime, or until kGatherBacklog entries wait, and
// then takes everything queued; entries queued meanwhile wake no other writer unless kWakeBacklog
// of them wait. Woken for every line, the writers cost the request threads a futex call and the
// machine a thread switch per line: at the "info" level, per request for its access line. The
// gather time is the most a line waits for it before it is written; Close still writes out
// everything.
constexpr std::chrono::milliseconds kGatherTime{5};
constexpr std::size_t kGatherBacklog = 1024;
constexpr std::size_t kWakeBacklog = 4096;

std::string trimBlanks(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(blanks);
  return std::string(text.substr(first, last - first + 1));
}

std::string newRouteID() { return toolkit::NewUUID(); }

bool hasText(const std::string* value) { return value != nullptr && !value->empty(); }

// The request's identity and tracing values, each only when the context holds a usable one. The
// accessors are consulted only when a value or a JWT is there to read, so a plain context costs
// no error records.
void addContextFields(const request::Context& ctx, Data& data) {
  if (const std::int32_t* cluster = ctx.Value(request::CtxKeyTolvarClusterID); cluster && *cluster > 0) {
    data["tolvar_cluster_id"] = *cluster;
  }
  if (const std::string* trace = ctx.Value(request::CtxKeyTraceID); hasText(trace)) data["trace_id"] = *trace;
  const bool jwt = hasText(ctx.Value(request::CtxKeyJWT));
  if (jwt || ctx.Value(request::CtxKeyAccountID) != nullptr) {
    if (auto id = request::ContextAccountID(ctx); id && *id > 0) data["account_id"] = *id;
  }
  if (jwt || ctx.Value(request::CtxKeyUserID) != nullptr) {
    if (auto id = request::ContextUserID(ctx); id && *id > 0) data["user_id"] = *id;
  }
  if (jwt) {
    if (auto id = request::ContextAuthTokenID(ctx); id && *id > 0) data["auth_token_id"] = *id;
  }
}

}  // namespace

unsigned ParseLevel(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "none") return LvlNone;
  if (lower == "fatal") return LvlFatal;
  if (lower == "error") return LvlError;
  if (lower == "warn") return LvlWarn;
  if (lower == "info") return LvlInfo;
  if (lower == "debug") return LvlDebug;
  return LvlInfo;
}

std::string TypedPath(std::string_view path, unsigned type) {
  const auto dot = path.rfind('.');
  if (dot == std::string_view::npos) return std::string(path);
  std::string_view word = type == LogError ? "error" : type == LogAccess ? "access" : "";
  return fmt::format("{}_{}{}", path.substr(0, dot), word, path.substr(dot));
}

Log::Log(const Options& options)
    : svc_(trimBlanks(options.Name)),
      lvl_(ParseLevel(options.Level)),
      file_(options.File),
      sizeMiB_(options.SizeMiB),
      clock_(options.Clock) {
  if (svc_.empty()) svc_ = "dravik";
  if (file_.empty() || file_ == "stderr") {
    out_ = Stderr();
  } else {
    out_ = NewLogFile(TypedPath(file_, LogError), sizeMiB_, clock_);
  }
  // A queue without room would block every write for good.
  ch_ = std::make_shared<EntryQueue>(std::max<std::uint64_t>(options.Channel, 1), kWakeBacklog);
  for (std::uint64_t i = 0; i < options.Workers; ++i) {
    auto [ctx, cancel] = request::Context().WithCancel();
    try {
      workers_.emplace_back([this, ctx = std::move(ctx)] { Worker(ctx); });
    } catch (const std::system_error&) {
      // The system gives no more threads: the tasks made so far serve the queue.
      break;
    }
    cancels_.push_back(std::move(cancel));
  }
}

Log::Log(NullTag) : out_(Discard()), svc_("dravik"), lvl_(LvlNone) {}

Log::~Log() { (void)Close(); }

std::shared_ptr<Log> New(const Options& options) { return std::make_shared<Log>(options); }

const std::shared_ptr<Log>& NullLog() {
  static const std::shared_ptr<Log> null = std::make_shared<Log>(Log::NullTag{});
  return null;
}

bool Log::Enabled(unsigned level) const {
  std::shared_lock lock(mu_);
  return level <= lvl_;
}

void Log::Emit(const request::Context& ctx, unsigned level, ErrorArg err, const Data* data, std::string message,
               bool publish) {
  unsigned lvl = 0;
  unsigned typ = 0;
  std::string service;
  std::shared_ptr<EntryQueue> ch;
  {
    std::shared_lock lock(mu_);
    lvl = lvl_;
    typ = typ_;
    service = svc_;
    ch = ch_;
  }
  if (level > lvl) return;
  if (const std::string* label = ctx.Value(request::CtxKeyService); hasText(label)) service = *label;
  Data fields;
  if (data != nullptr) fields = *data;
  addContextFields(ctx, fields);
  // The fields move into the entry: a copy would double what a large record logged with its line
  // takes (a contact group's save logs the whole group).
  auto entry = std::make_unique<Entry>(NewEntry(level, typ, std::move(service), std::move(message), err, nullptr, publish));
  entry->Data = std::move(fields);
  // A closed queue refuses the entry: writes after Close are dropped.
  if (ch) (void)ch->Push(std::move(entry));
}

void Log::Worker(request::Context ctx) {
  toolkit::SetThreadRole("log-writer", toolkit::ThreadRole::Batch);
  std::shared_ptr<EntryQueue> ch;
  {
    std::shared_lock lock(mu_);
    ch = ch_;
  }
  if (!ch) return;
  while (!ctx.Done()) {
    std::optional<std::unique_ptr<Entry>> entry = ch->Pop();
    if (!entry) return;  // closed and drained
    ch->GatherFor(kGatherBacklog, kGatherTime);
    auto rest = ch->TakeAll();
    writeEntry(ctx, **entry);
    for (const auto& next : rest) writeEntry(ctx, *next);
  }
}

void Log::writeEntry(const request::Context& ctx, const Entry& entry) {
  std::shared_ptr<WriteCloser> out;
  std::shared_ptr<BRISQPublisher> brisq;
  {
    std::shared_lock lock(mu_);
    out = out_;
    brisq = brisq_;
  }
  if (out) {
    const std::string line = entry.String() + "\n";
    if (auto written = out->Write(line); !written) {
      out = Stderr();
      SetOut(out);
      constexpr const char* message = "unable to write to log, reverting to stderr";
      Entry report = NewEntry(LvlError, entry.Type, entry.Service, message,
                              errors::Wrap(written.error(), errors::ErrLog, message), nullptr, false);
      (void)out->Write(report.String() + "\n");
      (void)out->Write(line);
    }
  }
  if (!entry.Publish || !brisq) return;

  std::string routeID;
  if (auto it = entry.Data.find("trace_id"); it != entry.Data.end() && it->second.is_string()) {
    routeID = it->second.get<std::string>();
  } else {
    routeID = newRouteID();
  }
  auto payload = entry.JSON();
  if (!payload) {
    if (out) reportFailure(*out, entry, "unable to encode log entry", payload.error());
    return;
  }
  std::string route = std::string(kRoutePrefix) + routeID;
  if (auto published = brisq->Pub(ctx, kExchange, route, *payload); !published && out) {
    reportFailure(*out, entry, "unable to publish log entry to brisq", published.error());
  }
}

void Log::reportFailure(WriteCloser& out, const Entry& failed, const char* message, const errors::Error& cause) {
  Data data;
  try {
    data["entry"] = failed.ToJSON();
  } catch (const std::exception&) {
    // The entry itself cannot be encoded; the report goes out without it.
  }
  Entry report = NewEntry(LvlError, failed.Type, failed.Service, message, errors::Wrap(cause, errors::ErrLog, message),
                          data.empty() ? nullptr : &data, false);
  (void)out.Write(report.String() + "\n");
}

std::size_t Log::Backlog() const {
  std::shared_lock lock(mu_);
  return ch_ ? ch_->Size() : 0;
}

unsigned Log::Type() const {
  std::shared_lock lock(mu_);
  return typ_;
}

unsigned Log::Level() const {
  std::shared_lock lock(mu_);
  return lvl_;
}

std::string Log::Service() const {
  std::shared_lock lock(mu_);
  return svc_;
}

std::shared_ptr<WriteCloser> Log::Out() const {
  std::shared_lock lock(mu_);
  return out_;
}

std::shared_ptr<EntryQueue> Log::Ch() const {
  std::shared_lock lock(mu_);
  return ch_;
}

std::shared_ptr<BRISQPublisher> Log::BRISQ() const {
  std::shared_lock lock(mu_);
  return brisq_;
}

void Log::SetLevel(unsigned level) {
  if (level > LvlDebug) return;
  std::unique_lock lock(mu_);
  lvl_ = level;
}

void Log::SetService(std::string service) {
  std::unique_lock lock(mu_);
  svc_ = std::move(service);
}

void Log::SetOut(std::shared_ptr<WriteCloser> out) {
  std::unique_lock lock(mu_);
  out_ = std::move(out);
}

void Log::SetBRISQ(std::shared_ptr<BRISQPublisher> publisher) {
  std::unique_lock lock(mu_);
  brisq_ = std::move(publisher);
}

void Log::SetType(unsigned type) {
  std::unique_lock lock(mu_);
  typ_ = type;
  // The previous file is not closed here: a writer task may still hold it for a line, and it
  // closes once the last holder lets go of it.
  if (!file_.empty() && file_ != "stderr") out_ = NewLogFile(TypedPath(file_, type), sizeMiB_, clock_);
}

errors::Status Log::Close() {
  std::shared_ptr<EntryQueue> ch;
  std::vector<std::jthread> workers;
  std::vector<request::CancelFunc> cancels;
  {
    std::unique_lock lock(mu_);
    ch = ch_;
    workers = std::move(workers_);
    cancels = std::move(cancels_);
  }
  // Without the lock: the writer tasks take it for every entry they write out.
  if (ch) ch->Close();
  workers.clear();  // joins them once the queue is drained
  for (auto& cancel : cancels) cancel();
  // Entries that no writer task took (a logger made without any) are written here.
  if (ch) {
    while (auto entry = ch->TryPop()) writeEntry(request::Context(), **entry);
  }
  std::unique_lock lock(mu_);
  if (!out_ || IsStderr(out_.get())) return {};
  auto closed = out_->Close();
  out_ = Stderr();
  return closed;
}

}  // namespace dravik::logger
