/*
 * Starts spans and moves their contexts in and out of carriers. The option helpers each return a
 * function that fills in part of a StartSpanOptions; StartSpan runs them in order and passes the
 * result to StartSpanWithOptions, which settles the identity, sampling and baggage before it
 * builds the span. Inject and Extract only choose the propagator for the format. The settings are
 * fixed at construction and read by the spans through their owner.
 */
#include "stats/tracer/tracer.h"

#include "stats/tracer/detail/ids.h"
#include "stats/tracer/detail/propagators.h"
#include "stats/tracer/span.h"

namespace dravik::tracer {

Options DefaultOptions() {
  Options options;
  options.ShouldSample = [](std::int64_t) { return true; };
  return options;
}

std::shared_ptr<Tracer> New(std::shared_ptr<SpanRecorder> recorder) {
  Options options = DefaultOptions();
  options.Recorder = std::move(recorder);
  return NewWithOptions(std::move(options));
}

std::shared_ptr<Tracer> NewWithOptions(Options options) { return std::make_shared<tracer>(std::move(options)); }

StartSpanOption ChildOf(const std::optional<SpanContext>& parent) {
  // The context is captured by value, so the option stays valid after the caller's parent is gone.
  return [parent](StartSpanOptions& options) {
    if (parent) options.References.push_back({ReferenceType::ChildOf, *parent});
  };
}

StartSpanOption ChildOf(const std::shared_ptr<Span>& parent) {
  // The parent's context is read here, when the option is made; later changes to the parent's
  // baggage or sampling do not reach the child.
  return ChildOf(parent ? std::optional<SpanContext>(parent->Context()) : std::nullopt);
}

StartSpanOption FollowsFrom(const std::optional<SpanContext>& parent) {
  return [parent](StartSpanOptions& options) {
    if (parent) options.References.push_back({ReferenceType::FollowsFrom, *parent});
  };
}

StartSpanOption StartTime(Time start) {
  return [start](StartSpanOptions& options) { options.StartTime = start; };
}

StartSpanOption Tag(std::string key, TagValue value) {
  return [key = std::move(key), value = std::move(value)](StartSpanOptions& options) {
    // A later option with the same key replaces the earlier value.
    options.Tags.insert_or_assign(key, value);
  };
}

std::shared_ptr<Span> Tracer::StartSpan(std::string operation, std::initializer_list<StartSpanOption> options) {
  StartSpanOptions collected;
  for (const auto& option : options) {
    // An empty function is skipped, since calling it would throw.
    if (option) option(collected);
  }
  return StartSpanWithOptions(std::move(operation), std::move(collected));
}

tracer::tracer(dravik::tracer::Options options)
    : options_(std::move(options)),
      textPropagator_(std::make_unique<detail::textMapPropagator>()),
      binaryPropagator_(std::make_unique<detail::binaryPropagator>()),
      accessorPropagator_(std::make_unique<detail::accessorPropagator>()) {
  // Guarantees that StartSpanWithOptions can call ShouldSample unchecked.
  if (!options_.ShouldSample) options_.ShouldSample = [](std::int64_t) { return true; };
}

// Defined here because the header only declares the propagator types, and unique_ptr needs the
// complete types to delete them.
tracer::~tracer() = default;

std::shared_ptr<Span> tracer::StartSpanWithOptions(std::string operation, StartSpanOptions options) {
  const Time start = options.StartTime.IsZero() ? Time::Now() : options.StartTime;

  RawSpan raw;
  // Only references of both kinds count; the first one wins.
  for (const auto& ref : options.References) {
    if (ref.Type != ReferenceType::ChildOf && ref.Type != ReferenceType::FollowsFrom) continue;
    const SpanContext& parent = ref.ReferencedContext;
    raw.Context.TraceID = parent.TraceID;
    raw.Context.SpanID = detail::randomID();
    // A child takes the parent's decision, so ShouldSample is asked only when a new trace begins.
    raw.Context.Sampled = parent.Sampled;
    raw.Context.ParentSpanID = parent.SpanID;
    raw.ParentSpanID = parent.SpanID;
    if (parent.Baggage && !parent.Baggage->empty()) {
      raw.Context.Baggage = std::make_shared<const BaggageMap>(BoundBaggage(*parent.Baggage));
    }
    break;
  }
  // The ids and the sampling set in the loop are replaced here if the parent had no trace, but the
  // baggage taken from it is kept.
  if (raw.Context.TraceID == 0) {
    // No parent, or a parent without a trace: a new trace whose root span id is its trace id.
    const auto [traceID, spanID] = detail::randomID2();
    raw.Context.TraceID = traceID;
    raw.Context.SpanID = spanID;
    raw.Context.Sampled = options_.ShouldSample(traceID);
  }

  SpanEventListener listener;
  if (options_.NewSpanEventListener) listener = options_.NewSpanEventListener();
  raw.Operation = std::move(operation);
  raw.Start = start;
  raw.Duration = std::chrono::nanoseconds(-1);
  // Start tags go straight into the record, not through SetTag, so they send no EventTag and are
  // kept on trimmed spans too.
  raw.Tags = std::move(options.Tags);

  // The span sends EventCreate once it is made.
  return std::make_shared<span>(shared_from_this(), std::move(listener), std::move(raw));
}

errors::Status tracer::Inject(const SpanContext& context, Format format, Carrier& carrier) const {
  switch (format) {
    case Format::TextMap:
    case Format::HTTPHeaders:
      return textPropagator_->Inject(context, carrier);
    case Format::Binary:
      return binaryPropagator_->Inject(context, carrier);
    case Format::Delegator:
      return accessorPropagator_->Inject(context, carrier);
  }
  // Reached only by a value outside the listed formats.
  return std::unexpected(NewPropagationError(PropagationError::UnsupportedFormat));
}

errors::Result<std::optional<SpanContext>> tracer::Extract(Format format, const Carrier& carrier) const {
  switch (format) {
    case Format::TextMap:
    case Format::HTTPHeaders:
      return textPropagator_->Extract(carrier);
    case Format::Binary:
      return binaryPropagator_->Extract(carrier);
    case Format::Delegator:
      return accessorPropagator_->Extract(carrier);
  }
  return std::unexpected(NewPropagationError(PropagationError::UnsupportedFormat));
}

}  // namespace dravik::tracer
