/*
 * Checks that finished spans reach a publisher as encoded records, and what happens to them when
 * the publisher refuses, the queue is full, no worker runs or the recorder is closed. Each test
 * finishes spans through a tracer, or hands one to the recorder directly, and worker threads pass
 * them on to a fake publisher that keeps the messages. Since publishing happens on other threads,
 * results are read after Close has drained the queue, or after a bounded wait. The publisher and
 * the logger belong to the fixture and outlive the recorders made in the tests.
 */
#include "stats/tracer/recorder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "config/keys_service.h"
#include "config/store.h"
#include "logger/logger.h"
#include "stats/tracer/zipkincore/codec.h"
#include "support/recording_publisher.h"
#include "support/wait.h"
#include "toolkit/no_wait_thread.h"

namespace dravik::tracer {
namespace {

namespace zc = zipkincore;

using FakePublisher = testsupport::RecordingPublisher<BRISQPublisher>;

struct LoggedEntry {
  unsigned level;
  std::string message;
  std::string errorMessage;
  json::Value data;
};

// Reports every level as enabled, so no entry is held back before it reaches Emit. Workers may
// emit while the test thread reads, so the list is guarded by a mutex and Entries returns a copy.
class CapturingLogger final : public logger::Logger {
 public:
  bool Enabled(unsigned) const override { return true; }
  void Emit(const request::Context&, unsigned level, logger::ErrorArg err, const logger::Data* data,
            std::string message, bool) override {
    // An error argument without a record gives an empty message. The data starts as an empty
    // object, so an entry logged without data still holds an object.
    LoggedEntry entry{level, std::move(message), err.Record() ? err.Record()->Msg : "", json::Value::object()};
    if (data) {
      for (const auto& [k, v] : *data) entry.data[k] = v;
    }
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(entry));
  }
  std::vector<LoggedEntry> Entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<LoggedEntry> entries_;
};

struct RecorderFixture : ::testing::Test {
  std::shared_ptr<FakePublisher> publisher = std::make_shared<FakePublisher>();
  std::shared_ptr<CapturingLogger> log = std::make_shared<CapturingLogger>();

  static std::shared_ptr<Tracer> tracerFor(std::shared_ptr<SpanRecorder> recorder) { return New(std::move(recorder)); }
};

// Tags come out in key order behind the leading "lc" annotation: span.kind is given first but
// lands after peer.service. The route ends in the trace ID in hex, so 255 gives "ff".
TEST_F(RecorderFixture, FinishedSpanIsPublishedAndDecodesBack) {
  auto recorder = std::make_shared<BRISQRecorder>(log, publisher, 2);
  auto tr = tracerFor(recorder);
  auto s = tr->StartSpan("get", {ChildOf(SpanContext{.TraceID = 255, .ParentSpanID = 0, .SpanID = 9, .Sampled = true}),
                                 Tag("span.kind", SpanKindValue::Client), Tag("peer.service", "memcache")});
  s->LogEvent("miss");
  s->Finish();
  // Close returns once the workers are done, so the message list is complete when it is read.
  recorder->Close();

  const auto messages = publisher->Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].exchange, "logging");
  EXPECT_EQ(messages[0].route, "zipkin.thrift.ff");
  auto record = zc::Decode(messages[0].payload);
  ASSERT_TRUE(record) << record.error().Text();
  EXPECT_EQ(record->trace_id, 255);
  EXPECT_EQ(record->id, s->Context().SpanID);
  ASSERT_TRUE(record->__isset.parent_id);
  EXPECT_EQ(record->parent_id, 9);
  EXPECT_EQ(record->name, "get");
  EXPECT_TRUE(record->__isset.timestamp);
  EXPECT_TRUE(record->__isset.duration);
  ASSERT_EQ(record->annotations.size(), 1u);
  EXPECT_EQ(record->annotations[0].value, "miss");
  ASSERT_EQ(record->binary_annotations.size(), 3u);
  EXPECT_EQ(record->binary_annotations[0].key, "lc");
  EXPECT_EQ(record->binary_annotations[0].value, "dravik");
  EXPECT_EQ(record->binary_annotations[1].key, "peer.service");
  EXPECT_EQ(record->binary_annotations[2].key, "span.kind");
  EXPECT_EQ(record->binary_annotations[2].value, "client");
  EXPECT_TRUE(log->Entries().empty());
}

// Five spans over three workers must give five entries: a failed publish neither stops its worker
// nor merges with the next failure. The entries are alike, so the order in which workers log them
// does not matter.
TEST_F(RecorderFixture, RefusedPublishIsLoggedPerSpan) {
  publisher->Refuse();
  auto recorder = std::make_shared<BRISQRecorder>(log, publisher, 3);
  auto tr = tracerFor(recorder);
  for (int i = 0; i < 5; ++i) tr->StartSpan("op")->Finish();
  recorder->Close();

  const auto entries = log->Entries();
  ASSERT_EQ(entries.size(), 5u);
  for (const auto& e : entries) {
    EXPECT_EQ(e.level, logger::LvlError);
    EXPECT_EQ(e.message, "unable to publish span to brisq");
    EXPECT_EQ(e.errorMessage, "outgoing queue is full");
    EXPECT_EQ(e.data["span"]["operation"], "op");
  }
}

// A Span that is not the tracer's own class, so the recorder cannot get recorded data from it.
// Tracer returns a reference and there is none to give, so a call to it ends the test process.
struct ForeignSpan final : Span {
  std::string BaggageItem(std::string_view) const override { return {}; }
  SpanContext Context() const override { return {}; }
  void Finish() override {}
  void FinishWithOptions(FinishOptions) override {}
  void Log(LogData) override {}
  void LogEvent(std::string) override {}
  void LogEventWithPayload(std::string, TagValue) override {}
  void LogFields(std::vector<Field>) override {}
  void LogKV(std::vector<TagValue>) override {}
  std::string Operation() const override { return {}; }
  Span& SetBaggageItem(std::string, std::string) override { return *this; }
  Span& SetOperationName(std::string) override { return *this; }
  Span& SetTag(std::string, TagValue) override { return *this; }
  Time Start() const override { return {}; }
  dravik::tracer::Tracer& Tracer() const override { std::abort(); }
};

// The span goes straight to RecordSpan, as no tracer would create one of this type. It must leave
// a warning whose "span" entry is null, and publish nothing.
TEST_F(RecorderFixture, ForeignSpanIsRefusedWithAWarning) {
  BRISQRecorder recorder(log, publisher, 1);
  recorder.RecordSpan(std::make_shared<ForeignSpan>());
  recorder.Close();
  EXPECT_TRUE(publisher->Messages().empty());
  const auto entries = log->Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, logger::LvlWarn);
  EXPECT_EQ(entries[0].message, "invalid span type");
  EXPECT_EQ(entries[0].errorMessage, "attempt to record invalid span type");
  EXPECT_TRUE(entries[0].data["span"].is_null());
}

TEST_F(RecorderFixture, CloseDrainsTheQueueThenDropsLateSpans) {
  std::latch gate(1);
  publisher->Hold(&gate);
  auto recorder = std::make_shared<BRISQRecorder>(log, publisher, 1);
  auto tr = tracerFor(recorder);
  // The one worker waits in Pub with the first span while the others queue up behind it.
  for (int i = 0; i < 10; ++i) tr->StartSpan("op")->Finish();
  // Close below waits for the worker and the worker waits for the gate, so another thread has to
  // open it. The delay makes it likely that Close is already waiting while spans are still queued.
  std::jthread opener([&gate] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    gate.count_down();
  });
  recorder->Close();
  EXPECT_EQ(publisher->Messages().size(), 10u);

  // A span finished after Close is dropped without blocking, and a second Close returns normally,
  // so the count stays at 10.
  tr->StartSpan("late")->Finish();
  recorder->Close();
  EXPECT_EQ(publisher->Messages().size(), 10u);
}

// With no worker nothing ever leaves the queue. The loop finishes 100 spans more than RecChanLen,
// so a recorder that waited for room would hang here.
TEST_F(RecorderFixture, ZeroWorkersDropInsteadOfBlocking) {
  BRISQRecorder direct(log, publisher, 0);
  // The deleter does nothing because the recorder lives on the stack. It is declared before the
  // tracer and therefore outlives it.
  auto tr = tracerFor(std::shared_ptr<SpanRecorder>(&direct, [](SpanRecorder*) {}));
  for (std::size_t i = 0; i < RecChanLen + 100; ++i) tr->StartSpan("op")->Finish();
  direct.Close();
  EXPECT_TRUE(publisher->Messages().empty());

  // The setting decides the number of workers.
  config::SetUnsigned(config::keys::TraceWorkers, 0);
  auto fromSettings = NewBRISQRecorder(log, publisher);
  auto tr2 = tracerFor(fromSettings);
  for (std::size_t i = 0; i < RecChanLen + 100; ++i) tr2->StartSpan("op")->Finish();
  fromSettings->Close();
  EXPECT_TRUE(publisher->Messages().empty());
  // The setting outlives the test, so zero must not stay behind for recorders that later tests
  // build from the settings.
  config::SetUnsigned(config::keys::TraceWorkers, 8);
}

// Has no expectations: it passes if null collaborators and a repeated Close neither crash nor
// hang.
TEST_F(RecorderFixture, WithoutPublisherOrLoggerSpansAreEncodedAndDropped) {
  auto recorder = std::make_shared<BRISQRecorder>(nullptr, nullptr, 2);
  auto tr = tracerFor(recorder);
  for (int i = 0; i < 20; ++i) tr->StartSpan("op")->Finish();
  recorder->Close();
  recorder->Close();
}

TEST_F(RecorderFixture, ManyTasksFinishSpansAtOnce) {
  auto recorder = std::make_shared<BRISQRecorder>(log, publisher, 8);
  auto tr = tracerFor(recorder);
  {
    // The threads join when this vector leaves its block, so every span is finished before Close
    // is called. Each of the 8 tasks finishes 100 children and one root, which makes 808 messages.
    std::vector<std::jthread> tasks;
    for (int t = 0; t < 8; ++t) {
      tasks.emplace_back([tr] {
        auto root = tr->StartSpan("root");
        for (int i = 0; i < 100; ++i) {
          auto child = tr->StartSpan("child", {ChildOf(root)});
          child->SetTag("i", i);
          child->Finish();
        }
        root->Finish();
      });
    }
  }
  recorder->Close();
  EXPECT_EQ(publisher->Messages().size(), 8u * 101u);
}

TEST_F(RecorderFixture, TheLastReferenceMayGoOnAWorker) {
  // Nothing but queued spans keeps the tracer, and through it the recorder, alive: the recorder
  // then ends on a worker task, which must not try to join itself.
  std::latch gate(1);
  publisher->Hold(&gate);
  {
    auto recorder = std::make_shared<BRISQRecorder>(log, publisher, 1);
    auto tr = tracerFor(recorder);
    for (int i = 0; i < 3; ++i) tr->StartSpan("op")->Finish();
  }
  // The gate opens only after the local recorder and tracer handles are gone, so the worker
  // publishes the three spans with no outside owner left.
  gate.count_down();
  // No handle remains on which to call Close, so the test polls the publisher instead.
  EXPECT_TRUE(testsupport::WaitFor([&] { return publisher->Messages().size() >= 3; }, std::chrono::seconds(30)));
  EXPECT_EQ(publisher->Messages().size(), 3u);
}

TEST_F(RecorderFixture, AThreadThatMustNotWaitDropsAndCountsWhenTheQueueIsFull) {
  // The one worker is held inside Pub with the first span, the queue empty behind it.
  // Every wait is bounded, and the worker is let go on every way out: a thread that waited for the
  // queue against its mark would wait for the worker, held until the test lets it go.
  struct HeldPublisher final : BRISQPublisher {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, open = false;
    std::atomic<int> calls{0};
    errors::Status Pub(const request::Context&, std::string_view, std::string_view, std::string_view) override {
      // Only the first call blocks. Later ones skip the lock and return success, so the queue
      // drains quickly once the first is let go.
      if (calls++ == 0) {
        std::unique_lock lock(mu);
        entered = true;
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(60), [&] { return open; });
      }
      return {};
    }
    bool Entered() {
      std::lock_guard lock(mu);
      return entered;
    }
    void Open() {
      std::lock_guard lock(mu);
      open = true;
      cv.notify_all();
    }
  };
  auto held = std::make_shared<HeldPublisher>();
  // Opening a second time changes nothing, as the flag just stays true, so the explicit Open below
  // and this one can both run.
  struct OpenOnExit {
    std::shared_ptr<HeldPublisher> held;
    ~OpenOnExit() { held->Open(); }
  } opener{held};
  auto recorder = std::make_shared<BRISQRecorder>(log, held, 1);
  auto tr = tracerFor(recorder);
  tr->StartSpan("first")->Finish();
  // Until the worker has taken the first span out, that span could still fill a queue slot and the
  // drop count would be 8 instead of 7.
  ASSERT_TRUE(testsupport::WaitFor([&] { return held->Entered(); }, std::chrono::seconds(30)));

  std::atomic<bool> finished{false};
  std::jthread ioThread([&] {
    // The mark is made inside the new thread, because that is the thread that finishes the spans.
    toolkit::MarkThreadNoWait();
    // RecChanLen spans fill the empty queue and the remaining 7 find no room.
    for (std::size_t i = 0; i < RecChanLen + 7; ++i) tr->StartSpan("op")->Finish();
    finished = true;
  });
  EXPECT_TRUE(testsupport::WaitFor([&] { return finished.load(); }, std::chrono::seconds(30)))
      << "a thread marked not to wait waited for the queue";
  // Opened before the join, so that a thread wrongly waiting for the queue can still end and the
  // test fails instead of hanging.
  held->Open();
  ioThread.join();
  EXPECT_EQ(recorder->Dropped(), 7u);

  recorder->Close();
  // The queued spans plus the first one were published; the 7 dropped ones never reached Pub.
  EXPECT_EQ(held->calls.load(), static_cast<int>(RecChanLen) + 1);
  const auto entries = log->Entries();
  // The drops are reported together, in one warning that carries the count, not in one entry per
  // span.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, logger::LvlWarn);
  EXPECT_EQ(entries[0].message, "span queue full");
  EXPECT_EQ(entries[0].data["dropped"], 7);
}

}  // namespace
}  // namespace dravik::tracer
