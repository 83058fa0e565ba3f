// The identity of a span as it travels between spans and processes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace dravik::tracer {

using BaggageMap = std::map<std::string, std::string, std::less<>>;

// Baggage that callers send is copied into every descendant span, so it is kept small: items
// beyond these limits are dropped (in key order) when a context is extracted or a child starts.
inline constexpr std::size_t MaxBaggageItems = 64;
inline constexpr std::size_t MaxBaggageBytes = 8192;  // keys and values together

// A value. Copies are independent, except that they share one baggage map until a copy is given
// a new one; the map itself is never changed once made.
struct SpanContext {
  std::int64_t TraceID = 0;  // 0: no trace yet
  std::int64_t ParentSpanID = 0;
  std::int64_t SpanID = 0;
  bool Sampled = false;
  std::shared_ptr<const BaggageMap> Baggage{};  // may be absent
  bool Debug = false;

  // Calls the handler for every item until it returns false.
  void ForeachBaggageItem(const std::function<bool(std::string_view key, std::string_view value)>& handler) const;

  // A copy whose baggage is a new map: every old item plus the given one, which replaces an item
  // of the same key. This context is left unchanged.
  SpanContext WithBaggageItem(std::string key, std::string value) const;

  bool operator==(const SpanContext& other) const;
};

// The first items of the map, in key order, that fit the baggage limits.
BaggageMap BoundBaggage(const BaggageMap& baggage);

}  // namespace dravik::tracer
