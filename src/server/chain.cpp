// The middleware chain every routed request passes: context, headers, authentication, trace span,
// request statistics and access log, outermost first.
#include <chrono>
#include <charconv>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "config/keys_auth.h"
#include "config/keys_service.h"
#include "logger/log.h"
#include "request/accessors.h"
#include "request/context_keys.h"
#include "request/jwt.h"
#include "server/redact.h"
#include "server/resource_path.h"
#include "server/server.h"
#include "stats/telemetry.h"
#include "stats/tracer/context.h"
#include "stats/tracer/host_name.h"
#include "stats/tracer/tracing.h"
#include "toolkit/duration.h"
#include "toolkit/uuid.h"

namespace dravik::server {

namespace {

// Changes ASCII letters only, whatever the locale; other bytes stay as they are.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Runs the function when the scope ends, on every way out.
template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }
  // A copy would run the function a second time.
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

// The caller's address: the first X-Forwarded-For value, taken whole, else the peer.
std::string remoteAddress(const Request& r) {
  std::string forwarded = r.Header.Get(HeaderForwardedFor);
  return forwarded.empty() ? r.RemoteAddr : forwarded;
}

// A configured timeout of zero means 30 seconds here, not a request without a limit.
std::chrono::nanoseconds requestTimeout() {
  auto timeout = config::ServerTimeout();
  return timeout.count() == 0 ? std::chrono::nanoseconds(std::chrono::seconds(30)) : timeout;
}

// The leading dot makes the suffix test match whole labels: for the domain corp.test,
// app.corp.test passes and mycorp.test does not. The suffix test ignores the scheme, while the
// bare domain is accepted alone or after http or https. An origin that ends in a port matches none
// of these.
bool originAccepted(std::string_view origin, std::string_view domain) {
  std::string dotted = "." + std::string(domain);
  return origin.ends_with(dotted) || origin == domain || origin == "https://" + std::string(domain) ||
         origin == "http://" + std::string(domain);
}

}  // namespace

// Wraps from the inside out, so the stage added last runs first. The trace and statistics stages
// are added only if telemetry has them when the route is built; both look it up again for each
// request and step aside if it is gone.
Handler Server::makeHandler(std::string label, std::string method, bool auth, bool timeLimit, Handler handler) {
  auto tel = Tel();
  Handler next = LogHandler(std::move(handler));
  if (tel && tel->Stats) next = StatsHandler(label, method, std::move(next));
  if (tel && tel->Tracer) next = TraceHandler(label, method, std::move(next));
  // Past the caller's credentials, the rest of the chain needs the body.
  next = [next = std::move(next)](ResponseWriter& w, Request& r) {
    // Returning here skips the trace, statistics and log stages for this pass, so a request whose
    // body is still pending is neither counted nor logged by them. Placed inside AuthHandler, it
    // is reached only after that stage has let the request through.
    if (r.BodyPending()) return r.AdmitBody();
    next(w, r);
  };
  if (auth) next = AuthHandler(std::move(next));
  next = HeaderHandler(std::move(next));
  return ContextHandler(std::move(label), timeLimit, std::move(next));
}

Handler Server::ContextHandler(std::string label, bool timeLimit, Handler next) {
  return [this, label = std::move(label), timeLimit, next = std::move(next)](ResponseWriter& w, Request& r) {
    // Without a time limit the context can still be cancelled, which the scope guard does on every
    // way out. Work that outlives the handler therefore cannot rely on this context.
    auto [ctx, cancel] = timeLimit ? r.Ctx.WithTimeout(requestTimeout()) : r.Ctx.WithCancel();
    ScopeExit release([&cancel] { cancel(); });

    // The accessors read the request JWT many times per request: its signature is checked once.
    ctx = request::WithTokenChecks(ctx);
    ctx = ctx.WithValue<std::string>(request::CtxKeyService, label.empty() ? std::string("api") : label);
    if (auto jwt = r.Header.Get(HeaderJWT); !jwt.empty()) ctx = ctx.WithValue(request::CtxKeyJWT, jwt);
    // The query parameter wins over the header; with neither, the key stays unset instead of
    // holding an empty ID.
    std::string account = r.QueryValue("account_id");
    if (account.empty()) account = r.Header.Get(HeaderAccountID);
    if (!account.empty()) ctx = ctx.WithValue<request::IDValue>(request::CtxKeyAccountID, account);
    if (auto event = r.Header.Get(HeaderTraceEvent); !event.empty())
      ctx = ctx.WithValue(request::CtxKeyTraceEvent, event);
    ctx = ctx.WithValue(request::CtxKeyRemote, remoteAddress(r));
    // An ID already in the context is kept, then the B3 header counts, then a new UUID.
    // HeaderHandler sets the value again, so this one serves answers given before that stage, such
    // as a refused proxy operation.
    const std::string* traceID = ctx.Value(request::CtxKeyTraceID);
    if (traceID == nullptr || traceID->empty()) {
      std::string id = r.Header.Get(HeaderB3TraceID);
      ctx = ctx.WithValue(request::CtxKeyTraceID, id.empty() ? toolkit::NewUUID() : id);
    }
    // Stored before the checks below, so that their refusals are answered with the account, remote
    // address and trace ID in the context.
    r.Ctx = ctx;

    // The operation is worked out this early because TraceHandler and StatsHandler read it from
    // the context for their tags. A path that yields none is answered directly, without the header
    // stage.
    if (label == "proxy") {
      auto operation = getOperation(r.Path);
      if (!operation) return RespondError(operation.error(), w, r);
      r.Ctx = r.Ctx.WithValue(request::CtxKeyOperation, *operation);
    } else {
      // The path and the query parameters end in some route's statements and cache keys: a NUL
      // byte or invalid UTF-8 in them is the caller's mistake, refused before any route reads
      // them. The proxy hands both to the time-series nodes as they came. The refusal is an
      // answer of the route like any other, so it passes the header stage first.
      std::optional<errors::Error> refusal;
      if (auto st = checkRequestText("path", r.Path); !st)
        refusal = st.error();
      else if (auto query = requestQuery(r); !query)
        refusal = query.error();
      // The handler built here is called at once and not stored, so its reference to the local
      // refusal stays valid.
      if (refusal)
        return HeaderHandler([this, &refusal](ResponseWriter& w2, Request& r2) { RespondError(*refusal, w2, r2); })(w, r);
    }

    // The listener already refuses to buffer more than the limit; a request made in the process
    // meets the same limit here.
    if (auto body = r.Body(); body && static_cast<std::int64_t>(body->size()) > config::ServerMaxRequestSize() &&
                              config::ServerMaxRequestSize() > 0)
      r.SetBodyTooLarge();
    // The mark does not end the request: next still runs, and the answer comes from further in. A
    // configured limit of zero or less turns off the size check above, but a mark set earlier
    // still counts.
    if (r.BodyTooLarge()) w.CloseAfterAnswer();

    next(w, r);
  };
}

// Sets its headers before calling next, so that refusals from the authentication stage inside it
// carry them too.
Handler Server::HeaderHandler(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    const auto& proxyValues = r.Header.Values(HeaderAPIProxy);
    // Only the first value counts, and only the exact text "true"; such requests get no
    // cross-origin headers from this stage.
    bool apiProxy = !proxyValues.empty() && proxyValues.front() == "true";
    if (!apiProxy) {
      std::string origin = r.Header.Get("Origin");
      std::string domain = config::WebDomain();
      if (originAccepted(origin, domain)) {
        if (config::WebForceSSL() && origin.starts_with("http://")) origin = "https://" + origin.substr(7);
        auto& h = w.Header();
        // The origin is named in full because browsers refuse the wildcard for requests with
        // credentials.
        h.Set("Access-Control-Allow-Origin", origin);
        h.Set("Access-Control-Expose-Headers", "X-Qorvanta-More-Items, X-Tolvar-Search-Result-Count, X-Qorvanta-Smallest-Period");
        h.Set("Access-Control-Allow-Credentials", "true");
        h.Set("Access-Control-Allow-Headers",
              "Origin, X-Requested-With, X-HTTP-Method-Override, Content-Type, Accept, Referer, User-Agent, "
              "X-Qorvanta-Auth-Token, X-Qorvanta-App-Name, X-Qorvanta-Account-Id, X-Tolvar-Advisory-Limit, "
              "X-B3-TraceId, X-B3-ParentSpanId, X-B3-SpanId, X-B3-Sampled");
        h.Set("Access-Control-Allow-Methods", "GET, PUT, POST, DELETE, OPTIONS");
      }
    }
    std::string host = tracer::HostName();
    auto& h = w.Header();
    h.Set("X-Qorvanta-Server", host);
    h.Set("X-Service-Instance", host);
    // The allowed origin differs by caller, so a shared cache must keep answers apart by Origin.
    h.Set("Vary", "Accept-Encoding, Origin");
    h.Set("Content-Type", "application/json; charset=utf-8");
    h.Set("X-Qorvanta-API-Version", config::ServiceVersion());
    h.Set("X-Qorvanta-Tag", config::ServiceCommitID());

    std::string traceID = r.Header.Get(HeaderB3TraceID);
    // Replaces the ID that ContextHandler stored: without the B3 header the request gets a fresh
    // one here.
    r.Ctx = r.Ctx.WithValue(request::CtxKeyTraceID, traceID.empty() ? toolkit::NewUUID() : traceID);
    next(w, r);
  };
}

Handler Server::TraceHandler(std::string label, std::string method, Handler next) {
  return [this, label = std::move(label), method = lower(method), next = std::move(next)](ResponseWriter& w,
                                                                                           Request& r) {
    auto tel = Tel();
    auto tr = tel ? tel->Tracer : nullptr;
    if (!tr) return next(w, r);

    // A span context already in the request context wins; the headers are then neither cleaned nor
    // read for a parent.
    std::optional<tracer::SpanContext> parent = tracer::SpanContextFromContext(r.Ctx);
    if (!parent) {
      // Walks a copy of the fields, because the loop sets headers while it runs.
      for (const auto& field : std::vector<Headers::Field>(r.Header.Fields())) {
        if (field.Name.size() <= 3 || !lower(field.Name).starts_with("x-b3") || field.Values.empty()) continue;
        // Only the first value is kept. Quotes go before the prefix test, since "0x" is not at the
        // front while they are there: a quoted 0x1f becomes 1f.
        std::string value = field.Values.front();
        while (!value.empty() && value.front() == '"') value.erase(0, 1);
        while (!value.empty() && value.back() == '"') value.pop_back();
        if (value.starts_with("0x")) value.erase(0, 2);
        r.Header.Set(field.Name, value);
      }
      // Overwrites the caller's sampling choice before the extraction reads it.
      r.Header.Set("X-B3-Sampled", "1");
      tracer::HTTPHeadersCarrier carrier;
      for (const auto& field : r.Header.Fields())
        for (const auto& value : field.Values) carrier.Add(field.Name, value);
      auto extracted = tr->Extract(tracer::Format::HTTPHeaders, carrier);
      if (extracted) {
        // Absent or corrupted trace headers are passed over silently and other failures are logged
        // as warnings; in each case the request goes on, with no parent set.
        parent = *extracted;
      } else if (!tracer::IsPropagationError(extracted.error(), tracer::PropagationError::SpanContextNotFound) &&
                 !tracer::IsPropagationError(extracted.error(), tracer::PropagationError::SpanContextCorrupted)) {
        auto err = errors::Wrap(extracted.error(), errors::ErrInvalidHeader,
                                "unable to extract trace information from headers");
        Log()->Write(r.Ctx, logger::LvlWarn, err, nullptr, "unable to extract trace information from headers");
      }
    }

    auto span = tr->StartSpan(label.empty() ? std::string("api") : label,
                              {tracer::ChildOf(parent), tracer::Tag("http.method", method),
                               tracer::Tag("http.url", r.Path),
                               tracer::Tag(std::string(tracer::TagSpanKind), tracer::SpanKindValue::Server)});
    if (label == "proxy") {
      if (const std::string* op = r.Ctx.Value(request::CtxKeyOperation)) {
        // Takes the part before the first slash, so "a/b" gives "a"; without a slash the whole
        // operation is used.
        span->SetTag(std::string(tracer::TagPeerService), op->substr(0, op->find('/')));
      }
    }
    // Declared after the span, so it is destroyed first and finishes the span while it still
    // exists, even when next throws.
    ScopeExit finish([&span] { span->Finish(); });

    tracer::HTTPHeadersCarrier injected;
    if (auto st = tr->Inject(span->Context(), tracer::Format::HTTPHeaders, injected); !st) {
      logger::Data data{{"host", r.Host}, {"path", r.Path}, {"qs", RedactQuery(r.RawQuery)}};
      Log()->Write(r.Ctx, logger::LvlWarn, st.error(), &data, "unable to inject tracing info into headers");
    } else {
      for (const auto& [name, values] : injected.Headers()) {
        // Deleting first keeps the caller's values from standing beside those of the new span;
        // code further in that reads the request headers sees this span.
        r.Header.Del(name);
        for (const auto& value : values) r.Header.Add(name, value);
      }
    }
    r.Ctx = tracer::ContextWithSpan(r.Ctx, span);

    // Read after the injection, so an ID the tracer wrote into the header wins and log lines carry
    // the same one as the trace. The context's ID comes next, and a new UUID last.
    std::string traceID = r.Header.Get(HeaderB3TraceID);
    if (traceID.empty()) {
      const std::string* current = r.Ctx.Value(request::CtxKeyTraceID);
      traceID = (current && !current->empty()) ? *current : toolkit::NewUUID();
    }
    r.Ctx = r.Ctx.WithValue(request::CtxKeyTraceID, traceID);
    next(w, r);
  };
}

Handler Server::StatsHandler(std::string label, std::string method, Handler next) {
  return [this, label = std::move(label), method = lower(method), next = std::move(next)](ResponseWriter& w,
                                                                                           Request& r) {
    auto tel = Tel();
    if (!tel || !tel->Stats) return next(w, r);
    // This copy serves the metrics on both sides of the call, since LogHandler replaces r.Ctx
    // further in.
    request::Context ctx = r.Ctx;
    std::string operation = label;
    if (label == "proxy")
      if (const std::string* op = ctx.Value(request::CtxKeyOperation)) operation = *op;

    auto start = std::chrono::steady_clock::now();
    auto cluster = request::ContextTolvarClusterID(ctx);
    stats::ExtraTags extra{{"tolvar_cluster_id", cluster ? std::to_string(*cluster) : std::string("none")}};
    // Counted before the call, so a request that throws is still in "requests", though it has no
    // latency or status entry.
    tel->Stats->Increment(tel->MetricData(ctx, "requests", method, operation, "", extra));

    next(w, r);

    tel->Stats->RecordDuration(tel->Metric(ctx, "latency", method, operation, ""),
                               std::chrono::steady_clock::now() - start);
    // The status comes back through the request's own headers: LogHandler puts "200" there before
    // the handler runs, and an empty value counts as 200 too.
    std::string status = r.Header.Get(HeaderStatusCode);
    if (status.empty()) status = "200";
    tel->Stats->Increment(tel->MetricData(ctx, "status_code", status, operation, "", extra));
  };
}

Handler Server::LogHandler(Handler next) {
  return [this, next = std::move(next)](ResponseWriter& w, Request& r) {
    auto start = std::chrono::steady_clock::now();
    // Sets the default that stands unless something further in changes it, and replaces a value
    // the caller may have sent under this name.
    r.Header.Set(HeaderStatusCode, "200");
    std::string remote = remoteAddress(r);
    request::Context ctx = r.Ctx.WithValue(request::CtxKeyRemote, remote);

    logger::Data data{{"app", r.Header.Get(HeaderAppName)},
                      {"kind", r.Method},
                      {"uri", RedactURI(r.RequestURI)},
                      {"remote", remote}};
    if (auto body = r.Body(); body && !body->empty()) {
      // The refusal's log line holds the body as this one does: the context keeps that form,
      // masked and cut once, instead of a copy of the whole body to mask again.
      std::string logged = LogBody(*body);
      // Copied here before the next line moves the text into the context.
      data["body"] = logged;
      ctx = ctx.WithValue(request::CtxKeyRequestBody, std::move(logged));
    }
    auto alog = ALog();
    alog->Write(ctx, logger::LvlDebug, {}, &data, "request received");

    // Set before the call, so that the handler's own log lines can find the remote address and the
    // masked body.
    r.Ctx = ctx;
    next(w, r);

    std::string statusText = r.Header.Get(HeaderStatusCode);
    std::int64_t status = 0;
    auto [ptr, ec] = std::from_chars(statusText.data(), statusText.data() + statusText.size(), status);
    // The whole text must be a number: "200x" stops the parse short of the end and is refused. The
    // status then becomes 0, which the level choice below treats as info.
    if (ec != std::errc() || ptr != statusText.data() + statusText.size() || statusText.empty()) {
      status = 0;
      logger::PlainError err{fmt::format("invalid status code {:?}", statusText)};
      Log()->Write(ctx, logger::LvlWarn, err, &data, "unable to retrieve status code from header");
    }
    // The same data is used again, so this entry repeats the request's fields beside its latency
    // and status.
    data["latency"] = toolkit::FormatDuration(std::chrono::steady_clock::now() - start);
    data["status"] = status;
    // A 204 is logged as info, a 302 or 404 as a warning and a 503 as an error.
    unsigned level = status < 300 ? logger::LvlInfo : status < 500 ? logger::LvlWarn : logger::LvlError;
    alog->Write(ctx, level, {}, &data, "request processed");
  };
}

}  // namespace dravik::server
