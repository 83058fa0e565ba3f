// The tracing interface the whole system programs against: spans, their start and finish
// options, references between spans, and the tracer that starts spans and moves their contexts in
// and out of carriers.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"
#include "stats/tracer/field.h"
#include "stats/tracer/propagation.h"
#include "stats/tracer/span_context.h"
#include "stats/tracer/values.h"

namespace dravik::tracer {

using Tags = std::map<std::string, TagValue, std::less<>>;

enum class ReferenceType { ChildOf, FollowsFrom };

struct SpanReference {
  ReferenceType Type = ReferenceType::ChildOf;
  SpanContext ReferencedContext{};
};

struct StartSpanOptions {
  std::vector<SpanReference> References{};
  Time StartTime{};  // zero: now
  dravik::tracer::Tags Tags{};
};

// One option of StartSpan; applied in order to an empty StartSpanOptions.
using StartSpanOption = std::function<void(StartSpanOptions&)>;

class Span;

// A child-of (or follows-from) reference; an absent context adds no reference.
StartSpanOption ChildOf(const std::optional<SpanContext>& parent);
StartSpanOption ChildOf(const std::shared_ptr<Span>& parent);
StartSpanOption FollowsFrom(const std::optional<SpanContext>& parent);
StartSpanOption StartTime(Time start);
StartSpanOption Tag(std::string key, TagValue value);

struct FinishOptions {
  Time FinishTime{};  // zero: now
  std::vector<LogRecord> LogRecords{};
  std::vector<LogData> BulkLogData{};
};

class Tracer;

// A span as callers hold it. Spans are shared between tasks and every operation is safe to call
// from any task; once finished, a span belongs to its recorder and is not changed any more.
class Span {
 public:
  virtual ~Span() = default;

  // The item's value, or the empty text.
  virtual std::string BaggageItem(std::string_view key) const = 0;
  virtual SpanContext Context() const = 0;
  virtual void Finish() = 0;
  virtual void FinishWithOptions(FinishOptions options) = 0;
  virtual void Log(LogData data) = 0;
  virtual void LogEvent(std::string event) = 0;
  virtual void LogEventWithPayload(std::string event, TagValue payload) = 0;
  virtual void LogFields(std::vector<Field> fields) = 0;
  // Alternating keys (texts) and values; malformed input is logged in the span as an error.
  virtual void LogKV(std::vector<TagValue> keyValues) = 0;
  virtual std::string Operation() const = 0;
  virtual Span& SetBaggageItem(std::string key, std::string value) = 0;
  virtual Span& SetOperationName(std::string name) = 0;
  virtual Span& SetTag(std::string key, TagValue value) = 0;
  virtual Time Start() const = 0;
  virtual dravik::tracer::Tracer& Tracer() const = 0;
};

class Tracer {
 public:
  virtual ~Tracer() = default;

  // Applies the options in order and starts the span.
  std::shared_ptr<Span> StartSpan(std::string operation, std::initializer_list<StartSpanOption> options = {});
  virtual std::shared_ptr<Span> StartSpanWithOptions(std::string operation, StartSpanOptions options) = 0;

  virtual errors::Status Inject(const SpanContext& context, Format format, Carrier& carrier) const = 0;
  // No context without an error is a valid outcome (the binary format).
  virtual errors::Result<std::optional<SpanContext>> Extract(Format format, const Carrier& carrier) const = 0;
};

}  // namespace dravik::tracer
