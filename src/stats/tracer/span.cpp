/*
 * Records one traced operation and hands it over when it ends. Tag, log and baggage calls change
 * the raw record under one mutex, and they report to the optional listener even when trimming or
 * DropAllLogs keeps the data out of the record. Finishing adds the last logs, puts an overflowed
 * log buffer back in order and sets the duration, then gives the result to the listener and the
 * recorder with the lock still held. Helpers whose names end in Locked expect the caller to hold
 * that mutex.
 */
#include "stats/tracer/span.h"

#include <algorithm>

namespace dravik::tracer {

namespace {

// Names this tracer in the record that stands for overwritten logs.
constexpr std::string_view droppedLogsComponent = "tracer";

}  // namespace

// start_ is read from raw before raw is moved away, which holds because the class declares start_
// ahead of raw_.
span::span(std::shared_ptr<tracer> owner, SpanEventListener listener, RawSpan raw)
    : tracer_(std::move(owner)), event_(std::move(listener)), start_(raw.Start), raw_(std::move(raw)) {
  if (event_) event_(EventCreate{raw_.Operation});
}

void span::emit(const SpanEvent& event) const {
  if (event_) event_(event);
}

// Sampled can change through SetTag, so the answer is valid only while the lock is held.
bool span::trimLocked() const { return !raw_.Context.Sampled && tracer_->options().TrimUnsampledSpans; }

std::string span::BaggageItem(std::string_view key) const {
  std::lock_guard lock(mu_);
  if (!raw_.Context.Baggage) return {};
  const auto it = raw_.Context.Baggage->find(key);
  return it == raw_.Context.Baggage->end() ? std::string() : it->second;
}

SpanContext span::Context() const {
  std::lock_guard lock(mu_);
  return raw_.Context;
}

std::string span::Operation() const {
  std::lock_guard lock(mu_);
  return raw_.Operation;
}

Time span::Start() const { return start_; }

dravik::tracer::Tracer& span::Tracer() const { return *tracer_; }

span::Snapshot span::Copy() const {
  std::lock_guard lock(mu_);
  return Snapshot{raw_, numDroppedLogs_};
}

Span& span::SetOperationName(std::string name) {
  std::lock_guard lock(mu_);
  raw_.Operation = std::move(name);
  return *this;
}

Span& span::SetTag(std::string key, TagValue value) {
  std::optional<EventTag> event;
  // Copied now because key and value may be moved into the tags below, and sent after the lock is
  // released, so a listener can call the span while handling it.
  if (event_) event = EventTag{key, value};
  {
    std::lock_guard lock(mu_);
    const auto* priority = std::get_if<std::uint16_t>(&value);
    // Only a uint16 value acts as a switch: 0 clears Sampled, another number sets it, and no tag
    // is stored. With a value of another type the key is an ordinary tag. Testing this before
    // trimming lets a trimmed span be switched back on.
    if (key == TagSamplingPriority && priority) {
      raw_.Context.Sampled = *priority != 0;
    } else if (!trimLocked()) {
      raw_.Tags.insert_or_assign(std::move(key), std::move(value));
    }
  }
  if (event) emit(*event);
  return *this;
}

void span::LogFields(std::vector<Field> fields) {
  std::optional<EventLogFields> event;
  if (event_) event = EventLogFields{Time{}, fields};
  {
    std::lock_guard lock(mu_);
    if (!trimLocked() && !tracer_->options().DropAllLogs) {
      appendLogLocked(LogRecord{Time::Now(), std::move(fields)});
    }
  }
  if (event) emit(*event);
}

void span::LogKV(std::vector<TagValue> keyValues) {
  auto fields = InterleavedKVToFields(keyValues);
  if (!fields) {
    LogFields({Field::Error("error.object", fields.error()), Field::String("function", "LogKV")});
    return;
  }
  LogFields(std::move(*fields));
}

void span::Log(LogData data) {
  {
    std::lock_guard lock(mu_);
    if (!trimLocked() && !tracer_->options().DropAllLogs) {
      LogRecord record = data.ToLogRecord();
      if (record.Timestamp.IsZero()) record.Timestamp = Time::Now();
      appendLogLocked(std::move(record));
    }
  }
  if (event_) emit(EventLog{std::move(data)});
}

void span::LogEvent(std::string event) { Log(LogData{Time{}, std::move(event), std::nullopt}); }

void span::LogEventWithPayload(std::string event, TagValue payload) {
  Log(LogData{Time{}, std::move(event), std::move(payload)});
}

Span& span::SetBaggageItem(std::string key, std::string value) {
  if (event_) emit(EventBaggage{key, value});
  std::lock_guard lock(mu_);
  // The context gets a new map, so contexts handed out earlier keep their old baggage.
  if (!trimLocked()) raw_.Context = raw_.Context.WithBaggageItem(std::move(key), std::move(value));
  return *this;
}

void span::Finish() { FinishWithOptions(FinishOptions{}); }

void span::FinishWithOptions(FinishOptions options) {
  const Time finish = options.FinishTime.IsZero() ? Time::Now() : options.FinishTime;
  const auto duration = Sub(finish, start_);

  std::lock_guard lock(mu_);
  // Logs passed to the finish skip the trimming and DropAllLogs checks. LogRecords keep their
  // timestamps as given, while bulk data without one gets the current time.
  for (auto& record : options.LogRecords) appendLogLocked(std::move(record));
  for (const auto& data : options.BulkLogData) {
    LogRecord record = data.ToLogRecord();
    if (record.Timestamp.IsZero()) record.Timestamp = Time::Now();
    appendLogLocked(std::move(record));
  }
  // This has to follow the last append, because appendLogLocked relies on the unrotated ring
  // positions.
  if (numDroppedLogs_ > 0) rotateLogBufferLocked();
  raw_.Duration = duration;
  if (event_) event_(EventFinish{raw_});
  // The recorder takes the span while its lock is held, so no task sees it half-finished.
  if (const auto& recorder = tracer_->options().Recorder) recorder->RecordSpan(shared_from_this());
}

void span::appendLogLocked(LogRecord record) {
  const int max = tracer_->options().MaxLogsPerSpan;
  if (max <= 0 || raw_.Logs.size() < static_cast<std::size_t>(max)) {
    raw_.Logs.push_back(std::move(record));
    return;
  }
  // The first numOld records stay; the last numNew positions are a ring of the newest ones.
  const int numOld = (max - 1) / 2;
  // With a cap of 5, numOld is 2 and numNew is 3: the sixth record overwrites index 2, the seventh
  // index 3, the eighth index 4, and the ninth index 2 again.
  const int numNew = max - numOld;
  raw_.Logs[static_cast<std::size_t>(numOld + numDroppedLogs_ % numNew)] = std::move(record);
  ++numDroppedLogs_;
}

// Brings the ring into order of arrival. With a cap of 5 and records 1 to 7, the buffer holds 1 2
// 6 7 5 and two were overwritten; rotating the last three by 2 gives 1 2 5 6 7. Record 5 then
// becomes the marker, with a count of 3 for records 3, 4 and 5.
void span::rotateLogBufferLocked() {
  const auto n = static_cast<int>(raw_.Logs.size());
  // An empty buffer would make numNew zero, and the modulo below would divide by zero.
  if (n == 0) return;
  const int numOld = (n - 1) / 2;
  const int numNew = n - numOld;
  const auto ringStart = raw_.Logs.begin() + numOld;
  std::rotate(ringStart, ringStart + (numDroppedLogs_ % numNew), raw_.Logs.end());
  // The oldest record of the ring now stands for every record that was overwritten.
  auto& oldest = raw_.Logs[static_cast<std::size_t>(numOld)];
  oldest = LogRecord{oldest.Timestamp,
                     {Field::String("event", "dropped Span logs"),
                      Field::Int("dropped_log_count", numDroppedLogs_ + 1),
                      Field::String("component", std::string(droppedLogsComponent))}};
}

}  // namespace dravik::tracer
