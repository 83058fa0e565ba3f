/*
 * Joins the library to the gateway at two points: a hook that adds headers to an outgoing request,
 * and a logger that passes the library's lines on. The hook takes the span and the trace event
 * level from the request's own context, so they reach the headers only if the library call was
 * made with a context that carries them. It returns nothing on success, and an error only when the
 * tracing headers cannot be injected.
 */
#include "lumbra/detail/hook.h"

#include <algorithm>
#include <string>

#include "config/keys_lumbra.h"
#include "logger/logger.h"
#include "request/context_keys.h"
#include "stats/telemetry.h"
#include "stats/tracer/context.h"
#include "stats/tracer/tracing.h"
#include "toolkit/parse_number.h"

namespace dravik::lumbra {

namespace {

// Writes the propagated trace headers straight into the library's request.
class headerCarrier final : public tracer::TextMapWriter {
 public:
  explicit headerCarrier(tolvarkit::Headers& headers) : headers_(headers) {}
  void Set(std::string_view key, std::string_view value) override {
    tolvarkit::SetHeader(headers_, key, std::string(value));
  }

 private:
  // Borrowed from the request: the carrier must not outlive it, and the hook keeps it only for one
  // Inject.
  tolvarkit::Headers& headers_;
};

class logAdapter final : public tolvarkit::Logger {
 public:
  explicit logAdapter(std::shared_ptr<logger::Logger> log) : log_(std::move(log)) {}
  void Debugf(std::string_view line) override { write(logger::LvlDebug, line); }
  void Errorf(std::string_view line) override { write(logger::LvlError, line); }
  void Infof(std::string_view line) override { write(logger::LvlInfo, line); }
  void Warnf(std::string_view line) override { write(logger::LvlWarn, line); }

 private:
  void write(unsigned level, std::string_view line) {
    // A library line comes without a context, so its entry is written under the background one and
    // carries nothing of the request that caused it.
    log_->Write(request::Context::Background(), level, {}, nullptr, line);
  }
  std::shared_ptr<logger::Logger> log_;
};

}  // namespace

errors::Result<std::int64_t> contextTraceEvent(const request::Context& ctx) {
  const std::string* text = ctx.Value(request::CtxKeyTraceEvent);
  if (!text)
    return std::unexpected(errors::New(errors::ErrInvalidParameter, "unable to retrieve trace event level from context"));
  auto level = toolkit::ParseDecimalInt64(*text);
  if (!level) return std::unexpected(errors::New(errors::ErrInvalidValue, "invalid trace event level in context"));
  return *level;
}

RequestFunc lumbraRequestHook(std::shared_ptr<stats::Telemetry> tel) {
  // The lambda holds its own share of the telemetry, which therefore lives as long as the hook
  // does.
  return [tel = std::move(tel)](tolvarkit::HTTPRequest& req) -> std::optional<tolvarkit::Error> {
    tolvarkit::SetHeader(req.Header, "Content-Type", "application/json");
    if (auto span = tracer::SpanFromContext(req.Ctx)) {
      // An URL that does not parse only costs the span its tag; the request goes on.
      if (auto url = tolvarkit::ParseURL(req.URL)) span->SetTag("peer.hostname", url->Hostname());
      if (tel && tel->Tracer) {
        headerCarrier carrier(req.Header);
        if (auto st = tel->Tracer->Inject(span->Context(), tracer::Format::HTTPHeaders, carrier); !st) {
          auto err = errors::Wrap(st.error(), errors::ErrContext, "unable to inject tracing headers into Lumbra request");
          return tolvarkit::Error(err.Text());
        }
      }
    }
    // The setting can lower the cap but not raise it above 2: a setting of 5 gives 2, a setting of
    // 1 gives 1, and 0 or less turns the header off, since a level must be above 0 to be sent.
    const std::int64_t cap = std::min<std::int64_t>(config::LumbraMaxTraceEvent(), 2);
    // A missing or unreadable level is not an error for the request, it just sends no header. A
    // level above the cap is dropped, not lowered: with a cap of 2, level 3 sends nothing.
    if (auto level = contextTraceEvent(req.Ctx); level && *level > 0 && *level <= cap)
      tolvarkit::SetHeader(req.Header, "X-Plix-Trace-Event", std::to_string(*level));
    return std::nullopt;
  };
}

std::shared_ptr<tolvarkit::Logger> libraryLogger(std::shared_ptr<logger::Logger> log) {
  return std::make_shared<logAdapter>(std::move(log));
}

}  // namespace dravik::lumbra
