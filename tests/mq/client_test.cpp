// The client's own logic over a scripted link: URLs, the settings' JSON form, the order of
// declarations, refusals after Close and the bounded wait for delivery workers.
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "capture_log.h"
#include "fake_link.h"
#include "mq/mq.h"
#include "request/context_keys.h"
#include "support/wait.h"

namespace dravik::mq {
namespace {

using namespace std::chrono_literals;
using testing::CaptureLog;
using testing::FakeFactory;
using testing::FakeLink;
using testsupport::WaitFor;

// How long a test waits for a state its fakes bring about at once: only a failure waits it out.
constexpr auto kSettle = 30s;

Config baseConfig(std::shared_ptr<FakeLink> link) {
  Config cfg;
  cfg.Host = "broker";
  cfg.User = "svc";
  cfg.Password = "s3cret:p@ss/word?";
  cfg.Timeout = 0s;
  cfg.Exchange = "tavo.alerts";
  cfg.ExchangeType = "direct";
  cfg.Queue = "tavo.alerts.maint";
  cfg.Durable = true;
  cfg.NoWait = true;
  cfg.BindingKey = "maint";
  cfg.getChannel = FakeFactory(std::move(link));
  return cfg;
}

TEST(BrokerURL, HostAndPort) {
  struct Case {
    std::string host;
    std::string want;
  } cases[] = {
      {"broker", "amqp://u:p@broker:5672"},
      {"broker:5673", "amqp://u:p@broker:5673"},
      {"broker:", "amqp://u:p@broker:5672"},
      {"10.0.0.1", "amqp://u:p@10.0.0.1:5672"},
      {"[::1]", "amqp://u:p@[::1]:5672"},
      {"[::1]:5671", "amqp://u:p@[::1]:5671"},
      {"broker/vhost", "amqp://u:p@broker:5672/vhost"},
      {"", "amqp://u:p@:5672"},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.Host = c.host;
    cfg.User = "u";
    cfg.Password = "p";
    auto url = BrokerURL(cfg);
    ASSERT_TRUE(url) << c.host << ": " << url.error().Text();
    EXPECT_EQ(*url, c.want) << c.host;
  }
}

TEST(BrokerURL, CredentialsAreEscaped) {
  Config cfg;
  cfg.Host = "broker";
  cfg.User = "a b@c";
  cfg.Password = "p@ss:w/o?rd%";
  EXPECT_EQ(BrokerURL(cfg).value(), "amqp://a%20b%40c:p%40ss%3Aw%2Fo%3Frd%25@broker:5672");
}

TEST(BrokerURL, BadHostsNeverShowThePassword) {
  struct Case {
    std::string host;
    std::string message;
  } cases[] = {
      {"broker:abc", "invalid message queue url: broker:abc"},
      {"bro ker", "invalid message queue url: bro ker"},
      {"broker\n", "invalid message queue url: broker\n"},
      {"[::1", "invalid message queue url: [::1"},
      {"::1", "invalid message queue host: ::1"},
      {"a:1:2", "invalid message queue host: a:1:2"},
      {"user:hunter2@broker", "invalid message queue url: xxxxx@broker"},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.Host = c.host;
    cfg.User = "u";
    cfg.Password = "hunter2";
    auto url = BrokerURL(cfg);
    ASSERT_FALSE(url) << c.host;
    EXPECT_TRUE(url.error().Is(errors::ErrMQ));
    EXPECT_EQ(url.error().Msg, c.message);
    EXPECT_FALSE(errors::ErrorHas(&url.error(), "hunter2")) << url.error().Text();
  }
}

TEST(ConfigJSON, HoldsNoCredentials) {
  Config cfg = baseConfig(nullptr);
  cfg.Timeout = 5s;
  cfg.ReconnectDelay = 1500ms;
  cfg.MaxWorkers = 4096;
  const std::string text = json::Write(cfg.ToJSON());
  EXPECT_EQ(text,
            R"({"host":"broker","max_workers":4096,"timeout":5000000000,"reconnect_delay":1500000000,)"
            R"("exchange":"tavo.alerts","exchange_type":"direct","queue":"tavo.alerts.maint","durable":true,)"
            R"("auto_delete":false,"internal":false,"exclusive":false,"no_wait":true,"binding_key":"maint"})");
  cfg.BindingKey.clear();
  EXPECT_EQ(json::Write(cfg.ToJSON()).find("binding_key"), std::string::npos);

  Message msg{true, false, "application/json", "hi"};
  EXPECT_EQ(json::Write(msg.ToJSON()), R"({"Mandatory":true,"Immediate":false,"ContentType":"application/json","Body":"aGk="})");
}

TEST(NewClient, DeclaresBindsAndPublishesWithTheBindingKey) {
  auto link = std::make_shared<FakeLink>();
  auto url = std::make_shared<std::string>();
  Config cfg = baseConfig(link);
  cfg.getChannel = FakeFactory(link, url);
  auto client = NewClient(cfg, nullptr, nullptr);
  ASSERT_TRUE(client) << client.error().Text();
  EXPECT_EQ(*url, "amqp://svc:s3cret%3Ap%40ss%2Fword%3F@broker:5672");
  EXPECT_EQ((*client)->Host(), "broker");

  request::Context ctx;
  ASSERT_TRUE((*client)->Pub(ctx, Message{true, false, "text/plain", "body"}));
  EXPECT_EQ(link->Calls(), (std::vector<std::string>{
                               "exchange tavo.alerts direct true false false true",
                               "queue tavo.alerts.maint true false false true",
                               "bind tavo.alerts.maint maint tavo.alerts true",
                               "publish tavo.alerts maint true false",
                           }));
  ASSERT_EQ(link->published.size(), 1u);
  EXPECT_EQ(link->published[0].second.ContentType, "text/plain");
  EXPECT_EQ(link->published[0].second.Body, "body");
}

TEST(NewClient, DeclarationFailuresCloseTheLink) {
  struct Case {
    std::optional<AMQPError> FakeLink::*failure;
    std::string message;
  } cases[] = {
      {&FakeLink::failExchange, "unable to declare exchange"},
      {&FakeLink::failQueue, "unable to declare queue"},
      {&FakeLink::failBind, "unable to bind to queue"},
  };
  for (const auto& c : cases) {
    auto link = std::make_shared<FakeLink>();
    (*link).*(c.failure) = AMQPError{406, "PRECONDITION_FAILED - inequivalent arg"};
    auto client = NewClient(baseConfig(link), nullptr, nullptr);
    ASSERT_FALSE(client);
    EXPECT_TRUE(client.error().Is(errors::ErrMQ));
    EXPECT_EQ(client.error().Msg, c.message);
    EXPECT_TRUE(errors::ErrorHas(&client.error(), "PRECONDITION_FAILED"));
    EXPECT_TRUE(link->connClosed);
  }
}

TEST(NewClient, FactoryErrorsComeBackUnchanged) {
  Config cfg = baseConfig(nullptr);
  cfg.getChannel = [](const std::string&) -> errors::Result<Link> {
    return std::unexpected(errors::New(errors::ErrMQ, "unable to connect to message queue"));
  };
  auto client = NewClient(cfg, nullptr, nullptr);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().Msg, "unable to connect to message queue");
}

TEST(Client, PublishFailuresAndCloseRefusals) {
  auto link = std::make_shared<FakeLink>();
  auto client = NewClient(baseConfig(link), nullptr, nullptr).value();
  request::Context ctx;

  link->failPublish = AMQPError{504, "channel/connection is not open"};
  auto failed = client->Pub(ctx, Message{});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Msg, "unable to publish to message queue");
  EXPECT_TRUE(errors::ErrorHas(&failed.error(), "not open"));
  link->failPublish.reset();

  ASSERT_TRUE(client->Close());
  auto calls = link->Calls();
  EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
            (std::vector<std::string>{"channel close", "connection close"}));

  auto after = client->Pub(ctx, Message{});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Msg, "unable to publish: client close in progress");
  auto again = client->Close();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Msg, "unable to close client: close or reconnect in progress");
  auto sub = client->Sub(ctx, std::make_shared<SubOptions>());
  ASSERT_FALSE(sub);
  EXPECT_EQ(sub.error().Msg, "unable to subscribe: client close in progress");
  EXPECT_EQ(client->Sub(ctx, nullptr).error().Msg, "invalid subscribe options");
}

TEST(Client, CloseGathersFailures) {
  auto link = std::make_shared<FakeLink>();
  auto client = NewClient(baseConfig(link), nullptr, nullptr).value();
  link->failChannelClose = AMQPError{0, "socket is closed"};
  link->failConnectionClose = AMQPError{0, "socket is closed"};
  auto closed = client->Close();
  ASSERT_FALSE(closed);
  const errors::Error& outer = closed.error();
  EXPECT_EQ(outer.Msg, "errors while closing client");
  ASSERT_EQ(outer.Errors.size(), 1u);
  const errors::Error& step = *outer.Errors[0];
  EXPECT_EQ(step.Msg, "errors while closing client");
  ASSERT_EQ(step.Errors.size(), 2u);
  EXPECT_EQ(step.Errors[0]->Msg, "unable to close channel");
  EXPECT_EQ(step.Errors[1]->Msg, "unable to close connection");
}

TEST(Client, ReturnedMessagesAreLoggedOnce) {
  auto link = std::make_shared<FakeLink>();
  auto log = std::make_shared<CaptureLog>();
  auto client = NewClient(baseConfig(link), log, nullptr).value();
  Return returned;
  returned.ReplyCode = 312;
  returned.ReplyText = "NO_ROUTE";
  returned.Exchange = "tavo.alerts";
  returned.RoutingKey = "maint";
  returned.Body = "payload";
  ASSERT_TRUE(link->returns->Push(returned));
  ASSERT_TRUE(WaitFor([&] { return !log->Entries().empty(); }, kSettle));
  // A second return is logged after any repeat of the first, so once it is there a repeat would be too.
  Return marker = returned;
  marker.Body = "marker";
  ASSERT_TRUE(link->returns->TryPush(marker));
  ASSERT_TRUE(WaitFor([&] { return log->Entries().size() >= 2; }, kSettle));
  ASSERT_TRUE(client->Close());

  auto entries = log->Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].data.at("return_body"), "marker");
  EXPECT_EQ(entries[0].level, logger::LvlError);
  EXPECT_EQ(entries[0].message, "unable to publish message to AMQP queue");
  EXPECT_FALSE(entries[0].hasError);
  EXPECT_EQ(entries[0].data.at("procedure"), "pub");
  EXPECT_EQ(entries[0].data.at("return_body"), "payload");
  EXPECT_EQ(entries[0].data.at("return")["ReplyCode"], 312);
  EXPECT_EQ(entries[0].data.at("return")["RoutingKey"], "maint");
}

// Deliveries run one at a time with MaxWorkers 0, are acknowledged after success and rejected
// (with the configured requeue) after failure.
TEST(Client, SubscriptionRunsBoundedWorkers) {
  auto link = std::make_shared<FakeLink>();
  Config cfg = baseConfig(link);
  cfg.Timeout = 5s;
  auto client = NewClient(cfg, nullptr, nullptr).value();

  std::atomic<int> running{0}, most{0}, handled{0}, reported{0};
  std::mutex seenMu;
  std::vector<std::string> traceIDs;
  auto opts = std::make_shared<SubOptions>();
  opts->ConsumerTag = "tag";
  opts->Requeue = true;
  opts->Handler = [&](const request::Context& ctx, const Delivery& d) -> errors::Status {
    int now = ++running;
    most = std::max(most.load(), now);
    {
      std::lock_guard lock(seenMu);
      traceIDs.push_back(*ctx.Value(request::CtxKeyTraceID));
    }
    std::this_thread::sleep_for(5ms);
    --running;
    ++handled;
    if (d.Body == "bad") return std::unexpected(errors::New(errors::ErrInvalidValue, "bad body"));
    return {};
  };
  opts->ErrorHandler = [&](const request::Context&, const Delivery* d, const errors::Error&) {
    if (d != nullptr) ++reported;
  };
  request::Context ctx;
  ASSERT_TRUE(client->Sub(ctx, opts));
  auto acker = std::make_shared<testing::FakeAcker>(link);
  for (const char* body : {"a", "bad", "c", "d"}) {
    AMQPDelivery d;
    d.Acknowledger = acker;
    d.Body = body;
    ASSERT_TRUE(link->Deliveries()->Push(d));
  }
  EXPECT_TRUE(WaitFor([&] { return link->acks + link->rejects >= 4; }, kSettle));
  EXPECT_EQ(handled, 4);
  EXPECT_EQ(most, 1);
  EXPECT_EQ(link->acks, 3);
  EXPECT_EQ(link->rejects, 1);
  EXPECT_EQ(reported, 1);
  auto calls = link->Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "consume tavo.alerts.maint tag false false false true"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "reject requeue"), calls.end());
  ASSERT_EQ(traceIDs.size(), 4u);
  EXPECT_EQ(traceIDs[0].size(), 36u);
  EXPECT_NE(traceIDs[0], traceIDs[1]);
  EXPECT_TRUE(client->Close());
}

// With a time limit of 0 the close waits a second for a worker that does not end. The worker here
// gives up by itself after 30 s, so a close that waited for it instead would take that long: the
// bound sits far below that and far above the second, however a busy machine stretches it.
TEST(Client, CloseWaitsForWorkersAtMostTimeoutPlusASecond) {
  constexpr auto workerGivesUp = 30s;
  auto link = std::make_shared<FakeLink>();
  Config cfg = baseConfig(link);
  cfg.Timeout = 0s;
  auto client = NewClient(cfg, nullptr, nullptr).value();
  std::atomic<bool> release{false}, started{false};
  auto opts = std::make_shared<SubOptions>();
  opts->NoAck = true;
  opts->Handler = [&](const request::Context&, const Delivery&) -> errors::Status {
    started = true;
    const auto until = std::chrono::steady_clock::now() + workerGivesUp;
    while (!release && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    return {};
  };
  request::Context ctx;
  ASSERT_TRUE(client->Sub(ctx, opts));
  ASSERT_TRUE(link->Deliveries()->Push(AMQPDelivery{}));
  ASSERT_TRUE(WaitFor([&] { return started.load(); }, kSettle));

  const auto start = std::chrono::steady_clock::now();
  auto closed = client->Close();
  const auto took = std::chrono::steady_clock::now() - start;
  release = true;
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 10s);
  ASSERT_FALSE(closed);
  ASSERT_EQ(closed.error().Errors.size(), 1u);
  EXPECT_EQ(closed.error().Errors[0]->Msg, "timeout waiting for 1 workers to complete");
  EXPECT_TRUE(WaitFor([&] { return client->Workers() == 0; }, kSettle));
}

// A consumer whose delivery queue ends reconnects, reporting failed attempts, and consumes again.
TEST(Client, ConsumerReconnectsAfterLosingItsQueue) {
  auto link = std::make_shared<FakeLink>();
  Config cfg = baseConfig(link);
  cfg.Timeout = 1s;
  cfg.ReconnectDelay = 1ms;
  std::atomic<int> dials{0};
  auto fake = FakeFactory(link);
  cfg.getChannel = [&](const std::string& url) -> errors::Result<Link> {
    // The first dial makes the client; the next two fail; then the broker is back.
    const int n = ++dials;
    if (n == 2 || n == 3) return std::unexpected(errors::New(errors::ErrMQ, "unable to connect to message queue"));
    return fake(url);
  };
  auto client = NewClient(cfg, nullptr, nullptr).value();

  std::atomic<int> handled{0}, attemptsReported{0};
  auto opts = std::make_shared<SubOptions>();
  opts->NoAck = true;
  opts->Handler = [&](const request::Context&, const Delivery&) -> errors::Status {
    ++handled;
    return {};
  };
  opts->ErrorHandler = [&](const request::Context&, const Delivery* d, const errors::Error&) {
    if (d == nullptr) ++attemptsReported;
  };
  request::Context ctx;
  ASSERT_TRUE(client->Sub(ctx, opts));
  auto first = link->Deliveries();
  first->Close();  // the channel went away under the consumer

  EXPECT_TRUE(WaitFor([&] { return link->Deliveries() != first && dials >= 4; }, kSettle));
  ASSERT_EQ(dials, 4);
  EXPECT_EQ(attemptsReported, 2);
  ASSERT_NE(link->Deliveries(), first);
  ASSERT_TRUE(link->Deliveries()->Push(AMQPDelivery{}));
  EXPECT_TRUE(WaitFor([&] { return handled > 0; }, kSettle));
  EXPECT_EQ(handled, 1);
  EXPECT_TRUE(client->Close());
}

}  // namespace
}  // namespace dravik::mq
