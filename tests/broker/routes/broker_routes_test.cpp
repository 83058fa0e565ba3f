// The broker routes through both listeners, the chain and real API tokens over the real
// PostgreSQL and memcached: which listener serves which route, ids, the check-count flag and the
// condition report's CN.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cache/cache.h"
#include "server/routes/broker.h"
#include "server/store_routes_fixture.h"
#include "support/token_user.h"
#include "toolkit/uuid.h"

namespace dravik::server {
namespace {

class BrokerRoutesTest : public testing_support::StoreRoutesTest {
 protected:
  void SetUp() override {
    StoreRoutesTest::SetUp();
    account_ = base_;
    token_ = testsupport::SeedTokenUser(*db_, account_, 1);
    db_->Exec(fmt::format(
        "INSERT INTO tavo_groups (tavo_group_id, name, account_id, active) VALUES ({0}, 'g', {0}, true);"
        "INSERT INTO tavos (tavo_group_id, name, cn, status, ipaddress, port) VALUES ({0}, 'agent', 'cn-{0}', 'active', "
        "'10.0.0.1', 43191);",
        account_));
    Start();
  }
  void TearDown() override {
    Stop([](int) { return std::vector<std::string>{}; });
  }

  int account_ = 0;
  std::string token_;
};

TEST_F(BrokerRoutesTest, PublicRoutes) {
  auto list = Call("GET", "/broker/?check_counts=F", token_);
  ASSERT_EQ(list.status, 200) << list.body;
  auto brokers = Body(list);
  EXPECT_EQ(brokers.size(), 6u);  // the group and five new slots
  EXPECT_FALSE(brokers[0]["_details"][0].contains("check_counts"));
  auto counted = Body(Call("GET", fmt::format("/broker/{}?check_counts=no", account_), token_));
  EXPECT_TRUE(counted["_details"][0].contains("check_counts")) << counted.dump();

  for (const auto& [path, message] : std::vector<std::pair<std::string, std::string>>{
           {"/broker/abc", "invalid id value abc"}, {"/broker/0", "invalid id value 0"}}) {
    auto a = Call("GET", path, token_);
    EXPECT_EQ(a.status, 400) << path;
    EXPECT_EQ(Message(a), message);
  }
  auto provision = Call("GET", fmt::format("/provision_broker/cn-{}", account_), token_);
  ASSERT_EQ(provision.status, 200) << provision.body;
  EXPECT_EQ(Body(provision)["_cid"], fmt::format("cn-{}", account_));

  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/broker"}, {"DELETE", "/provision_broker/x"}, {"GET", "/provision_broker/"},
           {"GET", "/broker_condition"}, {"GET", "/brimcast_tavos/" + toolkit::NewUUID()}}) {
    EXPECT_EQ(Call(method, path, token_).status, 404) << method << " " << path;
  }
}

TEST_F(BrokerRoutesTest, InternalRoutes) {
  auto list = CallOn(ListenerInternal, "GET", "/broker_condition", token_);
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(Body(list).size(), 1u);
  auto put = CallOn(ListenerInternal, "PUT", fmt::format("/broker_condition/cn-{}", account_), token_,
                    R"({"cn":"someone-else","product":"broker","version":3})");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(Body(put)["cn"], fmt::format("cn-{}", account_));
  // A text, and numbers past the 32-bit range (the largest unsigned one would read as -1 if taken
  // as a signed 64-bit number).
  for (const char* body : {R"({"version":"3"})", R"({"version":2147483648})", R"({"version":18446744073709551615})"}) {
    auto bad = CallOn(ListenerInternal, "PUT", fmt::format("/broker_condition/cn-{}", account_), token_, body);
    EXPECT_EQ(bad.status, 400) << body;
    EXPECT_TRUE(Message(bad).starts_with("unable to decode request JSON: ")) << bad.body;
  }
  EXPECT_EQ(CallOn(ListenerInternal, "GET", "/brimcast_tavos/" + toolkit::NewUUID(), token_).body, "[]\n");
  // The public routes are served here too; an item path of the conditions is not one.
  EXPECT_EQ(CallOn(ListenerInternal, "GET", "/broker", token_).status, 200);
  EXPECT_EQ(CallOn(ListenerInternal, "GET", "/broker_condition/cn-x", token_).status, 404);
}

TEST_F(BrokerRoutesTest, ProvisioningSaves) {
  const std::string path = fmt::format("/provision_broker/cn-{}", account_);
  auto saved = Call("PUT", path, token_, R"({"tavo_name":"renamed","port":"444","unknown":1})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(Body(saved)["tavo_name"], "renamed");
  EXPECT_EQ(Body(saved)["port"], 444);
  EXPECT_EQ(Body(CallOn(ListenerInternal, "GET", path, token_))["tavo_name"], "renamed");

  // The lenient reader's refusals are answered as they are; a body that is no JSON is not its own.
  for (const auto& [body, message] : std::vector<std::pair<std::string, std::string>>{
           {"[1]", "unable to decode provision broker value from JSON data"},
           {"null", "unable to decode provision broker value from JSON data"},
           {R"({"port":"x"})", "invalid provision_broker port: x"},
           {R"({"ipaddress":"10.0.0.1/x"})", "invalid provision_broker ipaddress: 10.0.0.1/x"}}) {
    auto a = Call("PUT", path, token_, body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(Message(a), message) << body;
  }
  auto broken = Call("PUT", path, token_, "{nope");
  EXPECT_EQ(broken.status, 400);
  EXPECT_TRUE(Message(broken).starts_with("unable to decode request JSON: ")) << broken.body;
  EXPECT_EQ(Call("PUT", "/provision_broker/nobody", token_, "{}").status, 404);
}

// The check-tag refreshes of the server's requests run on one list that the server's Close
// cancels and joins.
TEST_F(BrokerRoutesTest, TheServersClosingEndsItsRefreshes) {
  auto tasks = brokerTasks(*srv_);
  ASSERT_TRUE(tasks);
  EXPECT_EQ(brokerTasks(*srv_), tasks);
  std::atomic<bool> ended{false};
  ASSERT_TRUE(tasks->Start(request::Context(), [&ended](const request::Context& ctx, std::stop_token stop) {
    while (!stop.stop_requested() || !ctx.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ended = true;
  }));
  srv_->Close();
  EXPECT_TRUE(ended);
  EXPECT_FALSE(tasks->Start(request::Context(), [](const request::Context&, std::stop_token) {}));
}

}  // namespace
}  // namespace dravik::server
