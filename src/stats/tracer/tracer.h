// The process's tracer: it starts spans, keeps their tags, logs and baggage, times them and hands
// every finished span to a span recorder. B3 propagation lives in its propagators.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "stats/tracer/tracing.h"

namespace dravik::tracer {

// The recorded data of one span.
struct RawSpan {
  SpanContext Context{};
  std::int64_t ParentSpanID = 0;  // always Context.ParentSpanID; 0 for a root
  std::string Operation{};
  Time Start{};
  std::chrono::nanoseconds Duration{-1};  // -1 while open
  dravik::tracer::Tags Tags{};
  std::vector<LogRecord> Logs{};
};

// Receives finished spans.
class SpanRecorder {
 public:
  virtual ~SpanRecorder() = default;
  virtual void Close() = 0;
  // Called by the finishing task while it holds the span's lock: the recorder must not call back
  // into the span here.
  virtual void RecordSpan(std::shared_ptr<Span> span) = 0;
};

struct EventCreate {
  std::string OperationName;
};
struct EventTag {
  std::string Key;
  TagValue Value;
};
struct EventBaggage {
  std::string Key;
  std::string Value;
};
struct EventLog {
  LogData Data;
};
struct EventLogFields {
  Time Timestamp;
  std::vector<Field> Fields;
};
struct EventFinish {
  RawSpan Raw;
};
using SpanEvent = std::variant<EventCreate, EventTag, EventBaggage, EventLog, EventLogFields, EventFinish>;
// EventFinish is delivered while the span's lock is held: a listener must not call into the span.
using SpanEventListener = std::function<void(const SpanEvent&)>;

struct Options {
  // Decides Sampled of a new root span.
  std::function<bool(std::int64_t traceID)> ShouldSample;
  // An unsampled span then ignores SetTag, the logging operations and SetBaggageItem.
  bool TrimUnsampledSpans = false;
  std::shared_ptr<SpanRecorder> Recorder;
  // When set, each new span gets its own listener.
  std::function<SpanEventListener()> NewSpanEventListener;
  // The logging operations record nothing (log records passed to the finish still count).
  bool DropAllLogs = false;
  // Cap on the log records of one span; 0: no cap.
  int MaxLogsPerSpan = 100;
  // Byte cap on tag values and log texts of published spans.
  int MaxTagValueLength = 65535;
  // Service name of the local endpoint of published spans.
  std::string Service = "dravik";
};

// Samples every trace; everything else as the member defaults above.
Options DefaultOptions();

// DefaultOptions with the given recorder.
std::shared_ptr<Tracer> New(std::shared_ptr<SpanRecorder> recorder);
std::shared_ptr<Tracer> NewWithOptions(Options options);

// The host's first non-loopback IPv4 address as a big-endian number; 0 when there is none.
std::uint32_t HostIPv4();

namespace detail {
class textMapPropagator;
class binaryPropagator;
class accessorPropagator;
}  // namespace detail

class tracer final : public Tracer, public std::enable_shared_from_this<tracer> {
 public:
  explicit tracer(dravik::tracer::Options options);
  ~tracer() override;

  std::shared_ptr<Span> StartSpanWithOptions(std::string operation, StartSpanOptions options) override;
  errors::Status Inject(const SpanContext& context, Format format, Carrier& carrier) const override;
  errors::Result<std::optional<SpanContext>> Extract(Format format, const Carrier& carrier) const override;

  // A copy of the settings.
  dravik::tracer::Options Options() const { return options_; }
  const dravik::tracer::Options& options() const { return options_; }

 private:
  dravik::tracer::Options options_;
  std::unique_ptr<detail::textMapPropagator> textPropagator_;
  std::unique_ptr<detail::binaryPropagator> binaryPropagator_;
  std::unique_ptr<detail::accessorPropagator> accessorPropagator_;
};

}  // namespace dravik::tracer
