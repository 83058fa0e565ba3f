/*
 * Checks how the tracer builds spans and what they record: identity and parentage, sampling, tags,
 * logs and their cap, baggage, events, and propagation through contexts and carriers. Tests start
 * spans from a tracer wired to an in-memory recorder, then read the raw data either from the live
 * span or, after finishing, from the recorder. The last two tests cover the choice of the host's
 * IPv4 address and the values kept for address and name.
 */
#include "stats/tracer/tracer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "request/context.h"
#include "stats/tracer/context.h"
#include "stats/tracer/detail/host_address.h"
#include "stats/tracer/host_name.h"
#include "stats/tracer/span.h"
#include "tracer/recording.h"

namespace dravik::tracer {
namespace {

using testing::InMemoryRecorder;

// The sampler given to each tracer captures the fixture and counts its calls in sampleCalls, so
// these tracers must not start spans after the fixture is gone.
struct TracerFixture : ::testing::Test {
  std::shared_ptr<InMemoryRecorder> recorder = std::make_shared<InMemoryRecorder>();
  std::atomic<int> sampleCalls{0};

  void TearDown() override { recorder->Clear(); }

  // Replaces the recorder and the sampler in whatever options a test passes, so new traces start
  // out sampled; the other settings are kept.
  std::shared_ptr<Tracer> make(Options options = DefaultOptions()) {
    options.Recorder = recorder;
    options.ShouldSample = [this](std::int64_t) {
      ++sampleCalls;
      return true;
    };
    return NewWithOptions(std::move(options));
  }

  // Reads a span's data without finishing it, whereas recorder->Raw needs a recorded span. The
  // cast works only for the tracer's own span class.
  static RawSpan raw(const std::shared_ptr<Span>& s) { return std::dynamic_pointer_cast<span>(s)->Raw(); }
};

// A root uses one ID for both trace and span and has parent 0. The sampler is asked once per
// trace, so the count stays at 1 after the child is started.
TEST_F(TracerFixture, RootAndChildIdentity) {
  auto tr = make();
  auto root = tr->StartSpan("root");
  const SpanContext rc = root->Context();
  EXPECT_GT(rc.TraceID, 0);
  EXPECT_EQ(rc.TraceID, rc.SpanID);
  EXPECT_EQ(rc.ParentSpanID, 0);
  EXPECT_TRUE(rc.Sampled);
  EXPECT_EQ(sampleCalls.load(), 1);

  auto child = tr->StartSpan("child", {ChildOf(root)});
  const RawSpan cr = raw(child);
  EXPECT_EQ(cr.Context.TraceID, rc.TraceID);
  EXPECT_NE(cr.Context.SpanID, rc.SpanID);
  EXPECT_GE(cr.Context.SpanID, 0);
  EXPECT_EQ(cr.Context.ParentSpanID, rc.SpanID);
  EXPECT_EQ(cr.ParentSpanID, rc.SpanID);
  EXPECT_TRUE(cr.Context.Sampled);
  EXPECT_EQ(sampleCalls.load(), 1) << "a child takes its parent's sampling decision";
  // A duration of -1 marks a span that has not been finished.
  EXPECT_EQ(cr.Duration.count(), -1);
}

TEST_F(TracerFixture, ReferencesChooseTheParent) {
  auto tr = make();
  SpanContext first{.TraceID = 11, .ParentSpanID = 0, .SpanID = 12, .Sampled = false};
  SpanContext second{.TraceID = 21, .ParentSpanID = 0, .SpanID = 22, .Sampled = true};

  // The first reference wins outright: IDs and sampling decision come from it, even though the
  // second one is sampled.
  auto twoRefs = tr->StartSpan("x", {ChildOf(first), ChildOf(second)});
  EXPECT_EQ(twoRefs->Context().TraceID, 11);
  EXPECT_EQ(twoRefs->Context().ParentSpanID, 12);
  EXPECT_FALSE(twoRefs->Context().Sampled);

  // An empty reference counts as no reference, so the span becomes a root with equal trace and
  // span IDs.
  auto absent = tr->StartSpan("x", {ChildOf(std::optional<SpanContext>{})});
  EXPECT_EQ(absent->Context().TraceID, absent->Context().SpanID);
  EXPECT_EQ(absent->Context().ParentSpanID, 0);

  // A parent without a trace starts a new trace but remains the parent.
  auto noTrace = tr->StartSpan("x", {FollowsFrom(SpanContext{.TraceID = 0, .ParentSpanID = 0, .SpanID = 7})});
  const SpanContext nc = noTrace->Context();
  EXPECT_NE(nc.TraceID, 0);
  EXPECT_EQ(nc.TraceID, nc.SpanID);
  EXPECT_EQ(nc.ParentSpanID, 7);
  EXPECT_EQ(raw(noTrace).ParentSpanID, 7);
}

// Both times are built from wall-clock values, so the duration is exactly their difference of 1500
// ms and does not depend on how fast the test runs.
TEST_F(TracerFixture, StartOptionsTagsAndTime) {
  auto tr = make();
  const auto wall = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  auto s = tr->StartSpan("op", {StartTime(Time::FromWall(wall)), Tag("a", std::string("b"))});
  const RawSpan r = raw(s);
  EXPECT_EQ(r.Start.Wall, wall);
  ASSERT_EQ(r.Tags.size(), 1u);
  EXPECT_EQ(std::get<std::string>(r.Tags.at("a")), "b");

  s->FinishWithOptions({.FinishTime = Time::FromWall(wall + std::chrono::milliseconds(1500))});
  EXPECT_EQ(recorder->Raw(0).Duration, std::chrono::milliseconds(1500));
}

// The tag steers sampling only when its value is a uint16_t, and it is then not stored. As an int
// or a string it is an ordinary tag: the string "0" replaces the int 0 and the span stays sampled.
TEST_F(TracerFixture, SamplingPriorityTag) {
  auto tr = make();
  auto s = tr->StartSpan("op");
  s->SetTag("sampling.priority", std::uint16_t{0});
  EXPECT_FALSE(s->Context().Sampled);
  EXPECT_TRUE(raw(s).Tags.empty());
  s->SetTag("sampling.priority", std::uint16_t{1});
  EXPECT_TRUE(s->Context().Sampled);

  auto other = tr->StartSpan("op");
  other->SetTag("sampling.priority", 0);
  other->SetTag("sampling.priority", std::string("0"));
  EXPECT_TRUE(other->Context().Sampled);
  EXPECT_EQ(std::get<std::string>(raw(other).Tags.at("sampling.priority")), "0");
}

TEST_F(TracerFixture, TrimmedUnsampledSpansIgnoreTagsLogsAndBaggage) {
  Options options = DefaultOptions();
  options.TrimUnsampledSpans = true;
  auto tr = make(options);
  auto s = tr->StartSpan("op");
  // Sampling has to be switched off first: the sampler accepted the span, and trimming affects
  // only what is added once it is unsampled.
  s->SetTag("sampling.priority", std::uint16_t{0});
  s->SetTag("k", std::string("v"));
  s->LogEvent("e");
  s->LogKV({std::string("k"), 1});
  s->SetBaggageItem("b", "v");
  const RawSpan r = raw(s);
  EXPECT_TRUE(r.Tags.empty());
  EXPECT_TRUE(r.Logs.empty());
  EXPECT_EQ(s->BaggageItem("b"), "");
}

// The option drops what is logged while the span runs, but not the records handed over on
// finishing. Those keep their order, log records before bulk data, and a bulk entry with a zero
// time gets a real timestamp.
TEST_F(TracerFixture, DropAllLogsKeepsFinishRecords) {
  Options options = DefaultOptions();
  options.DropAllLogs = true;
  auto tr = make(options);
  auto s = tr->StartSpan("op");
  s->LogEvent("dropped");
  s->LogFields({Field::String("a", "b")});
  s->FinishWithOptions({.LogRecords = {LogRecord{Time::Now(), {Field::String("kept", "1")}}},
                        .BulkLogData = {LogData{Time{}, "bulk", std::nullopt}}});
  const RawSpan r = recorder->Raw(0);
  ASSERT_EQ(r.Logs.size(), 2u);
  EXPECT_EQ(r.Logs[0].Fields[0].Key(), "kept");
  EXPECT_EQ(r.Logs[1].Fields[0].Text(), "bulk");
  EXPECT_FALSE(r.Logs[1].Timestamp.IsZero());
}

// The index of a numbered log ("n" = i) or -1 for another record.
int logNumber(const LogRecord& record) {
  for (const auto& f : record.Fields) {
    if (f.Key() == "n") return static_cast<int>(f.IntValue());
  }
  return -1;
}

// Gives -1 for a record without a count, which no case in the table expects where a dropped-logs
// record should be.
std::int64_t droppedCount(const LogRecord& record) {
  for (const auto& f : record.Fields) {
    if (f.Key() == "dropped_log_count") return f.IntValue();
  }
  return -1;
}

// Beyond the cap the oldest and newest logs stay, and one record in between stands for the rest.
// With a cap of 100 and 120 logs, logs 1 to 49 stay, index 49 holds the record, and 71 to 120
// follow. Logs 50 to 70 are gone, so the count is 21 and the timestamp is that of log 70. The
// record takes a slot itself: a cap of 1 leaves nothing else, and 3 of 3 logs are dropped. A cap
// of 0 means no limit.
TEST_F(TracerFixture, LogCapKeepsOldestAndNewest) {
  struct Case {
    int max;
    int logs;
    std::size_t size;
    int droppedAt;          // position of the dropped-logs record, -1 for none
    std::int64_t dropped;   // its count
    int timestampOf;        // the log whose timestamp it carries
  };
  const Case cases[] = {
      {100, 100, 100, -1, 0, 0},  {100, 101, 100, 49, 2, 51}, {100, 120, 100, 49, 21, 70},
      {1, 3, 1, 0, 3, 3},         {0, 150, 150, -1, 0, 0},    {10, 11, 10, 4, 2, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "max " << c.max << " logs " << c.logs);
    Options options = DefaultOptions();
    options.MaxLogsPerSpan = c.max;
    // Each case has its own recorder, so Raw(0) is that case's span.
    auto local = std::make_shared<InMemoryRecorder>();
    options.Recorder = local;
    auto tr = NewWithOptions(options);
    auto s = tr->StartSpan("op");
    const auto base = std::chrono::system_clock::time_point(std::chrono::seconds(1000));
    std::vector<LogRecord> records;
    for (int i = 1; i <= c.logs; ++i) {
      records.push_back(LogRecord{Time::FromWall(base + std::chrono::seconds(i)), {Field::Int("n", i)}});
    }
    s->FinishWithOptions({.LogRecords = records});
    const RawSpan r = local->Raw(0);
    // The raw data was copied out above, so clearing here only releases the span, which would
    // otherwise keep its tracer and recorder alive.
    local->Clear();
    ASSERT_EQ(r.Logs.size(), c.size);
    if (c.droppedAt < 0) {
      for (std::size_t i = 0; i < r.Logs.size(); ++i) EXPECT_EQ(logNumber(r.Logs[i]), static_cast<int>(i) + 1);
      continue;
    }
    const auto at = static_cast<std::size_t>(c.droppedAt);
    for (std::size_t i = 0; i < at; ++i) EXPECT_EQ(logNumber(r.Logs[i]), static_cast<int>(i) + 1);
    EXPECT_EQ(droppedCount(r.Logs[at]), c.dropped);
    EXPECT_EQ(r.Logs[at].Timestamp.Wall, base + std::chrono::seconds(c.timestampOf));
    ASSERT_EQ(r.Logs[at].Fields.size(), 3u);
    EXPECT_EQ(r.Logs[at].Fields[0].Text(), "dropped Span logs");
    EXPECT_EQ(r.Logs[at].Fields[2].Key(), "component");
    // Everything after it runs oldest to newest and ends with the last log.
    for (std::size_t i = at + 1; i < r.Logs.size(); ++i) {
      // For 120 logs under a cap of 100, index 50 must hold log 120 - (99 - 50) = 71 and index 99
      // log 120.
      EXPECT_EQ(logNumber(r.Logs[i]), c.logs - static_cast<int>(r.Logs.size() - 1 - i));
    }
  }
}

// Malformed LogKV calls still leave a log each. The odd argument count and the non-string key both
// become a record with the error and the name of the function, so five calls give five records.
TEST_F(TracerFixture, LoggingOperations) {
  auto tr = make();
  auto s = tr->StartSpan("op");
  // Taken before the first log, so it is a lower bound for that log's timestamp.
  const auto before = std::chrono::system_clock::now();
  s->LogEvent("x");
  s->LogKV({std::string("a"), 1});
  s->LogKV({std::string("a"), 1, std::string("b")});
  s->LogKV({1, 2});
  s->LogEventWithPayload("y", std::string("p"));
  const RawSpan r = raw(s);
  ASSERT_EQ(r.Logs.size(), 5u);

  ASSERT_EQ(r.Logs[0].Fields.size(), 1u);
  EXPECT_EQ(r.Logs[0].Fields[0], Field::String("event", "x"));
  EXPECT_GE(r.Logs[0].Timestamp.Wall, before);

  EXPECT_EQ(r.Logs[1].Fields, std::vector<Field>{Field::Int32("a", 1)});

  for (int i : {2, 3}) {
    ASSERT_EQ(r.Logs[i].Fields.size(), 2u);
    EXPECT_EQ(r.Logs[i].Fields[0].Key(), "error.object");
    EXPECT_EQ(r.Logs[i].Fields[0].GetKind(), Field::Kind::Error);
    EXPECT_EQ(r.Logs[i].Fields[1], Field::String("function", "LogKV"));
  }

  EXPECT_EQ(r.Logs[4].Fields, (std::vector<Field>{Field::String("event", "y"), Field::Object("payload", "p")}));
}

// A context is a snapshot: the one taken before SetBaggageItem keeps its null baggage, and
// WithBaggageItem returns a changed copy while the original still says "blue".
TEST_F(TracerFixture, BaggageCopiesAreIndependent) {
  auto tr = make();
  auto s = tr->StartSpan("op");
  const SpanContext before = s->Context();
  s->SetBaggageItem("Colour", "blue");
  const SpanContext after = s->Context();
  EXPECT_EQ(before.Baggage, nullptr);
  ASSERT_NE(after.Baggage, nullptr);
  EXPECT_EQ(after.Baggage->at("Colour"), "blue");
  EXPECT_EQ(s->BaggageItem("Colour"), "blue");
  EXPECT_EQ(s->BaggageItem("absent"), "");

  const SpanContext changed = after.WithBaggageItem("Colour", "red");
  EXPECT_EQ(after.Baggage->at("Colour"), "blue");
  EXPECT_EQ(changed.Baggage->at("Colour"), "red");

  // Children copy the baggage; iteration stops when the handler says so.
  auto child = tr->StartSpan("child", {ChildOf(changed.WithBaggageItem("z", "1"))});
  int seen = 0;
  // The handler returns false on its first call, so iteration must stop after one of the two
  // items.
  child->Context().ForeachBaggageItem([&](std::string_view, std::string_view) { return ++seen < 1; });
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(child->BaggageItem("z"), "1");
}

TEST_F(TracerFixture, InheritedBaggageIsBounded) {
  auto tr = make();
  SpanContext parent{.TraceID = 1, .ParentSpanID = 0, .SpanID = 2, .Sampled = true};
  // The zero-padded numbers make text order match numeric order, so "k000" sorts first and is
  // expected to survive the limit.
  for (int i = 0; i < 100; ++i) parent = parent.WithBaggageItem(fmt::format("k{:03}", i), "v");
  auto child = tr->StartSpan("child", {ChildOf(parent)});
  EXPECT_EQ(child->Context().Baggage->size(), MaxBaggageItems);
  EXPECT_EQ(child->BaggageItem("k000"), "v");

  SpanContext large{.TraceID = 1, .ParentSpanID = 0, .SpanID = 2};
  // The value of "a" alone is MaxBaggageBytes long, so with its key it exceeds that size. It is
  // left out, and the small item after it must still be inherited.
  large = large.WithBaggageItem("a", std::string(MaxBaggageBytes, 'x')).WithBaggageItem("b", "small");
  auto bounded = tr->StartSpan("child", {ChildOf(large)});
  EXPECT_EQ(bounded->BaggageItem("a"), "");
  EXPECT_EQ(bounded->BaggageItem("b"), "small");
}

// Finish does not guard against repetition: each call hands the same span object to the recorder
// again.
TEST_F(TracerFixture, FinishedTwiceIsRecordedTwice) {
  auto tr = make();
  auto s = tr->StartSpan("op");
  s->Finish();
  s->Finish();
  ASSERT_EQ(recorder->Spans().size(), 2u);
  EXPECT_EQ(recorder->Spans()[0], recorder->Spans()[1]);
  EXPECT_GE(recorder->Raw(0).Duration.count(), 0);
}

TEST_F(TracerFixture, EventsReachTheListener) {
  std::vector<std::size_t> kinds;
  Options options = DefaultOptions();
  // The option is a factory that returns the listener. The list is checked right after Finish
  // without any waiting, so events have to arrive within the calls that cause them.
  options.NewSpanEventListener = [&kinds] {
    return [&kinds](const SpanEvent& e) { kinds.push_back(e.index()); };
  };
  auto tr = make(options);
  auto s = tr->StartSpan("op");
  s->SetTag("k", true);
  s->SetBaggageItem("b", "v");
  s->LogEvent("e");
  s->LogFields({Field::Bool("f", true)});
  s->Finish();
  // The numbers are the alternatives' positions in SpanEvent, one for each call from StartSpan to
  // Finish, in call order.
  EXPECT_EQ(kinds, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));
}

// Each of the 8 threads writes its own tag and baggage key 200 times, which leaves 8 of each. The
// 1600 logs shrink to 100 under the default cap.
TEST_F(TracerFixture, ConcurrentUseOfOneSpan) {
  auto tr = make();
  auto s = tr->StartSpan("op");
  std::vector<std::jthread> tasks;
  for (int t = 0; t < 8; ++t) {
    tasks.emplace_back([s, t] {
      for (int i = 0; i < 200; ++i) {
        s->SetTag(fmt::format("t{}", t), i);
        s->LogKV({std::string("i"), i});
        s->SetBaggageItem(fmt::format("b{}", t), "v");
        (void)s->Context();
        (void)s->Operation();
      }
    });
  }
  // Destroying the jthreads joins them, so nothing touches the span while it is being finished.
  tasks.clear();
  s->Finish();
  const RawSpan r = recorder->Raw(0);
  EXPECT_EQ(r.Tags.size(), 8u);
  EXPECT_EQ(r.Logs.size(), 100u);
  EXPECT_EQ(r.Context.Baggage->size(), 8u);
}

TEST_F(TracerFixture, SpansTravelInRequestContexts) {
  auto tr = make();
  const request::Context empty;
  EXPECT_EQ(SpanFromContext(empty), nullptr);
  EXPECT_FALSE(SpanContextFromContext(empty));
  auto s = tr->StartSpan("op");
  const auto ctx = ContextWithSpan(empty, s);
  EXPECT_EQ(SpanFromContext(ctx), s);
  auto child = tr->StartSpan("child", {ChildOf(SpanFromContext(ctx))});
  EXPECT_EQ(child->Context().ParentSpanID, s->Context().SpanID);
}

// Binary is accepted but carries nothing: Inject leaves the carrier empty, and Extract succeeds
// with an empty optional. The outer check is for an error, the inner one for a context. A value
// outside the enumeration is an error in both directions.
TEST_F(TracerFixture, BinaryAndUnknownFormats) {
  auto tr = make();
  const SpanContext ctx = tr->StartSpan("op")->Context();
  TextMapCarrier carrier;
  EXPECT_TRUE(tr->Inject(ctx, Format::Binary, carrier));
  EXPECT_TRUE(carrier.Entries().empty());
  auto extracted = tr->Extract(Format::Binary, carrier);
  ASSERT_TRUE(extracted);
  EXPECT_FALSE(*extracted);

  const auto unknown = static_cast<Format>(42);
  auto injected = tr->Inject(ctx, unknown, carrier);
  ASSERT_FALSE(injected);
  EXPECT_TRUE(IsPropagationError(injected.error(), PropagationError::UnsupportedFormat));
  auto out = tr->Extract(unknown, carrier);
  ASSERT_FALSE(out);
  EXPECT_TRUE(IsPropagationError(out.error(), PropagationError::UnsupportedFormat));
}

TEST(HostIPv4, FirstNonLoopbackIPv4Form) {
  using detail::InterfaceAddress;
  // Bytes that are not set stay zero in both helpers; v6 takes pairs of index and value so that
  // only the nonzero bytes are listed.
  auto v4 = [](std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    InterfaceAddress x{InterfaceAddress::Family::IPv4, {}};
    x.bytes[0] = a, x.bytes[1] = b, x.bytes[2] = c, x.bytes[3] = d;
    return x;
  };
  auto v6 = [](std::initializer_list<std::pair<int, std::uint8_t>> set) {
    InterfaceAddress x{InterfaceAddress::Family::IPv6, {}};
    for (auto [i, v] : set) x.bytes[static_cast<std::size_t>(i)] = v;
    return x;
  };
  const InterfaceAddress loop6 = v6({{15, 1}});
  const InterfaceAddress global6 = v6({{0, 0x20}, {1, 0x01}, {15, 9}});
  // Ten zero bytes followed by two of 0xff form an IPv4-mapped IPv6 address, here for 192.168.1.1.
  const InterfaceAddress mapped = v6({{10, 0xff}, {11, 0xff}, {12, 192}, {13, 168}, {14, 1}, {15, 1}});

  std::vector<InterfaceAddress> onlyLoopback{v4(127, 0, 0, 1), v4(127, 1, 2, 3), loop6};
  EXPECT_EQ(detail::FirstIPv4(onlyLoopback), 0u);
  std::vector<InterfaceAddress> mixed{v4(127, 0, 0, 1), loop6, global6, v4(10, 1, 2, 3), v4(10, 9, 9, 9)};
  EXPECT_EQ(detail::FirstIPv4(mixed), 10u * (1u << 24) + 1u * (1u << 16) + 2u * (1u << 8) + 3u);
  // An entry of another family is skipped, and a mapped address counts as IPv4, so it wins over
  // the plain one behind it.
  std::vector<InterfaceAddress> mappedFirst{{InterfaceAddress::Family::Other, {}}, mapped, v4(10, 1, 2, 3)};
  EXPECT_EQ(detail::FirstIPv4(mappedFirst), detail::ip2int(192, 168, 1, 1));
  EXPECT_EQ(detail::FirstIPv4({}), 0u);
}

// The kept address and name are the system's own, from every thread.
TEST(HostIPv4, KeptAddressAndNameMatchTheSystem) {
  char name[256] = {};
  // The buffer is zeroed and its last byte is withheld from the call, so the name ends in a zero
  // byte even if it was cut.
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  std::vector<std::jthread> threads;
  std::atomic<int> mismatches = 0;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 100; ++j) {
        if (HostIPv4() != detail::ReadHostIPv4() || HostName() != name) ++mismatches;
      }
    });
  }
  // Joins the threads before the count is read.
  threads.clear();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace dravik::tracer
