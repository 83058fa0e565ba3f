// The client against the real RabbitMQ of the test run: a small group, since the broker is slow
// to start.
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "capture_log.h"
#include "mq/mq.h"
#include "support/services.h"
#include "support/wait.h"

namespace dravik::mq {
namespace {

using namespace std::chrono_literals;
using testing::CaptureLog;

// Config from "amqp://user:password@host:port/".
Config brokerConfig(std::string_view name) {
  const std::string url = testsupport::AMQPURL();
  const std::string rest = url.substr(url.find("://") + 3);
  const auto at = rest.find('@');
  const std::string userinfo = rest.substr(0, at);
  const std::string hostport = rest.substr(at + 1, rest.find('/', at) - at - 1);
  Config cfg;
  cfg.User = userinfo.substr(0, userinfo.find(':'));
  cfg.Password = userinfo.substr(userinfo.find(':') + 1);
  cfg.Host = hostport;
  cfg.Timeout = 5s;
  cfg.ReconnectDelay = 100ms;
  static std::atomic<int> n{0};
  const std::string unique = fmt::format("dravik.test.{}.{}.{}", getpid(), n++, name);
  cfg.Exchange = unique;
  cfg.ExchangeType = "direct";
  cfg.Queue = unique;
  cfg.AutoDelete = true;
  cfg.NoWait = true;
  cfg.BindingKey = "key";
  return cfg;
}

// The channel of the real link with binding left out, so published messages find no queue.
class UnboundChannel final : public amqpChannel {
 public:
  explicit UnboundChannel(std::shared_ptr<amqpChannel> inner) : inner_(std::move(inner)) {}
  AMQPStatus Close() override { return inner_->Close(); }
  AMQPResult<std::shared_ptr<DeliveryQueue>> Consume(std::string_view q, std::string_view c, bool a, bool e, bool l,
                                                     bool w) override {
    return inner_->Consume(q, c, a, e, l, w);
  }
  AMQPStatus ExchangeDeclare(std::string_view n, std::string_view k, bool d, bool a, bool i, bool w) override {
    return inner_->ExchangeDeclare(n, k, d, a, i, w);
  }
  bool IsClosed() const override { return inner_->IsClosed(); }
  void NotifyReturn(std::shared_ptr<ReturnQueue> r) override { inner_->NotifyReturn(std::move(r)); }
  AMQPStatus PublishWithContext(const request::Context& ctx, std::string_view ex, std::string_view key, bool m, bool i,
                                const Publishing& msg) override {
    return inner_->PublishWithContext(ctx, ex, key, m, i, msg);
  }
  AMQPStatus QueueBind(std::string_view, std::string_view, std::string_view, bool) override { return {}; }
  AMQPResult<std::string> QueueDeclare(std::string_view n, bool d, bool a, bool e, bool w) override {
    return inner_->QueueDeclare(n, d, a, e, w);
  }

 private:
  std::shared_ptr<amqpChannel> inner_;
};

template <class Pred>
bool eventually(Pred pred) {
  return testsupport::WaitFor(pred, 30s);
}

TEST(RabbitMQ, PublishedMessagesReachTheBoundQueue) {
  request::Context ctx;
  Config cfg = brokerConfig("roundtrip");
  cfg.Timeout = 30s;
  cfg.NoWait = false;  // the declarations answer, so a mistake shows here
  auto publisher = NewClient(cfg, nullptr, nullptr);
  ASSERT_TRUE(publisher) << publisher.error().Text();

  auto consumer = NewClient(cfg, nullptr, nullptr);
  ASSERT_TRUE(consumer) << consumer.error().Text();
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> received;
  auto opts = std::make_shared<SubOptions>();
  opts->Handler = [&](const request::Context&, const Delivery& d) -> errors::Status {
    std::lock_guard lock(mu);
    received.emplace_back(d.Properties.ContentType, d.Body);
    return {};
  };
  ASSERT_TRUE((*consumer)->Sub(ctx, opts));

  const std::string big(300000, 'x');  // spans several frames
  ASSERT_TRUE((*publisher)->Pub(ctx, Message{false, false, "application/json", R"({"alert":1})"}));
  ASSERT_TRUE((*publisher)->Pub(ctx, Message{true, false, "", big}));
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return received.size() == 2;
  }));
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0], (std::pair<std::string, std::string>{"application/json", R"({"alert":1})"}));
    EXPECT_EQ(received[1].second, big);
  }

  // A close that waited out its workers' time limit of 30 s although none runs would take longer
  // than the bound.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE((*consumer)->Close());
  EXPECT_TRUE((*publisher)->Close());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  auto after = (*publisher)->Pub(ctx, Message{});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Msg, "unable to publish: client close in progress");
}

TEST(RabbitMQ, UnroutableMandatoryMessageIsLoggedNotFailed) {
  request::Context ctx;
  auto log = std::make_shared<CaptureLog>();
  Config cfg = brokerConfig("unroutable");
  cfg.getChannel = [](const std::string& url) -> errors::Result<Link> {
    auto link = DialChannel(url);
    if (link) link->Channel = std::make_shared<UnboundChannel>(link->Channel);
    return link;
  };
  auto client = NewClient(cfg, log, nullptr);
  ASSERT_TRUE(client) << client.error().Text();
  ASSERT_TRUE((*client)->Pub(ctx, Message{true, false, "text/plain", "nobody listens"}));
  // The broker returns the messages of a channel in order, so a second report of the first would
  // come before the report of the next.
  ASSERT_TRUE((*client)->Pub(ctx, Message{true, false, "text/plain", "marker"}));
  ASSERT_TRUE(eventually([&] { return log->Entries().size() >= 2; }));
  ASSERT_TRUE((*client)->Close());

  auto entries = log->Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].data.at("return_body"), "marker");
  EXPECT_EQ(entries[0].level, logger::LvlError);
  EXPECT_EQ(entries[0].message, "unable to publish message to AMQP queue");
  EXPECT_EQ(entries[0].data.at("return_body"), "nobody listens");
  EXPECT_EQ(entries[0].data.at("return")["ReplyText"], "NO_ROUTE");
  EXPECT_EQ(entries[0].data.at("return")["ContentType"], "text/plain");
}

TEST(RabbitMQ, RefusedLoginAndBadDeclarations) {
  Config wrong = brokerConfig("login");
  wrong.Password = "not-the-password-4711";
  auto refused = NewClient(wrong, nullptr, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Msg, "unable to connect to message queue");
  EXPECT_FALSE(errors::ErrorHas(&refused.error(), "4711")) << refused.error().Text();

  Config first = brokerConfig("conflict");
  auto client = NewClient(first, nullptr, nullptr);
  ASSERT_TRUE(client) << client.error().Text();
  Config other = first;
  other.ExchangeType = "fanout";
  other.NoWait = false;
  auto conflicting = NewClient(other, nullptr, nullptr);
  ASSERT_FALSE(conflicting);
  EXPECT_EQ(conflicting.error().Msg, "unable to declare exchange");
  EXPECT_TRUE(errors::ErrorHas(&conflicting.error(), "PRECONDITION_FAILED")) << conflicting.error().Text();
  EXPECT_TRUE((*client)->Close());
}

}  // namespace
}  // namespace dravik::mq
