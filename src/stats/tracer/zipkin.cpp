/*
 * Turns a finished span into a Zipkin Thrift record. BuildZipkinThrift copies the span's data,
 * describes the local endpoint and fills in the ids and times; the log records become annotations
 * and the tags become binary annotations. Log fields pass through a map of strings on the way, so
 * their original types are lost, while text, byte and flag tags keep a type of their own.
 */
#include "stats/tracer/zipkin.h"

#include <nlohmann/json.hpp>

#include "json/json.h"
#include "stats/tracer/detail/zipkin_conversion.h"

namespace dravik::tracer {

namespace detail {

void fieldsAsMap::EmitString(std::string_view key, std::string_view value) {
  // When a key repeats within one log record, the last value wins.
  values_.insert_or_assign(std::string(key), std::string(value));
}
void fieldsAsMap::EmitBool(std::string_view key, bool value) { EmitString(key, value ? "true" : "false"); }
void fieldsAsMap::EmitInt(std::string_view key, std::int64_t value) { EmitString(key, fmt::format("{}", value)); }
void fieldsAsMap::EmitInt32(std::string_view key, std::int32_t value) { EmitString(key, fmt::format("{}", value)); }
void fieldsAsMap::EmitInt64(std::string_view key, std::int64_t value) { EmitString(key, fmt::format("{}", value)); }
void fieldsAsMap::EmitUint32(std::string_view key, std::uint32_t value) {
  EmitString(key, fmt::format("{}", value));
}
void fieldsAsMap::EmitUint64(std::string_view key, std::uint64_t value) {
  EmitString(key, fmt::format("{}", value));
}
void fieldsAsMap::EmitFloat32(std::string_view key, float value) {
  // Fixed to six decimals, so 0.5 becomes "0.500000", unlike the shortest form that DefaultText
  // gives for tags.
  EmitString(key, fmt::format("{:.6f}", static_cast<double>(value)));
}
void fieldsAsMap::EmitFloat64(std::string_view key, double value) { EmitString(key, fmt::format("{:.6f}", value)); }
void fieldsAsMap::EmitObject(std::string_view key, std::string_view text) { EmitString(key, text); }
void fieldsAsMap::EmitLazyLogger(const LazyLogger& logger) {
  // The lazy logger writes its fields back into this same map; an empty one adds nothing.
  if (logger) logger(*this);
}

std::string materializeWithJSON(const std::vector<Field>& fields) {
  fieldsAsMap map;
  for (const auto& field : fields) field.Marshal(map);
  const auto& values = map.Values();
  // A record with nothing but an event is published as the bare text. Otherwise the fields become
  // a JSON object whose values are all strings, in key order as far as the map supplies them.
  if (values.size() == 1 && values.begin()->first == "event") return values.begin()->second;
  json::Value object = json::Value::object();
  for (const auto& [key, value] : values) object[key] = value;
  return json::Write(object);
}

namespace {

std::string cut(std::string text, int maxLength) {
  // A negative limit counts as 0 and gives an empty text. Without the clamp, the conversion to an
  // unsigned type would turn it into a huge limit that cuts nothing.
  const auto max = static_cast<std::size_t>(std::max(maxLength, 0));
  if (text.size() > max) text.resize(max);
  return text;
}

}  // namespace

std::vector<zipkincore::Annotation> buildAnnotations(const RawSpan& raw, const zipkincore::Endpoint& local,
                                                     int maxLength) {
  std::vector<zipkincore::Annotation> annotations;
  annotations.reserve(raw.Logs.size() + 2);
  for (const auto& record : raw.Logs) {
    zipkincore::Annotation annotation;
    annotation.__set_timestamp(TimeToMicrosecondsSinceEpochInt64(record.Timestamp));
    annotation.__set_value(cut(materializeWithJSON(record.Fields), maxLength));
    annotation.__set_host(local);
    annotations.push_back(std::move(annotation));
  }
  return annotations;
}

zipkincore::BinaryAnnotation buildBinaryAnnotation(const std::string& key, const TagValue& value, int maxLength) {
  zipkincore::BinaryAnnotation annotation;
  annotation.__set_key(key);
  if (const auto* text = std::get_if<std::string>(&value)) {
    annotation.__set_value(cut(*text, maxLength));
    annotation.__set_annotation_type(zipkincore::AnnotationType::STRING);
  } else if (const auto* bytes = std::get_if<Bytes>(&value)) {
    annotation.__set_value(cut(bytes->data, maxLength));
    annotation.__set_annotation_type(zipkincore::AnnotationType::BYTES);
  } else if (const auto* flag = std::get_if<bool>(&value)) {
    // A flag is one raw byte, 1 or 0, and is not subject to the length limit.
    annotation.__set_value(std::string(1, *flag ? '\x01' : '\x00'));
    annotation.__set_annotation_type(zipkincore::AnnotationType::BOOL);
  } else {
    // Numbers, span kinds and object values are published as text: the integer 42 becomes "42"
    // with type STRING.
    annotation.__set_value(cut(DefaultText(value), maxLength));
    annotation.__set_annotation_type(zipkincore::AnnotationType::STRING);
  }
  return annotation;
}

std::vector<zipkincore::BinaryAnnotation> buildBinaryAnnotations(const RawSpan& raw,
                                                                 const zipkincore::Endpoint& local,
                                                                 int maxLength) {
  std::vector<zipkincore::BinaryAnnotation> annotations;
  annotations.reserve(raw.Tags.size() + 2);

  // The local component: the "component" tag when there is one, else the service. Never cut.
  zipkincore::BinaryAnnotation component;
  component.__set_key("lc");
  const auto it = raw.Tags.find(TagComponent);
  component.__set_value(it == raw.Tags.end() ? local.service_name : DefaultText(it->second));
  component.__set_annotation_type(zipkincore::AnnotationType::STRING);
  component.__set_host(local);
  annotations.push_back(std::move(component));

  // The "component" tag is not left out here, so it appears both under "lc" and under its own key.
  for (const auto& [key, value] : raw.Tags) annotations.push_back(buildBinaryAnnotation(key, value, maxLength));
  return annotations;
}

}  // namespace detail

// Returns nothing for a null pointer or for a span of another implementation. Raw() takes the
// span's lock, so this must not be called from inside RecordSpan or an EventFinish listener, where
// the same thread already holds that non-recursive mutex; a recorder has to convert the span
// later.
std::optional<zipkincore::Span> BuildZipkinThrift(const std::shared_ptr<Span>& s) {
  const auto* own = dynamic_cast<const span*>(s.get());
  if (!own) return std::nullopt;
  // A private copy, so the conversion never races a late change of the span.
  const RawSpan raw = own->Raw();
  const auto& options = own->Owner().options();

  zipkincore::Endpoint local;
  // The field is signed, so an address with its top bit set becomes a negative number with the
  // same bits.
  local.__set_ipv4(static_cast<std::int32_t>(HostIPv4()));
  local.__set_port(0);
  local.__set_service_name(options.Service);

  zipkincore::Span record;
  record.__set_trace_id(raw.Context.TraceID);
  record.__set_id(raw.Context.SpanID);
  // A root leaves the parent id unset instead of publishing 0.
  if (raw.Context.ParentSpanID != 0) record.__set_parent_id(raw.Context.ParentSpanID);
  record.__set_name(raw.Operation);
  record.__set_timestamp(TimeToMicrosecondsSinceEpochInt64(raw.Start));
  // Nanoseconds are cut to whole microseconds: 1999 becomes 1, and the -1 of an open span becomes
  // 0.
  record.__set_duration(raw.Duration.count() / 1000);
  if (raw.Context.Debug) record.__set_debug(true);
  record.annotations = detail::buildAnnotations(raw, local, options.MaxTagValueLength);
  // Assigning the member directly does not mark it as present, as the __set_ calls do, so the flag
  // is set by hand.
  record.__isset.annotations = true;
  record.binary_annotations = detail::buildBinaryAnnotations(raw, local, options.MaxTagValueLength);
  record.__isset.binary_annotations = true;
  return record;
}

}  // namespace dravik::tracer
