// What publishing counts and traces.
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "fake_link.h"
#include "mq/mq.h"
#include "stats/telemetry.h"
#include "stats/tracer/context.h"
#include "stats/tracer/tracer.h"

namespace dravik::mq {
namespace {

// Drops the spans handed to it, so the tracer has a recorder while the test watches finished spans
// through the event listener.
class NoRecorder final : public tracer::SpanRecorder {
 public:
  void Close() override {}
  void RecordSpan(std::shared_ptr<tracer::Span>) override {}
};

TEST(MQTelemetry, PublishesAreCountedTimedAndTraced) {
  std::mutex mu;
  std::vector<tracer::RawSpan> finished;
  tracer::Options opts = tracer::DefaultOptions();
  opts.Recorder = std::make_shared<NoRecorder>();
  // The outer function returns a listener, and both capture by reference. mu and finished are
  // declared before the tracer so that they outlive it.
  opts.NewSpanEventListener = [&] {
    return [&](const tracer::SpanEvent& event) {
      if (const auto* fin = std::get_if<tracer::EventFinish>(&event)) {
        std::lock_guard lock(mu);
        finished.push_back(fin->Raw);
      }
    };
  };
  auto tr = tracer::NewWithOptions(opts);
  auto tel = std::make_shared<stats::Telemetry>("web1", std::make_shared<stats::Stats>(), tr, nullptr, nullptr);

  auto link = std::make_shared<testing::FakeLink>();
  Config cfg;
  cfg.Host = "mq1:5672";
  cfg.Exchange = "amq.direct";
  cfg.getChannel = testing::FakeFactory(link);
  auto client = NewClient(cfg, nullptr, tel).value();

  // ctx carries no span and traced carries parent, so only the first publish has a parent to
  // attach to.
  request::Context ctx;
  auto parent = tr->StartSpan("request");
  const request::Context traced = tracer::ContextWithSpan(ctx, parent);
  ASSERT_TRUE(client->Pub(traced, Message{}));
  // From here the fake link fails publishes, so the second call must raise mq_errors and leave
  // mq_pubs at 1. Latency is taken for both calls, which gives its histogram a count of 2.
  link->failPublish = AMQPError{0, "socket is closed"};
  ASSERT_FALSE(client->Pub(ctx, Message{}));

  // A metric that was not recorded reads as 0, so a missing counter shows up as a failed
  // comparison.
  auto count = [&](std::string_view metric) -> std::uint64_t {
    auto v = tel->Stats->Get(tel->Metric(ctx, metric, "amqp", "pub", ""));
    return v ? std::get<std::uint64_t>(*v) : 0;
  };
  EXPECT_EQ(count("mq_pubs"), 1u);
  EXPECT_EQ(count("mq_errors"), 1u);
  auto latency = tel->Stats->Get(tel->Metric(ctx, "latency", "amqp", "pub", ""));
  ASSERT_TRUE(latency);
  EXPECT_EQ(std::get<std::shared_ptr<qorvantallhist::Histogram>>(*latency)->Count(), 2u);
  // Closed before the listener's lock is taken: a span finishes under the client's lock and then
  // takes the listener's, so the other order here would be a lock-order inversion.
  EXPECT_TRUE(client->Close());

  std::lock_guard lock(mu);
  // The test does not finish parent, so the two events come from the two publishes, in call order.
  ASSERT_EQ(finished.size(), 2u);
  EXPECT_EQ(finished[0].Operation, "pub");
  EXPECT_EQ(finished[0].ParentSpanID, parent->Context().SpanID);
  EXPECT_EQ(std::get<tracer::SpanKindValue>(finished[0].Tags.at("span.kind")), tracer::SpanKindValue::Client);
  EXPECT_EQ(std::get<std::string>(finished[0].Tags.at("peer.service")), "amqp");
  EXPECT_EQ(std::get<std::string>(finished[0].Tags.at("peer.hostname")), "mq1:5672");
}

}  // namespace
}  // namespace dravik::mq
