// A scripted AMQP connection and channel for the client's own logic: every call is recorded and
// can be told to fail; deliveries are pushed by the test.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mq/amqp.h"

namespace dravik::mq::testing {

struct FakeLink {
  std::mutex mu;
  std::vector<std::string> calls;
  std::optional<AMQPError> failExchange, failQueue, failBind, failPublish, failConsume, failChannelClose,
      failConnectionClose;
  std::atomic<bool> connClosed{false}, chanClosed{false};
  std::shared_ptr<ReturnQueue> returns;
  std::shared_ptr<DeliveryQueue> deliveries;
  std::vector<std::pair<std::string, Publishing>> published;
  std::atomic<int> acks{0}, rejects{0};

  void record(std::string call) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
  }
  std::shared_ptr<DeliveryQueue> Deliveries() {
    std::lock_guard lock(mu);
    return deliveries;
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
};

class FakeAcker final : public Acknowledger {
 public:
  explicit FakeAcker(std::shared_ptr<FakeLink> link) : link_(std::move(link)) {}
  AMQPStatus Ack(std::uint64_t, bool) override {
    ++link_->acks;
    return {};
  }
  AMQPStatus Reject(std::uint64_t, bool requeue) override {
    ++link_->rejects;
    link_->record(requeue ? "reject requeue" : "reject");
    return {};
  }

 private:
  std::shared_ptr<FakeLink> link_;
};

class FakeConnection final : public amqpConnection {
 public:
  explicit FakeConnection(std::shared_ptr<FakeLink> link) : link_(std::move(link)) {}
  AMQPStatus Close() override {
    link_->record("connection close");
    link_->connClosed = true;
    if (link_->failConnectionClose) return std::unexpected(*link_->failConnectionClose);
    return {};
  }
  bool IsClosed() const override { return link_->connClosed; }

 private:
  std::shared_ptr<FakeLink> link_;
};

class FakeChannel final : public amqpChannel {
 public:
  explicit FakeChannel(std::shared_ptr<FakeLink> link) : link_(std::move(link)) {}
  AMQPStatus Close() override {
    link_->record("channel close");
    link_->chanClosed = true;
    if (link_->returns) link_->returns->Close();
    if (auto d = link_->Deliveries()) d->Close();
    if (link_->failChannelClose) return std::unexpected(*link_->failChannelClose);
    return {};
  }
  AMQPResult<std::shared_ptr<DeliveryQueue>> Consume(std::string_view queue, std::string_view consumer, bool autoAck,
                                                     bool exclusive, bool noLocal, bool noWait) override {
    link_->record(fmt::format("consume {} {} {} {} {} {}", queue, consumer, autoAck, exclusive, noLocal, noWait));
    if (link_->failConsume) return std::unexpected(*link_->failConsume);
    auto made = std::make_shared<DeliveryQueue>(64);
    std::lock_guard lock(link_->mu);
    link_->deliveries = made;
    return made;
  }
  AMQPStatus ExchangeDeclare(std::string_view name, std::string_view kind, bool durable, bool autoDelete,
                             bool internal, bool noWait) override {
    link_->record(fmt::format("exchange {} {} {} {} {} {}", name, kind, durable, autoDelete, internal, noWait));
    if (link_->failExchange) return std::unexpected(*link_->failExchange);
    return {};
  }
  bool IsClosed() const override { return link_->chanClosed; }
  void NotifyReturn(std::shared_ptr<ReturnQueue> returns) override { link_->returns = std::move(returns); }
  AMQPStatus PublishWithContext(const request::Context&, std::string_view exchange, std::string_view key,
                                bool mandatory, bool immediate, const Publishing& msg) override {
    link_->record(fmt::format("publish {} {} {} {}", exchange, key, mandatory, immediate));
    if (link_->failPublish) return std::unexpected(*link_->failPublish);
    std::lock_guard lock(link_->mu);
    link_->published.emplace_back(std::string(key), msg);
    return {};
  }
  AMQPStatus QueueBind(std::string_view name, std::string_view key, std::string_view exchange, bool noWait) override {
    link_->record(fmt::format("bind {} {} {} {}", name, key, exchange, noWait));
    if (link_->failBind) return std::unexpected(*link_->failBind);
    return {};
  }
  AMQPResult<std::string> QueueDeclare(std::string_view name, bool durable, bool autoDelete, bool exclusive,
                                       bool noWait) override {
    link_->record(fmt::format("queue {} {} {} {} {}", name, durable, autoDelete, exclusive, noWait));
    if (link_->failQueue) return std::unexpected(*link_->failQueue);
    return name.empty() ? std::string("amq.gen-1") : std::string(name);
  }

 private:
  std::shared_ptr<FakeLink> link_;
};

// A factory that hands out the fake link and remembers the URL it was given.
inline getChannelFunc FakeFactory(std::shared_ptr<FakeLink> link, std::shared_ptr<std::string> url = nullptr) {
  return [link, url](const std::string& given) -> errors::Result<Link> {
    if (url) *url = given;
    link->connClosed = false;
    link->chanClosed = false;
    return Link{std::make_shared<FakeConnection>(link), std::make_shared<FakeChannel>(link)};
  };
}

}  // namespace dravik::mq::testing
