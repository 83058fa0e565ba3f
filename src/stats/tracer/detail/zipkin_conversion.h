// The steps of the span-record conversion.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "stats/tracer/span.h"
#include "stats/tracer/zipkincore/zipkincore_types.h"

namespace dravik::tracer::detail {

// Collects typed log fields as texts; a later field replaces an earlier one of the same key.
class fieldsAsMap final : public FieldEncoder {
 public:
  void EmitString(std::string_view key, std::string_view value) override;
  void EmitBool(std::string_view key, bool value) override;
  void EmitInt(std::string_view key, std::int64_t value) override;
  void EmitInt32(std::string_view key, std::int32_t value) override;
  void EmitInt64(std::string_view key, std::int64_t value) override;
  void EmitUint32(std::string_view key, std::uint32_t value) override;
  void EmitUint64(std::string_view key, std::uint64_t value) override;
  void EmitFloat32(std::string_view key, float value) override;
  void EmitFloat64(std::string_view key, double value) override;
  void EmitObject(std::string_view key, std::string_view text) override;
  void EmitLazyLogger(const LazyLogger& logger) override;

  const std::map<std::string, std::string, std::less<>>& Values() const { return values_; }

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

// The annotation text of a log record: the event text alone when "event" is the only key, else
// the JSON object of every field as text, keys sorted.
std::string materializeWithJSON(const std::vector<Field>& fields);

std::vector<zipkincore::Annotation> buildAnnotations(const RawSpan& raw, const zipkincore::Endpoint& local,
                                                     int maxLength);
std::vector<zipkincore::BinaryAnnotation> buildBinaryAnnotations(const RawSpan& raw,
                                                                 const zipkincore::Endpoint& local,
                                                                 int maxLength);
// One tag as a binary annotation without a host.
zipkincore::BinaryAnnotation buildBinaryAnnotation(const std::string& key, const TagValue& value, int maxLength);

}  // namespace dravik::tracer::detail
