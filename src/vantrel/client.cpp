/*
 * Sends requests to one peer over a transport taken from the pool, and records each as a span, a
 * duration and debug log lines. Do is the centre: it copies the shared settings under the lock,
 * opens the span, checks method and URL, sends, and turns the answer into either its bytes or an
 * error carrying the peer's status. The setters may run concurrently with requests because mu_
 * guards the settings and is not held while a request is in flight.
 */
#include "vantrel/client.h"

#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logger/log.h"
#include "stats/stats.h"
#include "stats/telemetry.h"
#include "stats/tracer/context.h"
#include "stats/tracer/tracer.h"
#include "toolkit/host_port.h"
#include "vantrel/detail/pool.h"
#include "vantrel/mask.h"

namespace dravik::vantrel {

namespace {

std::shared_ptr<logger::Logger> orNull(std::shared_ptr<logger::Logger> log) {
  if (log) return log;
  return logger::NullLog();
}

// A method is an HTTP token; a URL carries no blanks or control characters.
bool validMethod(std::string_view method) {
  if (method.empty()) return false;
  for (char c : method) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}
bool validURL(std::string_view url) {
  if (!url.starts_with("https://") && !url.starts_with("http://")) return false;
  // Read as unsigned char so that bytes from 0x80 up are not negative where char is signed; they
  // would otherwise fall under the 0x20 limit and be refused.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return false;
  return true;
}

using Finish = std::function<void(std::int64_t)>;

// Gives the context to send with and a function to call once with the final status. Without
// telemetry the context comes back unchanged and the function does nothing; with telemetry but no
// tracer only the duration is recorded.
std::pair<request::Context, Finish> startSpan(const request::Context& ctx, const std::shared_ptr<stats::Telemetry>& tel,
                                              std::string_view op, std::string_view addr, std::string_view method,
                                              std::string_view path) {
  if (!tel) return {ctx, [](std::int64_t) {}};
  auto start = std::chrono::steady_clock::now();
  std::shared_ptr<tracer::Span> span;
  request::Context out = ctx;
  if (tel->Tracer) {
    auto parent = tracer::SpanFromContext(ctx);
    span = parent ? tel->Tracer->StartSpan(std::string(op), {tracer::ChildOf(parent)})
                  : tel->Tracer->StartSpan(std::string(op));
    std::string_view host = addr;
    if (host.starts_with("https://")) host.remove_prefix(8);
    if (auto split = toolkit::SplitHostPort(host)) {
      span->SetTag("peer.hostname", split->Host);
    } else {
      span->SetTag("peer.hostname", std::string(addr));
    }
    span->SetTag("span.kind", std::string("client"));
    span->SetTag("peer.service", std::string("vantrel"));
    span->SetTag("http.method", std::string(method));
    span->SetTag("http.url", std::string(path));
    out = tracer::ContextWithSpan(ctx, span);
  }
  // The closure outlives this call, so it owns copies: op arrives as a view, and the shared
  // pointers keep telemetry and span alive until the request ends.
  return {out, [tel, span, start, ctx, op = std::string(op)](std::int64_t status) {
            if (span) {
              span->SetTag("http.status_code", static_cast<std::int64_t>(status));
              if (status != 200) span->SetTag("error", true);
              span->Finish();
            }
            if (tel->Stats) {
              tel->Stats->RecordDuration(tel->Metric(ctx, "latency", "vantrel", op, ""),
                                         std::chrono::steady_clock::now() - start);
            }
          }};
}

// The text of a root "error" element, when the answer is one and it is not empty.
std::string peerMessage(const std::string& body) {
  // Only the root's own text counts: "<error>no such check</error>" gives "no such check", while a
  // body that does not parse or has another root is passed on as received.
  auto doc = ReadXMLNode(body);
  if (doc && doc->XMLName.Local == "error" && !doc->Content.empty()) return doc->Content;
  return body;
}

}  // namespace

std::string PoolKey(std::string_view addr, const ClusterCNs* cns) {
  // A null map and an empty one give the same key, the bare address. For address A and the map {x:
  // h1, y: h2} the key is "Axh1yh2".
  std::string key(addr);
  if (cns)
    for (const auto& [cn, address] : *cns) key += cn + address;  // std::map: ascending byte order
  return key;
}

std::shared_ptr<Client> NewClient(std::string addr, std::shared_ptr<const ClusterCNs> cns,
                                  std::shared_ptr<logger::Logger> log, std::shared_ptr<stats::Telemetry> tel) {
  log = orNull(std::move(log));
  // Has to come before the moves below, since the pool still reads addr, cns and log here.
  auto cli = detail::PoolGet(addr, cns, log);
  return std::make_shared<Client>(std::move(cli), std::move(addr), std::move(cns), std::move(log), std::move(tel));
}

Client::Client(std::shared_ptr<HTTPClient> cli, std::string addr, std::shared_ptr<const ClusterCNs> cns,
               std::shared_ptr<logger::Logger> log, std::shared_ptr<stats::Telemetry> tel)
    : cli_(std::move(cli)), log_(orNull(std::move(log))), tel_(std::move(tel)), addr_(std::move(addr)),
      cns_(std::move(cns)) {}

std::string Client::Address() const {
  std::shared_lock lock(mu_);
  return addr_;
}
void Client::SetAddress(std::string addr) {
  std::unique_lock lock(mu_);
  addr_ = std::move(addr);
}
bool Client::Debug() const {
  std::shared_lock lock(mu_);
  return debug_;
}
void Client::SetDebug(bool debug) {
  std::unique_lock lock(mu_);
  debug_ = debug;
}
void Client::SetLog(std::shared_ptr<logger::Logger> log) {
  std::unique_lock lock(mu_);
  log_ = orNull(std::move(log));
}

// Takes all three under one lock, so a request works with a consistent set even if SetAddress runs
// meanwhile, and the copied pointers keep transport and telemetry alive for its duration.
Client::Snapshot Client::snapshot() const {
  std::shared_lock lock(mu_);
  return {cli_, addr_, tel_};
}

void Client::logf(const request::Context& ctx, std::string_view op, const errors::Error* err,
                  std::string message) const {
  std::shared_ptr<logger::Logger> log;
  std::string addr;
  {
    // The lock covers just the copies; writing the log line happens after its release, so a slow
    // logger does not hold up the setters.
    std::shared_lock lock(mu_);
    log = log_;
    addr = addr_;
  }
  if (!log || !log->Enabled(logger::LvlDebug)) return;
  logger::Data data{{"operation", std::string(op)}, {"address", addr}};
  logger::ErrorArg arg = err ? logger::ErrorArg(*err) : logger::ErrorArg();
  log->Write(ctx, logger::LvlDebug, arg, &data, "vantrel: ", message);
}

errors::Result<std::string> Client::Do(const request::Context& ctx, std::string_view op, std::string_view method,
                                       std::string_view path, std::string_view body) {
  auto snap = snapshot();
  if (!snap.cli) return std::unexpected(errors::New(errors::ErrVantrel, "vantrel client not configured"));
  auto [sendCtx, finish] = startSpan(ctx, snap.tel, op, snap.addr, method, path);
  // Stands until a whole answer has arrived, so a transport failure or a broken body is recorded
  // as 500.
  std::int64_t status = 500;
  // Reports on each return path below. It refers to status instead of copying it, so later
  // assignments are seen, and it must be declared after finish and status because locals are
  // destroyed in reverse order.
  struct Finisher {
    Finish& finish;
    std::int64_t& status;
    ~Finisher() { finish(status); }
  } finisher{finish, status};

  // The slash is added here, so a path starting with one would get two.
  std::string url = snap.addr + "/" + std::string(path);
  if (!validMethod(method) || !validURL(url)) {
    status = 400;
    std::string why = !validMethod(method) ? "net/http: invalid method " + json::Quote(method, false)
                                           : "parse " + json::Quote(url, false) + ": invalid URL";
    return std::unexpected(errors::WrapForeign({why, {}}, errors::ErrInvalidValue, "invalid request"));
  }
  logf(ctx, op, nullptr, fmt::format("sending request: {} {}", method, url));
  // Dry run: the payload is logged after passing through MaskXMLSecrets, and the result is an
  // empty success without the transport being called.
  if (Debug()) {
    logf(ctx, op, nullptr, fmt::format("request payload: {}", MaskXMLSecrets(body)));
    return std::string();
  }

  // The request points at the local sendCtx, which carries the span, so the pointer is valid only
  // during this call.
  HTTPRequest req{std::string(method), url, std::string(body), &sendCtx};
  auto response = snap.cli->Do(req);
  if (!response) return std::unexpected(errors::Wrap(response.error(), errors::ErrVantrel, "unable to perform request"));
  // Checked even though an answer arrived: an error reported for the context takes precedence over
  // the answer.
  if (auto err = errors::Context(ctx)) return std::unexpected(std::move(*err));
  if (!response->BodyError.empty()) {
    return std::unexpected(
        errors::WrapForeign({response->BodyError, {}}, errors::ErrVantrel, "unable to read response body"));
  }
  status = response->Status;
  logf(ctx, op, nullptr, fmt::format("response received: [{}] from {}", response->Status, url));
  // Redirect statuses count as success too; errors begin at 400. A 404 becomes an error with
  // Status 404 and CodeName "404 Not Found".
  if (response->Status < 400) return std::move(response->Body);

  errors::Error err = errors::New(errors::ErrVantrel, peerMessage(response->Body));
  err.CodeName = response->StatusLine;
  err.Status = response->Status;
  return std::unexpected(std::move(err));
}

}  // namespace dravik::vantrel
