// The one way failures reach a caller, and the 404 answer of every router and dispatcher.
#include <system_error>

#include <nlohmann/json.hpp>

#include "config/keys_service.h"
#include "json/json.h"
#include "logger/log.h"
#include "request/accessors.h"
#include "server/redact.h"
#include "server/server.h"
#include "sqldb/sqldb.h"
#include "stats/telemetry.h"
#include "stats/tracer/context.h"
#include "stats/tracer/tracing.h"

namespace dravik::server {

namespace {

bool isContextCode(const errors::Error& e) {
  return e.Is(errors::ErrContextCanceled) || e.Is(errors::ErrContextTimeout) || e.Is(errors::ErrContextTerminated);
}

bool isCancellationCode(const std::error_code& code) {
  return code == std::errc::operation_canceled || code == std::errc::timed_out;
}

// Whether the record is, or wraps, a cancellation or a passed deadline.
bool isCancellation(const errors::Error& e) {
  for (const errors::Error* cur = &e; cur != nullptr; cur = cur->Unwrap()) {
    if (isContextCode(*cur)) return true;
    if (const auto* foreign = cur->UnwrapForeign(); foreign && isCancellationCode(foreign->code)) return true;
  }
  return false;
}

// The record a cancellation is answered with: the request context's own when it has ended, else
// the record as it came.
errors::Error cancellationRecord(const errors::Error& e, const request::Context& ctx) {
  if (auto ended = errors::Context(ctx)) return *ended;
  return e;
}

// The database server's refusals of a value the caller sent: data exceptions, violated
// constraints and values over the server's limits.
bool refusedValue(const std::string& state) {
  return state.starts_with("22") || state.starts_with("23") || state.starts_with("54");
}

// The record as the caller sees it. The database server's own text of a refused value may quote
// the value or name the schema; the answer keeps the record's place and SQLSTATE, the log line
// keeps the text.
errors::Error answerRecord(const errors::Error& e) {
  errors::Error out = e;
  errors::Error bare = e;
  bare.Err = nullptr;
  bare.Errors.clear();
  if (std::string state = sqldb::SQLState(bare); refusedValue(state))
    out.Msg = fmt::format("the database refused the value (SQLSTATE {})", state);
  if (e.Err) out.Err = std::make_shared<const errors::Error>(answerRecord(*e.Err));
  for (auto& inner : out.Errors)
    if (inner) inner = std::make_shared<const errors::Error>(answerRecord(*inner));
  return out;
}

struct Answer {
  int status = 500;
  std::string body;       // without the final line feed
  std::string logMessage;
  std::optional<errors::Error> record;
  std::optional<logger::PlainError> plain;
  bool maintenance = false;
};

Answer classify(const ErrorValue& err, const request::Context& ctx) {
  Answer a;
  if (const auto* e = std::get_if<errors::Error>(&err)) {
    if (e->Is(errors::ErrMaintenance)) {
      a.maintenance = true;
      a.status = static_cast<int>(e->Status);
      json::Value body = json::Value::object();
      body["status"] = config::ServiceMaintenanceStatus();
      a.body = json::Write(body);
      return a;
    }
    if (isCancellation(*e)) {
      a.status = 500;
      a.record = cancellationRecord(*e, ctx);
      a.logMessage = "context timeout exceeded";
    } else {
      a.status = (e->Status >= 200 && e->Status <= 599) ? static_cast<int>(e->Status) : 500;
      a.record = *e;
      a.logMessage = e->Msg;
    }
    a.body = answerRecord(*a.record).Text();
    return a;
  }
  if (const auto* p = std::get_if<PromQLError>(&err)) {
    a.status = p->ErrorType == "database" ? 500 : 400;
    a.body = p->JSON();
    a.logMessage = p->Err;
    a.plain = logger::PlainError{a.body};
    return a;
  }
  const auto& foreign = std::get<errors::Foreign>(err);
  if (isCancellationCode(foreign.code)) {
    auto inner = errors::WrapForeign(foreign, errors::ErrContext, foreign.text);
    a.status = 500;
    a.record = cancellationRecord(inner, ctx);
    a.logMessage = "context timeout exceeded";
  } else {
    a.status = 500;
    a.record = errors::WrapForeign(foreign, errors::ErrServer, foreign.text);
    a.logMessage = a.record->Text();
  }
  a.body = a.record->Text();
  return a;
}

}  // namespace

void Server::RespondError(const ErrorValue& err, ResponseWriter& w, Request& r) {
  const request::Context& ctx = r.Ctx;
  Answer a = classify(err, ctx);
  r.Header.Set(HeaderStatusCode, std::to_string(a.status));
  auto log = Log();

  if (!a.maintenance) {
    logger::Data data{{"app", r.Header.Get(HeaderAppName)}, {"kind", r.Method}, {"uri", RedactURI(r.RequestURI)}};
    // The access log stage keeps the body in its logged form (LogBody).
    if (auto body = request::ContextRequestBody(ctx)) data["request_body"] = *body;
    std::string remote;
    if (auto fromContext = request::ContextRemote(ctx); fromContext && !fromContext->empty())
      remote = *fromContext;
    else if (auto forwarded = r.Header.Get(HeaderForwardedFor); !forwarded.empty())
      remote = forwarded;
    else
      remote = r.RemoteAddr;
    if (!remote.empty()) data["remote"] = remote;

    unsigned level = a.status < 500 ? logger::LvlWarn : logger::LvlError;
    logger::ErrorArg entryError;
    if (a.record)
      entryError = logger::ErrorArg(*a.record);
    else if (a.plain)
      entryError = logger::ErrorArg(*a.plain);
    log->Write(ctx, level, entryError, &data, a.logMessage);

    auto tel = Tel();
    if (tel && tel->Tracer) {
      if (auto span = tracer::SpanFromContext(ctx)) {
        span->SetTag("http.status_code", static_cast<std::uint16_t>(a.status));
        span->SetTag("error", true);
      }
    }
  }

  w.WriteHeader(a.status);
  if (auto st = w.Write(a.body + "\n"); !st)
    log->Write(ctx, logger::LvlError, st.error(), nullptr, "unable to encode error into JSON");
}

void Server::NotFoundHandler(ResponseWriter& w, Request& r) {
  Handler answer = [this](ResponseWriter& w2, Request& r2) {
    RespondError(errors::New(errors::ErrNotFound, "resource not found"), w2, r2);
  };
  LogHandler(HeaderHandler(std::move(answer)))(w, r);
}

void Server::notImplemented(std::string label, bool auth, bool timeLimit, ResponseWriter& w, Request& r) {
  std::string message = fmt::format("{} is not implemented", label);
  std::string method = r.Method;
  makeHandler(std::move(label), std::move(method), auth, timeLimit,
              [this, message](ResponseWriter& w2, Request& r2) {
                RespondError(errors::New(errors::ErrNotImplemented, message), w2, r2);
              })(w, r);
}

}  // namespace dravik::server
