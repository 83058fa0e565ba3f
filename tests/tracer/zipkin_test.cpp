/*
 * Checks the conversion of finished spans into Zipkin's Thrift records and the bytes those records
 * have on the wire. The byte tests build records by hand and compare the encoding in both
 * directions. The conversion tests finish spans on a tracer with an in-memory recorder, convert
 * them, and pass the result through Encode and Decode before comparing it. They therefore see what
 * a reader would receive, including which optional fields are present.
 */
#include "stats/tracer/zipkin.h"

#include <gtest/gtest.h>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "stats/tracer/detail/zipkin_conversion.h"
#include "stats/tracer/zipkincore/annotation_type.h"
#include "stats/tracer/zipkincore/codec.h"
#include "tracer/recording.h"

namespace dravik::tracer {
namespace {

namespace zc = zipkincore;

// Takes ints so that values above 0x7F can be listed without a narrowing error. Zero bytes are
// kept, where a plain string literal would end at the first one.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

template <class Record>
std::string encodeRecord(const Record& record) {
  auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
  // The two zeros mean no limit on string and container sizes. The strict flags concern message
  // headers, and a bare struct has none, so they do not affect these bytes.
  apache::thrift::protocol::TBinaryProtocolT<apache::thrift::transport::TMemoryBuffer> protocol(buffer, 0, 0, false,
                                                                                                 true);
  record.write(&protocol);
  return buffer->getBufferAsString();
}

// The port is set to 0 explicitly, while ipv6 is left unset and so takes no space in the encoding.
zc::Endpoint endpoint(std::int32_t ipv4, std::string service) {
  zc::Endpoint e;
  e.__set_ipv4(ipv4);
  e.__set_port(0);
  e.__set_service_name(std::move(service));
  return e;
}

// In the Thrift binary protocol a field is a type byte, a two-byte ID and its value, with numbers
// in big-endian order and strings behind a four-byte length. A single zero byte ends the struct.
TEST(SpanRecordBytes, EndpointAndBinaryAnnotation) {
  EXPECT_EQ(encodeRecord(endpoint(0x0A010203, "dravik")),
            bytes({0x08, 0x00, 0x01, 0x0A, 0x01, 0x02, 0x03, 0x06, 0x00, 0x02, 0x00, 0x00, 0x0B, 0x00, 0x03, 0x00,
                   0x00, 0x00, 0x06}) +
                "dravik" + bytes({0x00}));
  // The address does not fit a positive int32, so it is stored as a negative number. Its four
  // bytes, which follow the three-byte field header, must still read C0 A8 01 01.
  const std::string high = encodeRecord(endpoint(static_cast<std::int32_t>(0xC0A80101u), ""));
  EXPECT_EQ(high.substr(3, 4), bytes({0xC0, 0xA8, 0x01, 0x01}));

  zc::BinaryAnnotation annotation;
  annotation.__set_key("k");
  annotation.__set_value("v");
  annotation.__set_annotation_type(zc::AnnotationType::STRING);
  // The host was not set and is left out, so the struct ends right after the annotation type,
  // which is written as a four-byte integer.
  EXPECT_EQ(encodeRecord(annotation), bytes({0x0B, 0, 1, 0, 0, 0, 1, 'k', 0x0B, 0, 2, 0, 0, 0, 1, 'v', 0x08, 0, 3,
                                             0, 0, 0, 6, 0x00}));
}

// The two annotation lists are written even when empty, with an element type and a count of 0,
// while unset optional fields leave no bytes at all.
TEST(SpanRecordBytes, SpanWithoutOptionalFields) {
  zc::Span span;
  span.__set_trace_id(1);
  span.__set_name("n");
  span.__set_id(2);
  const auto encoded = zc::Encode(span);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(*encoded, bytes({0x0A, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1,   // trace id
                             0x0B, 0, 3, 0, 0, 0, 1, 'n',          // name
                             0x0A, 0, 4, 0, 0, 0, 0, 0, 0, 0, 2,   // id
                             0x0F, 0, 6, 0x0C, 0, 0, 0, 0,         // no annotations
                             0x0F, 0, 8, 0x0C, 0, 0, 0, 0,         // no binary annotations
                             0x00}));

  span.__set_parent_id(3);
  span.__set_debug(true);
  span.__set_timestamp(4);
  span.__set_duration(5);
  span.__set_trace_id_high(6);
  const auto full = zc::Encode(span);
  ASSERT_TRUE(full);
  // The trace ID takes 11 bytes, the name 3 + 4 + 1 = 8 and the ID 11, so the parent ID starts at
  // offset 30.
  EXPECT_EQ(full->substr(30, 11), bytes({0x0A, 0, 5, 0, 0, 0, 0, 0, 0, 0, 3}));
  // The last 38 bytes are the debug flag with 4, three 64-bit fields with 11 each, and the closing
  // zero byte.
  EXPECT_EQ(full->substr(full->size() - 38), bytes({0x02, 0, 9, 1,                          //
                                                    0x0A, 0, 10, 0, 0, 0, 0, 0, 0, 0, 4,  //
                                                    0x0A, 0, 11, 0, 0, 0, 0, 0, 0, 0, 5,  //
                                                    0x0A, 0, 12, 0, 0, 0, 0, 0, 0, 0, 6, 0x00}));
}

// A reader can step over field 2 because its type and length are on the wire. The annotation lists
// are missing too, and decoding still succeeds.
TEST(SpanRecordBytes, ReadingSkipsUnknownFields) {
  // trace id, then a field 2 that the record does not define, then name and id.
  const std::string wire = bytes({0x0A, 0, 1, 0, 0, 0, 0, 0, 0, 0, 9, 0x0B, 0, 2, 0, 0, 0, 2, 'z', 'z', 0x0B, 0, 3,
                                  0, 0, 0, 1, 'n', 0x0A, 0, 4, 0, 0, 0, 0, 0, 0, 0, 7, 0x00});
  auto span = zc::Decode(wire);
  ASSERT_TRUE(span) << span.error().Text();
  EXPECT_EQ(span->trace_id, 9);
  EXPECT_EQ(span->name, "n");
  EXPECT_EQ(span->id, 7);
  EXPECT_FALSE(span->__isset.parent_id);

  // 15 bytes cover the trace ID and end inside the length of field 2, so decoding must report an
  // error, not a partial span.
  EXPECT_FALSE(zc::Decode(wire.substr(0, 15)));
}

// A number without a name gives "<UNSET>", not an error, whereas parsing an unknown name fails.
// Names are case-sensitive, so "string" is refused.
TEST(SpanRecordBytes, AnnotationTypeNames) {
  EXPECT_EQ(zc::AnnotationTypeString(6), "STRING");
  EXPECT_EQ(zc::AnnotationTypeString(0), "BOOL");
  EXPECT_EQ(zc::AnnotationTypeString(7), "<UNSET>");
  auto ok = zc::AnnotationTypeFromString("STRING");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, zc::AnnotationType::STRING);
  auto bad = zc::AnnotationTypeFromString("string");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Msg, "not a valid AnnotationType string");
}

// The recorder is declared before the tracer because the tracer's initializer uses it. The local
// address is cast to a signed integer since the record stores it as an int32.
struct ConversionFixture : ::testing::Test {
  std::shared_ptr<testing::InMemoryRecorder> recorder = std::make_shared<testing::InMemoryRecorder>();
  std::shared_ptr<Tracer> tr = New(recorder);
  const std::int32_t localIPv4 = static_cast<std::int32_t>(HostIPv4());

  void TearDown() override { recorder->Clear(); }

  // The record of the span as it travels: converted, encoded and read back.
  zc::Span published(const std::shared_ptr<Span>& s) const {
    // After the round trip the __isset flags show which fields were really on the wire, not which
    // ones the conversion filled in.
    auto record = BuildZipkinThrift(s);
    EXPECT_TRUE(record);
    auto encoded = zc::Encode(*record);
    EXPECT_TRUE(encoded);
    auto decoded = zc::Decode(*encoded);
    EXPECT_TRUE(decoded);
    return *decoded;
  }

  // Returns the first match or null. The pointer refers into the given record, so that record has
  // to stay alive while it is used.
  static const zc::BinaryAnnotation* find(const zc::Span& s, std::string_view key) {
    for (const auto& b : s.binary_annotations) {
      if (b.key == key) return &b;
    }
    return nullptr;
  }
};

// Times travel in microseconds, so a finish 2500 µs after the start gives a duration of 2500. A
// root has no parent ID field at all, rather than a zero one. Without a component tag, "lc" falls
// back to "dravik", the same name its host carries.
TEST_F(ConversionFixture, RootSpan) {
  const auto start = std::chrono::system_clock::time_point(std::chrono::microseconds(1700000000123456));
  auto s = tr->StartSpan("root", {StartTime(Time::FromWall(start))});
  s->FinishWithOptions({.FinishTime = Time::FromWall(start + std::chrono::microseconds(2500))});
  const zc::Span r = published(s);

  EXPECT_EQ(r.trace_id, s->Context().TraceID);
  EXPECT_EQ(r.id, r.trace_id);
  EXPECT_FALSE(r.__isset.parent_id);
  EXPECT_EQ(r.name, "root");
  EXPECT_TRUE(r.__isset.timestamp);
  EXPECT_EQ(r.timestamp, 1700000000123456);
  EXPECT_TRUE(r.__isset.duration);
  EXPECT_EQ(r.duration, 2500);
  EXPECT_FALSE(r.__isset.debug);
  EXPECT_FALSE(r.__isset.trace_id_high);
  EXPECT_TRUE(r.annotations.empty());
  ASSERT_EQ(r.binary_annotations.size(), 1u);
  const auto& lc = r.binary_annotations[0];
  EXPECT_EQ(lc.key, "lc");
  EXPECT_EQ(lc.value, "dravik");
  EXPECT_EQ(lc.annotation_type, zc::AnnotationType::STRING);
  ASSERT_TRUE(lc.__isset.host);
  EXPECT_EQ(lc.host.ipv4, localIPv4);
  EXPECT_EQ(lc.host.port, 0);
  EXPECT_EQ(lc.host.service_name, "dravik");
  EXPECT_FALSE(lc.host.__isset.ipv6);
}

TEST_F(ConversionFixture, SQLClientSpan) {
  auto parent = tr->StartSpan("api");
  auto s = tr->StartSpan("query", {ChildOf(parent), Tag("span.kind", SpanKindValue::Client), Tag("db.type", "sql"),
                                   Tag("db.instance", "dravik"), Tag("db.user", "api"),
                                   Tag("db.statement", "SELECT 1 WHERE a = $1")});
  s->Finish();
  const zc::Span r = published(s);
  EXPECT_EQ(r.trace_id, parent->Context().TraceID);
  ASSERT_TRUE(r.__isset.parent_id);
  EXPECT_EQ(r.parent_id, parent->Context().SpanID);
  // The "lc" annotation and the five tags; only "lc" carries a host.
  ASSERT_EQ(r.binary_annotations.size(), 6u);
  EXPECT_EQ(r.binary_annotations[0].key, "lc");
  EXPECT_EQ(r.binary_annotations[0].value, "dravik");
  for (std::size_t i = 1; i < r.binary_annotations.size(); ++i) {
    EXPECT_EQ(r.binary_annotations[i].annotation_type, zc::AnnotationType::STRING);
    EXPECT_FALSE(r.binary_annotations[i].__isset.host);
  }
  ASSERT_NE(find(r, "span.kind"), nullptr);
  EXPECT_EQ(find(r, "span.kind")->value, "client");
  EXPECT_EQ(find(r, "db.statement")->value, "SELECT 1 WHERE a = $1");
}

// Booleans become a single byte of 1 or 0 and raw bytes stay as they are, each with its own
// annotation type. Numbers are written as decimal text of type STRING, so 42 arrives as "42".
TEST_F(ConversionFixture, TagValuesByType) {
  auto s = tr->StartSpan("op", {Tag("component", "memcache")});
  s->SetTag("flag", true);
  s->SetTag("off", false);
  // The length is given because the data starts with a zero byte, at which a plain literal would
  // end.
  s->SetTag("raw", Bytes{std::string("\x00\xff", 2)});
  s->SetTag("n", 42);
  s->SetTag("http.status_code", std::uint16_t{503});
  s->SetTag("ratio", 0.25);
  // Longer than the default limit on tag values, so it must arrive cut to 65535 characters.
  s->SetTag("long", std::string(70000, 'x'));
  s->Finish();
  const zc::Span r = published(s);

  // The component tag supplies the value of "lc" and is also sent as an annotation of its own.
  EXPECT_EQ(r.binary_annotations[0].key, "lc");
  EXPECT_EQ(r.binary_annotations[0].value, "memcache");
  struct Want {
    std::string key;
    std::string value;
    zc::AnnotationType::type type;
  };
  const Want wants[] = {
      {"component", "memcache", zc::AnnotationType::STRING},
      {"flag", std::string(1, '\x01'), zc::AnnotationType::BOOL},
      {"off", std::string(1, '\x00'), zc::AnnotationType::BOOL},
      {"raw", std::string("\x00\xff", 2), zc::AnnotationType::BYTES},
      {"n", "42", zc::AnnotationType::STRING},
      {"http.status_code", "503", zc::AnnotationType::STRING},
      {"ratio", "0.25", zc::AnnotationType::STRING},
      {"long", std::string(65535, 'x'), zc::AnnotationType::STRING},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.key);
    const auto* b = find(r, w.key);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->value, w.value);
    EXPECT_EQ(b->annotation_type, w.type);
  }

  // The local component is never cut.
  auto wide = tr->StartSpan("op", {Tag("component", std::string(70000, 'c'))});
  wide->Finish();
  const zc::Span wr = published(wide);
  EXPECT_EQ(wr.binary_annotations[0].value.size(), 70000u);
  EXPECT_EQ(find(wr, "component")->value.size(), 65535u);
}

// A log whose only field is "event" becomes that field's plain text. With a further field the
// whole record becomes a JSON object in which even the number 3 is a string.
TEST_F(ConversionFixture, LogRecordsBecomeAnnotations) {
  const auto at = std::chrono::system_clock::time_point(std::chrono::microseconds(1000001));
  auto s = tr->StartSpan("op");
  s->FinishWithOptions(
      {.LogRecords = {LogRecord{Time::FromWall(at), {Field::String("event", "x")}},
                      LogRecord{Time::FromWall(at), {Field::String("event", "x"), Field::Int("n", 3)}}}});
  const zc::Span r = published(s);
  ASSERT_EQ(r.annotations.size(), 2u);
  EXPECT_EQ(r.annotations[0].value, "x");
  EXPECT_EQ(r.annotations[0].timestamp, 1000001);
  ASSERT_TRUE(r.annotations[0].__isset.host);
  EXPECT_EQ(r.annotations[0].host.service_name, "dravik");
  EXPECT_EQ(r.annotations[1].value, R"({"event":"x","n":"3"})");
}

TEST(MaterializeWithJSON, FieldKinds) {
  struct Case {
    std::vector<Field> fields;
    std::string want;
  };
  // Keys come out sorted, and a repeated key keeps its last value, so two "event" fields still
  // count as a lone event and give plain "b". Values are text, which keeps the largest 64-bit
  // number exact; floats get six decimals. The characters <, > and & are escaped, a missing error
  // reads <nil> in that escaped form, and an invalid byte turns into U+FFFD. A no-op field adds
  // nothing.
  const Case cases[] = {
      {{Field::String("event", "x")}, "x"},
      {{Field::String("b", "2"), Field::String("a", "1")}, R"({"a":"1","b":"2"})"},
      {{Field::String("event", "a"), Field::String("event", "b")}, "b"},
      {{Field::Bool("t", true), Field::Int32("i", -5), Field::Uint64("u", 18446744073709551615u)},
       R"({"i":"-5","t":"true","u":"18446744073709551615"})"},
      {{Field::Float64("f", 1.5), Field::Float32("g", 0.1f)}, R"({"f":"1.500000","g":"0.100000"})"},
      {{Field::Error("e", std::nullopt), Field::Error("err", std::string("boom"))}, R"({"e":"\u003cnil\u003e","err":"boom"})"},
      {{Field::String("html", "<a>&"), Field::String("bad", std::string("\xff", 1))},
       R"({"bad":"\ufffd","html":"\u003ca\u003e\u0026"})"},
      {{Field::Lazy([](FieldEncoder& e) { e.EmitString("lazy", "yes"); }), Field::Noop()}, R"({"lazy":"yes"})"},
      {{Field::Object("o", "{A:1}")}, R"({"o":"{A:1}"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::materializeWithJSON(c.fields), c.want);
}

TEST_F(ConversionFixture, DroppedLogsRecordAndCut) {
  Options options = DefaultOptions();
  options.Recorder = recorder;
  auto withCap = NewWithOptions(options);
  auto s = withCap->StartSpan("op");
  for (int i = 0; i < 120; ++i) s->LogEvent("e");
  s->Finish();
  const zc::Span r = published(s);
  ASSERT_EQ(r.annotations.size(), 100u);
  // With 120 logs under the default cap of 100, 49 old ones come first, so the record of the 21
  // dropped logs sits at index 49.
  EXPECT_EQ(r.annotations[49].value, R"({"component":"tracer","dropped_log_count":"21","event":"dropped Span logs"})");

  // The length limit applies to log annotations as well as to tags, so both values are cut to
  // their first three characters.
  options.MaxTagValueLength = 3;
  auto small = NewWithOptions(options);
  auto t = small->StartSpan("op");
  t->LogEvent("abcdef");
  t->SetTag("k", std::string("abcdef"));
  t->Finish();
  const zc::Span tr2 = published(t);
  EXPECT_EQ(tr2.annotations[0].value, "abc");
  EXPECT_EQ(find(tr2, "k")->value, "abc");
}

// 999 ns is cut down to 0 µs, not rounded up to 1, and the field is still present, so a very short
// span can be told from one without a duration.
TEST_F(ConversionFixture, SubMicrosecondDurationIsWrittenAsZero) {
  const auto start = Time::Now();
  auto s = tr->StartSpan("op", {StartTime(start)});
  // Both clock readings move by the same amount, so the duration is 999 ns whichever of them it is
  // taken from.
  Time finish = start;
  *finish.Mono += std::chrono::nanoseconds(999);
  finish.Wall += std::chrono::nanoseconds(999);
  s->FinishWithOptions({.FinishTime = finish});
  const zc::Span r = published(s);
  EXPECT_TRUE(r.__isset.duration);
  EXPECT_EQ(r.duration, 0);
}

// A null span yields an error result instead of a record.
TEST(BuildZipkinThrift, AbsentSpan) { EXPECT_FALSE(BuildZipkinThrift(nullptr)); }

}  // namespace
}  // namespace dravik::tracer
