// The span object of this tracer. Recorders use it to read a finished span's data.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "stats/tracer/tracer.h"

namespace dravik::tracer {

class span final : public Span, public std::enable_shared_from_this<span> {
 public:
  // Sends EventCreate to the listener once made.
  span(std::shared_ptr<tracer> owner, SpanEventListener listener, RawSpan raw);

  std::string BaggageItem(std::string_view key) const override;
  SpanContext Context() const override;
  void Finish() override;
  void FinishWithOptions(FinishOptions options) override;
  void Log(LogData data) override;
  void LogEvent(std::string event) override;
  void LogEventWithPayload(std::string event, TagValue payload) override;
  void LogFields(std::vector<Field> fields) override;
  void LogKV(std::vector<TagValue> keyValues) override;
  std::string Operation() const override;
  Span& SetBaggageItem(std::string key, std::string value) override;
  Span& SetOperationName(std::string name) override;
  Span& SetTag(std::string key, TagValue value) override;
  Time Start() const override;
  dravik::tracer::Tracer& Tracer() const override;

  // A copy of the recorded data and of the count of overwritten log records, taken under the lock.
  struct Snapshot {
    RawSpan Raw;
    int NumDroppedLogs = 0;
  };
  Snapshot Copy() const;
  RawSpan Raw() const { return Copy().Raw; }
  const tracer& Owner() const { return *tracer_; }

 private:
  bool trimLocked() const;
  void appendLogLocked(LogRecord record);
  void rotateLogBufferLocked();
  void emit(const SpanEvent& event) const;

  mutable std::mutex mu_;
  const std::shared_ptr<tracer> tracer_;
  const SpanEventListener event_;
  const Time start_;  // raw.Start, readable without the lock since it never changes
  RawSpan raw_;
  int numDroppedLogs_ = 0;
};

}  // namespace dravik::tracer
