// An address change end to end: the selfcheck reaches a fake agent through its fake aggregator's
// reverse connection over mutual TLS, and the two maintenance messages reach the real RabbitMQ in
// order, byte for byte, without the queue's credentials in any log line.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "broker/factories.h"
#include "broker/service.h"
#include "broker/service/service_fixture.h"
#include "config/keys_mq.h"
#include "config/store.h"
#include "fakes/tavo_agent.h"
#include "fakes/test_pki.h"
#include "support/agent_pki.h"
#include "support/services.h"

namespace dravik::broker {
namespace {

using namespace std::chrono_literals;

class AddressChangeTest : public testing_service::BrokerServiceTest {
 protected:
  void SetUp() override {
    BrokerServiceTest::SetUp();
    testsupport::UseAgentPKI(testsupport::AgentPKI());
    // "amqp://user:password@host:port/"
    const std::string url = testsupport::AMQPURL();
    const std::string rest = url.substr(url.find("://") + 3);
    const auto at = rest.find('@');
    const std::string userinfo = rest.substr(0, at);
    user_ = userinfo.substr(0, userinfo.find(':'));
    password_ = userinfo.substr(userinfo.find(':') + 1);
    config::Set(config::keys::MQUser, user_);
    config::Set(config::keys::MQPass, password_);
    config::Set(config::keys::MQHost, rest.substr(at + 1, rest.find('/', at) - at - 1));
    static std::atomic<int> n{0};
    const std::string unique = fmt::format("dravik.test.broker.{}.{}", getpid(), n++);
    config::Set(config::keys::MQExchange, unique);
    config::Set(config::keys::MQQueue, unique);
    config::Set(config::keys::MQBindingKey, "maint");
    // The real factories.
    svc_ = std::make_shared<Service>(store_, log_, Service::Options{.tasks = tasks_});
  }

  std::string user_, password_;
};

TEST_F(AddressChangeTest, SelfcheckThroughTheAggregatorAndMessagesInOrder) {
  fakes::FakeAgent agent(testsupport::AgentPKI(), {.CN = "cn-live"});
  agent.SetResponder([](const fakes::AgentRequest&) {
    return fakes::AgentAnswer{.Body = "<check><attributes><uuid>u</uuid></attributes></check>"};
  });
  fakes::FakeAgent aggregator(testsupport::AgentPKI(), {.CN = "agg-live"});
  const std::string reverses = fmt::format(
      R"(<reverses><reverse id="tavo/cn-other" proxy_ipv4="10.0.0.9:1"/>)"
      R"(<reverse id="tavo/cn-live" proxy_ipv4="0.0.0.0:{}"/></reverses>)", agent.Port());
  aggregator.SetResponder([&](const fakes::AgentRequest&) { return fakes::AgentAnswer{.Body = reverses}; });

  const auto group = AddGroup("g", 2);
  const auto tavo = AddTavo(group, "cn-live");
  AddCheck(tavo, 2, "selfcheck");
  const std::string uuid = Side(fmt::format("SELECT check_uuid FROM checks WHERE tavo_id = {}", tavo));
  const auto bg = std::stoi(Side("INSERT INTO brimcast_groups DEFAULT VALUES RETURNING brimcast_group_id"));
  const auto b = std::stoi(Side(fmt::format(
      "INSERT INTO brimcasts (brimcast_group_id, cn, host, port, external_host, external_port) VALUES "
      "({}, 'agg-live', '127.0.0.1', {}, 'x.example', 443) RETURNING brimcast_id", bg, aggregator.Port())));
  Side(fmt::format("INSERT INTO tavo_brimcast VALUES ({}, {})", b, tavo));
  Side("UPDATE tavos SET prefer_reverse_connection = true WHERE cn = 'cn-live'");

  auto consumer = mq::NewClient(brokerMQConfig(), nullptr, nullptr);
  ASSERT_TRUE(consumer) << consumer.error().Text();
  std::mutex mu;
  // The consumer hands each delivery to a worker thread of its own, so handlers may run in either
  // order; the queue's order is the order of the delivery tags.
  std::map<std::uint64_t, std::pair<std::string, std::string>> received;
  auto opts = std::make_shared<mq::SubOptions>();
  opts->Handler = [&](const request::Context&, const mq::Delivery& d) -> errors::Status {
    std::lock_guard lock(mu);
    received.emplace(d.DeliveryTag, std::pair(d.Properties.ContentType, d.Body));
    return {};
  };
  ASSERT_TRUE((*consumer)->Sub(request::Context(), opts));

  auto [ctx, cancel] = User(2).WithTimeout(20s);
  auto doc = json::ReadAll(R"({"ipaddress":"10.255.0.1"})");
  auto saved = svc_->SaveProvisionBroker(ctx, "cn-live", *ProvisionBroker::FromJSON(*doc));
  cancel();
  ASSERT_TRUE(saved) << saved.error().Text();

  const auto toAggregator = aggregator.Requests();
  ASSERT_EQ(toAggregator.size(), 1u);
  EXPECT_EQ(toAggregator[0].Method, "GET");
  EXPECT_EQ(toAggregator[0].Target, "/reverse/show");
  const auto toAgent = agent.Requests();
  ASSERT_EQ(toAgent.size(), 1u);
  EXPECT_EQ(toAgent[0].Method, "PUT");
  EXPECT_EQ(toAgent[0].Target, "/checks/set/account_2/" + uuid);
  EXPECT_EQ(toAgent[0].Body,
            "<check><attributes><name>selfcheck</name><period>10000</period><timeout>9000</timeout>"
            "<module>selfcheck</module><target>127.0.0.1</target><filterset>allowall</filterset></attributes></check>");

  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(mu);
      if (received.size() >= 2) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received.begin()->second,
              (std::pair<std::string, std::string>{"application/json",
                                                   R"({"maint":{"count":35,"tavo":"10.0.0.1","age":0,"pulse":1}})"}));
    EXPECT_EQ(received.rbegin()->second,
              (std::pair<std::string, std::string>{"application/json",
                                                   R"({"maint":{"count":0,"tavo":"10.255.0.1","age":10,"pulse":0}})"}));
  }
  EXPECT_TRUE((*consumer)->Close());
  EXPECT_TRUE(log_->Find("updated notification system"));
  for (const auto& l : log_->Lines()) {
    const std::string all = l.message + l.error + json::Value(l.data).dump();
    EXPECT_EQ(all.find(password_), std::string::npos) << all;
  }
}

}  // namespace
}  // namespace dravik::broker
