/*
 * Moves a span context into and out of a carrier. textMapPropagator writes it as B3 text entries
 * and parses them back, checking each one; accessorPropagator exchanges typed values with a
 * DelegatingCarrier, so it has nothing to parse. Both first test whether the carrier offers the
 * interface they need and answer InvalidCarrier if it does not. Both extractions pass baggage
 * through BoundBaggage before sharing it as a constant map.
 */
#include "stats/tracer/detail/propagators.h"

#include <algorithm>
#include <cctype>

#include "stats/tracer/detail/hex.h"
#include "toolkit/parse_number.h"

namespace dravik::tracer::detail {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char because tolower is undefined for negative values other than
  // EOF.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Tries a boolean first, then a hexadecimal number, where any value but zero means sampled: 10, if
// not taken as a boolean, reads as 16 and gives true. Text that is neither gives no value, which
// Extract reports as corrupted.
std::optional<bool> parseSampled(std::string_view value) {
  if (auto flag = toolkit::ParseBool(value)) return flag;
  if (auto number = ParseHexUint(value)) return *number != 0;
  return std::nullopt;
}

}  // namespace

errors::Status textMapPropagator::Inject(const SpanContext& context, Carrier& carrier) const {
  auto* writer = dynamic_cast<TextMapWriter*>(&carrier);
  if (!writer) return std::unexpected(NewPropagationError(PropagationError::InvalidCarrier));
  writer->Set(fieldNameTraceID, FormatHexID(context.TraceID));
  writer->Set(fieldNameParentSpanID, FormatHexID(context.ParentSpanID));
  writer->Set(fieldNameSpanID, FormatHexID(context.SpanID));
  if (context.Sampled) writer->Set(fieldNameSampled, "1");
  context.ForeachBaggageItem([&](std::string_view key, std::string_view value) {
    writer->Set(std::string(prefixBaggage) + std::string(key), value);
    return true;
  });
  return {};
}

errors::Result<std::optional<SpanContext>> textMapPropagator::Extract(const Carrier& carrier) const {
  const auto* reader = dynamic_cast<const TextMapReader*>(&carrier);
  if (!reader) return std::unexpected(NewPropagationError(PropagationError::InvalidCarrier));

  int count = 0;
  SpanContext context;
  BaggageMap baggage;
  auto walked = reader->ForeachKey([&](std::string_view key, std::string_view value) -> errors::Status {
    // Names are compared in lower case because HTTP header names may arrive in any case. Baggage
    // keys are cut from the same lowered name, so Baggage-User comes out as user, while the value
    // keeps its case.
    const std::string name = lower(key);
    if (name == fieldNameTraceID || name == fieldNameParentSpanID || name == fieldNameSpanID) {
      const auto id = ParseHexID(value);
      if (!id) return std::unexpected(NewPropagationError(PropagationError::SpanContextCorrupted));
      if (name == fieldNameTraceID) {
        context.TraceID = *id;
      } else if (name == fieldNameParentSpanID) {
        context.ParentSpanID = *id;
      } else {
        context.SpanID = *id;
      }
      ++count;
    } else if (name == fieldNameSampled) {
      const auto sampled = parseSampled(value);
      if (!sampled) return std::unexpected(NewPropagationError(PropagationError::SpanContextCorrupted));
      context.Sampled = *sampled;
      ++count;
    } else if (name.starts_with(prefixBaggage)) {
      // When a key is repeated, the last value walked wins.
      baggage[name.substr(prefixBaggage.size())] = std::string(value);
    }
    return {};
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  // Baggage is not counted, so a carrier with baggage alone gives SpanContextNotFound; a count of
  // one to three means a partial context and gives SpanContextCorrupted.
  if (count < tracerStateFieldCount) {
    return std::unexpected(NewPropagationError(count == 0 ? PropagationError::SpanContextNotFound
                                                          : PropagationError::SpanContextCorrupted));
  }
  context.Baggage = std::make_shared<const BaggageMap>(BoundBaggage(baggage));
  return context;
}

errors::Status accessorPropagator::Inject(const SpanContext& context, Carrier& carrier) const {
  auto* delegate = dynamic_cast<DelegatingCarrier*>(&carrier);
  if (!delegate) return std::unexpected(NewPropagationError(PropagationError::InvalidCarrier));
  delegate->SetState(context.TraceID, context.ParentSpanID, context.SpanID, context.Sampled);
  context.ForeachBaggageItem([&](std::string_view key, std::string_view value) {
    delegate->SetBaggageItem(key, value);
    return true;
  });
  return {};
}

errors::Result<std::optional<SpanContext>> accessorPropagator::Extract(const Carrier& carrier) const {
  const auto* delegate = dynamic_cast<const DelegatingCarrier*>(&carrier);
  if (!delegate) return std::unexpected(NewPropagationError(PropagationError::InvalidCarrier));
  const auto state = delegate->State();
  SpanContext context;
  context.TraceID = state.TraceID;
  context.SpanID = state.SpanID;
  context.ParentSpanID = state.ParentSpanID;
  context.Sampled = state.Sampled;
  std::shared_ptr<BaggageMap> baggage;
  delegate->GetBaggage([&](std::string_view key, std::string_view value) {
    // Created at the first item, so a carrier without baggage costs no map and leaves
    // context.Baggage as SpanContext sets it up.
    if (!baggage) baggage = std::make_shared<BaggageMap>();
    (*baggage)[std::string(key)] = std::string(value);
  });
  if (baggage) context.Baggage = std::make_shared<const BaggageMap>(BoundBaggage(*baggage));
  return context;
}

}  // namespace dravik::tracer::detail
