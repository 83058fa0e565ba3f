/*
 * Handles the baggage of span contexts: walking it, extending it, comparing it and limiting its
 * size. Maps are shared between contexts, so a change builds a new map.
 */
#include "stats/tracer/span_context.h"

namespace dravik::tracer {

void SpanContext::ForeachBaggageItem(
    const std::function<bool(std::string_view key, std::string_view value)>& handler) const {
  if (!Baggage) return;
  for (const auto& [key, value] : *Baggage) {
    if (!handler(key, value)) return;
  }
}

SpanContext SpanContext::WithBaggageItem(std::string key, std::string value) const {
  // Copying the whole map keeps other contexts that share the old one unaffected.
  auto baggage = Baggage ? std::make_shared<BaggageMap>(*Baggage) : std::make_shared<BaggageMap>();
  (*baggage)[std::move(key)] = std::move(value);
  SpanContext copy = *this;
  copy.Baggage = std::move(baggage);
  return copy;
}

bool SpanContext::operator==(const SpanContext& other) const {
  // Absent baggage compares equal to an empty map.
  static const BaggageMap empty;
  const BaggageMap& mine = Baggage ? *Baggage : empty;
  const BaggageMap& theirs = other.Baggage ? *other.Baggage : empty;
  return TraceID == other.TraceID && ParentSpanID == other.ParentSpanID && SpanID == other.SpanID &&
         Sampled == other.Sampled && Debug == other.Debug && mine == theirs;
}

BaggageMap BoundBaggage(const BaggageMap& baggage) {
  if (baggage.size() <= MaxBaggageItems) {
    std::size_t total = 0;
    for (const auto& [key, value] : baggage) total += key.size() + value.size();
    if (total <= MaxBaggageBytes) return baggage;
  }
  BaggageMap bounded;
  std::size_t bytes = 0;
  for (const auto& [key, value] : baggage) {
    if (bounded.size() == MaxBaggageItems) break;
    // An item that is too big is skipped, not the end of the search: with sizes 5000, 4000 and
    // 100, the first and third are kept, 5100 bytes in total.
    if (bytes + key.size() + value.size() > MaxBaggageBytes) continue;
    bytes += key.size() + value.size();
    bounded.emplace(key, value);
  }
  return bounded;
}

}  // namespace dravik::tracer
