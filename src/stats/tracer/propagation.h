// Carriers that take a span context across a process boundary, the formats that pick a
// propagator, and the errors of injection and extraction.
#pragma once

#include <cstdint>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.h"

namespace dravik::tracer {

enum class Format {
  Binary,       // writes and reads nothing
  TextMap,      // B3 entries and "baggage-" entries
  HTTPHeaders,  // as TextMap, in request headers
  Delegator,    // carriers that keep the trace state themselves (DelegatingCarrier)
};

// The base of every carrier; a propagator finds out what a carrier offers by its type.
class Carrier {
 public:
  virtual ~Carrier() = default;
};

class TextMapWriter : public virtual Carrier {
 public:
  virtual void Set(std::string_view key, std::string_view value) = 0;
};

using TextMapHandler = std::function<errors::Status(std::string_view key, std::string_view value)>;

class TextMapReader : public virtual Carrier {
 public:
  // Calls the handler with every entry, stopping at and giving back its first error.
  virtual errors::Status ForeachKey(const TextMapHandler& handler) const = 0;
};

// A plain map of entries.
class TextMapCarrier : public TextMapWriter, public TextMapReader {
 public:
  TextMapCarrier() = default;
  explicit TextMapCarrier(std::vector<std::pair<std::string, std::string>> entries);

  void Set(std::string_view key, std::string_view value) override;
  errors::Status ForeachKey(const TextMapHandler& handler) const override;

  // The value of the key, or none.
  const std::string* Get(std::string_view key) const;
  const std::vector<std::pair<std::string, std::string>>& Entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// Request headers: names match without regard to case and are kept in canonical form
// ("x-b3-traceid" becomes "X-B3-Traceid"); a header may hold several values, each of which is
// yielded.
class HTTPHeadersCarrier : public TextMapWriter, public TextMapReader {
 public:
  // Replaces every value of the header.
  void Set(std::string_view key, std::string_view value) override;
  // Adds one more value to the header.
  void Add(std::string_view key, std::string_view value);
  errors::Status ForeachKey(const TextMapHandler& handler) const override;

  // The first value of the header, or none.
  const std::string* Get(std::string_view key) const;
  const std::vector<std::pair<std::string, std::vector<std::string>>>& Headers() const { return headers_; }

  static std::string CanonicalKey(std::string_view key);

 private:
  std::vector<std::pair<std::string, std::vector<std::string>>> headers_;
};

// A carrier that holds the trace state itself. Note the orders: SetState takes the parent span id
// second, State gives the span id second.
class DelegatingCarrier : public virtual Carrier {
 public:
  struct TraceState {
    std::int64_t TraceID = 0;
    std::int64_t SpanID = 0;
    std::int64_t ParentSpanID = 0;
    bool Sampled = false;
  };

  virtual void GetBaggage(const std::function<void(std::string_view key, std::string_view value)>& handler) const = 0;
  virtual void SetBaggageItem(std::string_view key, std::string_view value) = 0;
  virtual void SetState(std::int64_t traceID, std::int64_t parentSpanID, std::int64_t spanID, bool sampled) = 0;
  virtual TraceState State() const = 0;
};

enum class PropagationError {
  InvalidCarrier,
  InvalidSpanContext,
  SpanContextNotFound,
  SpanContextCorrupted,
  UnsupportedFormat,
};

// A "Trace" error that stands for the given failure.
errors::Error NewPropagationError(PropagationError kind,
                                  std::source_location where = std::source_location::current());
// Whether the error is the given propagation failure.
bool IsPropagationError(const errors::Error& err, PropagationError kind);

}  // namespace dravik::tracer
