// Saving provisioning changes over the real PostgreSQL, with stand-ins for the agents, the
// alerting queue and the time-series gateway: who may save, the group choice, merges, the
// certificate request, rebuilds, aggregator assignment, and what an address change and a group's
// new name set off.
#include <gtest/gtest.h>

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "broker/factories.h"
#include "broker/service.h"
#include "broker/service/csr_maker.h"
#include "broker/service/service_fixture.h"
#include "config/keys_mq.h"
#include "config/keys_service.h"
#include "config/store.h"

namespace dravik::broker {
namespace {

using namespace std::chrono_literals;

class ProvisionSaveTest : public testing_service::BrokerServiceTest {
 protected:
  errors::Result<ProvisionBroker> Save(std::int32_t account, const std::string& cn, std::string_view body) {
    auto doc = json::ReadAll(body);
    EXPECT_TRUE(doc) << body;
    auto req = ProvisionBroker::FromJSON(*doc);
    EXPECT_TRUE(req) << body;
    return svc_->SaveProvisionBroker(User(account), cn, *req);
  }
  std::string Col(const std::string& column, const std::string& cn) {
    return Side(fmt::format("SELECT {} FROM tavos WHERE cn = '{}'", column, cn));
  }
  std::string AddTaggedCheck(std::int32_t tavo, std::int32_t account) {
    std::string check = Side(fmt::format(
        "INSERT INTO checks (tavo_id, account_id, check_module, target, active) VALUES ({}, {}, 'http', "
        "'example.com', true) RETURNING check_id", tavo, account));
    std::string bundle = Side(fmt::format(
        "INSERT INTO check_bundles (display_name, parent_check_id) VALUES ('site', {}) RETURNING check_bundle_id",
        check));
    Side(fmt::format("UPDATE checks SET check_bundle_id = {} WHERE check_id = {}", bundle, check));
    return Side(fmt::format("SELECT check_uuid FROM checks WHERE check_id = {}", check));
  }
};

TEST_F(ProvisionSaveTest, OnlyTheOwnerOrTheSuperAdminSavesAndPublicAgentsAreTheSuperAdmins) {
  AddTavo(AddGroup("owned", 2), "cn-o");
  AddTavo(AddGroup("public", 0), "cn-p");
  EXPECT_EQ(Save(3, "cn-o", "{}").error().Msg, "provision broker data could not be found");
  EXPECT_EQ(Save(2, "cn-p", "{}").error().Msg, "provisioning a public broker is not available in SaaS");
  EXPECT_EQ(Save(2, "cn-o", R"({"make_public":true})").error().Msg,
            "provisioning a public broker is not available in SaaS");
  EXPECT_EQ(Save(2, "nobody", "{}").error().Msg, "provision broker not found");
  EXPECT_EQ(svc_->SaveProvisionBroker(User(2, request::PermRead | request::PermWrite), "cn-o", {}).error().CodeName,
            "Forbidden");

  // The super-admin's save of another account's agent answers with the record it stored.
  auto saved = Save(1, "cn-o", R"({"tavo_name":"by admin"})");
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(saved->TavoName, "by admin");
  EXPECT_TRUE(Save(1, "cn-p", R"({"tavo_name":"shared"})"));
  EXPECT_EQ(Save(1, "cn-p", R"({"make_public":"false"})").error().Msg, "a public broker cannot be made private");

  config::Set(config::keys::ServiceInstallType, "inside");
  EXPECT_EQ(Save(2, "cn-p", "{}").error().Msg, "only a superadmin can provision a public broker");
  EXPECT_TRUE(svc_->GetProvisionBroker(User(2), "cn-p"));
  EXPECT_EQ(svc_->SaveProvisionBroker(User(1, request::PermAdmin), "cn-p", {}).error().Msg,
            "only a superadmin can provision a public broker");
}

TEST_F(ProvisionSaveTest, AStatusAssertionFailsBeforeAnythingIsWritten) {
  AddTavo(AddGroup("g", 2), "cn-a", "pending");
  auto failed = Save(2, "cn-a", R"({"assert_status":"unprovisioned","tavo_name":"x","cluster_name":"y"})");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Msg, "cannot update, assert status failure: unprovisioned");
  EXPECT_EQ(Col("name", "cn-a"), "agent cn-a");
  EXPECT_EQ(Count("tavo_groups", "name = 'y'"), "0");
  EXPECT_TRUE(Save(2, "cn-a", R"({"assert_status":"pending","tavo_name":"x"})"));
  EXPECT_EQ(Col("name", "cn-a"), "x");
}

TEST_F(ProvisionSaveTest, AGroupIsChosenByNameOrIdOrRenamed) {
  const auto one = AddGroup("one", 2);
  const auto two = AddGroup("two", 2);
  const auto foreign = AddGroup("theirs", 3);
  const auto tavo = AddTavo(one, "cn-a");
  const std::string uuid = AddTaggedCheck(tavo, 2);

  auto moved = Save(2, "cn-a", R"({"cluster_name":"two"})");
  ASSERT_TRUE(moved) << moved.error().Text();
  EXPECT_EQ(moved->ClusterID, two);
  EXPECT_EQ(Col("tavo_group_id", "cn-a"), std::to_string(two));

  // A name no group has renames the agent's group, and its checks' tags follow.
  auto renamed = Save(2, "cn-a", R"({"cluster_name":"fresh"})");
  ASSERT_TRUE(renamed) << renamed.error().Text();
  EXPECT_EQ(renamed->ClusterID, two);
  EXPECT_EQ(Side(fmt::format("SELECT name FROM tavo_groups WHERE tavo_group_id = {}", two)), "fresh");
  ASSERT_TRUE(idb_->WaitFor(1));
  {
    std::lock_guard lock(idb_->mu);
    ASSERT_EQ(idb_->writes.count(uuid), 1u);
    EXPECT_EQ(idb_->writes[uuid].at(3), "__check_broker:fresh");
  }

  EXPECT_EQ(Save(2, "cn-a", fmt::format(R"({{"cluster_id":{},"cluster_name":"one"}})", one + 1000)).error().Msg,
            "given cluster_id without unique cluster_name");
  EXPECT_EQ(Save(2, "cn-a", fmt::format(R"({{"cluster_id":{}}})", foreign)).error().Msg, "access to cluster denied");
  EXPECT_EQ(Col("tavo_group_id", "cn-a"), std::to_string(two));

  // By id alone: the group the agent ends in takes the agent's former group name and place.
  Side(fmt::format("UPDATE tavo_groups SET latitude = 1.5, longitude = -2 WHERE tavo_group_id = {}", two));
  auto byID = Save(2, "cn-a", fmt::format(R"({{"cluster_id":"{}"}})", one));
  ASSERT_TRUE(byID) << byID.error().Text();
  EXPECT_EQ(Side(fmt::format("SELECT name || ' ' || latitude || ' ' || longitude FROM tavo_groups "
                             "WHERE tavo_group_id = {}", one)),
            "fresh 1.5 -2");
  // The same name with an id changes nothing.
  EXPECT_TRUE(Save(2, "cn-a", fmt::format(R"({{"cluster_id":{},"cluster_name":"fresh"}})", two)));
  EXPECT_EQ(Col("tavo_group_id", "cn-a"), std::to_string(one));
}

TEST_F(ProvisionSaveTest, ANewNameWithoutAGatewaySticksWithoutARefresh) {
  svc_ = MakeService(nullptr);
  const auto g = AddGroup("old", 2);
  AddTaggedCheck(AddTavo(g, "cn-a"), 2);
  ASSERT_TRUE(Save(2, "cn-a", R"({"cluster_name":"new"})"));
  EXPECT_EQ(Side(fmt::format("SELECT name FROM tavo_groups WHERE tavo_group_id = {}", g)), "new");
  auto line = log_->Find("unable to update check tags");
  ASSERT_TRUE(line);
  EXPECT_NE(line->error.find("Lumbra client not initialized"), std::string::npos);
  EXPECT_EQ(tasks_->Size(), 0u);
}

TEST_F(ProvisionSaveTest, CloseStopsARunningRefreshAndJoinsIt) {
  const auto g = AddGroup("old", 2);
  const auto tavo = AddTavo(g, "cn-a");
  for (int i = 0; i < 3; ++i) AddTaggedCheck(tavo, 2);
  idb_->hold = true;
  ASSERT_TRUE(Save(2, "cn-a", R"({"cluster_name":"new"})"));
  ASSERT_TRUE(idb_->WaitFor(1));
  const auto start = std::chrono::steady_clock::now();
  tasks_->Close();
  // A refresh the close did not stop would be held the fake's whole minute.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(tasks_->Size(), 0u);
  EXPECT_EQ(idb_->calls, 1);
  EXPECT_TRUE(log_->Find("check tag refresh stopped"));
  // A closed list starts nothing more.
  ASSERT_TRUE(Save(2, "cn-a", R"({"cluster_name":"newer"})"));
  EXPECT_EQ(idb_->calls, 1);
}

TEST_F(ProvisionSaveTest, NamesTagsAndFieldsMerge) {
  const auto g = AddGroup("g", 2);
  AddTavo(g, "cn-a");
  EXPECT_EQ(Save(2, "cn-a", R"({"tavo_name":"zelk"})").error().Msg,
            "the selected name: zelk is reserved; please choose another");
  EXPECT_EQ(Save(2, "cn-a", R"({"name":"composite"})").error().Msg,
            "the selected name: composite is reserved; please choose another");
  auto saved = Save(2, "cn-a", R"({"tavo_name":"Zelk","name":"ignored","port":"443","latitude":3.25,
      "external_host":"agent.example","external_port":8443.7,"cluster_ip":"10.9.0.1","prefer_reverse_connection":2,
      "tags":["env:prod","solo"]})");
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(saved->ToJSON().dump(), fmt::format(
      R"({{"_cid":"cn-a","_cert":null,"_status":"active","_brimcasts":[],"cluster_id":{},"cluster_ip":"10.9.0.1",)"
      R"("cluster_name":"g","csr":null,"external_host":"agent.example","external_port":8443,"ipaddress":"10.0.0.1",)"
      R"("latitude":3.25,"longitude":null,"tavo_name":"Zelk","port":443,"prefer_reverse_connection":1,)"
      R"("rebuild":false,"tags":["env:prod","solo"]}})", g));
  EXPECT_TRUE(Save(2, "cn-a", R"({"tags":[]})"));
  EXPECT_EQ(svc_->GetProvisionBroker(User(2), "cn-a")->Tags, (std::vector<std::string>{"env:prod", "solo"}));
  Side("UPDATE tavos SET name = 'zelk' WHERE cn = 'cn-a'");
  EXPECT_TRUE(Save(2, "cn-a", R"({"tavo_name":"zelk"})"));  // unchanged, so not refused

  AddTavo(AddGroup("public", 0), "cn-p");
  EXPECT_EQ(Save(1, "cn-p", R"({"tags":["a:b"]})").error().Msg, "public brokers cannot have tags");
  EXPECT_EQ(Save(1, "cn-a", R"({"make_public":1,"tags":["a:b"]})").error().Msg, "public brokers cannot have tags");
}

TEST_F(ProvisionSaveTest, CertificateRequestsAndRebuilds) {
  AddTavo(AddGroup("g", 2), "cn-a");
  Side("UPDATE tavos SET cert = 'OLD CERT' WHERE cn = 'cn-a'");
  const std::pair<std::string, std::string> refused[] = {
      {"not pem at all", "failed to decode PEM block"},
      {"-----BEGIN CERTIFICATE REQUEST-----\nAAAA\n-----END CERTIFICATE REQUEST-----\n", "invalid CSR"},
      {testing_service::MakeCSR("cn-b"),
       "the CN of the provided CSR does not match the CN of the broker being updated"},
      {testing_service::MakeCSR("cn-a "), "the CN of the provided CSR does not match the CN of the broker being updated"},
  };
  for (const auto& [csr, want] : refused) {
    auto failed = Save(2, "cn-a", json::Value{{"csr", csr}}.dump());
    ASSERT_FALSE(failed) << csr;
    EXPECT_EQ(failed.error().Msg, want);
    EXPECT_EQ(failed.error().CodeName, "InvalidValue");
  }
  EXPECT_EQ(Save(2, "cn-a", R"({"rebuild":true})").error().Msg, "cannot rebuild a broker without a CSR");

  const std::string csr = testing_service::MakeCSR("cn-a");
  EXPECT_EQ(Save(2, "cn-a", json::Value{{"csr", csr}, {"rebuild", true}}.dump()).error().Msg,
            "cannot change CSR with rebuild");
  auto pending = Save(2, "cn-a", json::Value{{"csr", csr}}.dump());
  ASSERT_TRUE(pending) << pending.error().Text();
  EXPECT_EQ(pending->Status, "pending");
  EXPECT_TRUE(pending->ToJSON()["_cert"].is_null());
  EXPECT_EQ(pending->CSR, csr);
  EXPECT_EQ(Save(2, "cn-a", R"({"rebuild":true})").error().Msg, "cannot rebuild a broker that is not active");

  Side("UPDATE tavos SET status = 'active' WHERE cn = 'cn-a'");
  auto rebuilt = Save(2, "cn-a", R"({"rebuild":"t"})");
  ASSERT_TRUE(rebuilt) << rebuilt.error().Text();
  EXPECT_TRUE(rebuilt->Rebuild);
  Side("UPDATE tavos SET ipaddress = NULL WHERE cn = 'cn-a'");
  EXPECT_EQ(Save(2, "cn-a", R"({"rebuild":true})").error().Msg, "cannot rebuild a broker with no IP address");
}

TEST_F(ProvisionSaveTest, AnAgentWithoutAggregatorsGetsOnePerGroup) {
  AddTavo(AddGroup("g", 2), "cn-a");
  const auto bg = std::stoi(Side("INSERT INTO brimcast_groups DEFAULT VALUES RETURNING brimcast_group_id"));
  AddBrimcast(bg, "agg-1");
  auto saved = Save(2, "cn-a", "{}");
  ASSERT_TRUE(saved) << saved.error().Text();
  ASSERT_EQ(saved->Brimcasts.size(), 1u);
  EXPECT_EQ(saved->Brimcasts[0].CN, "agg-1");
  EXPECT_EQ(saved->Brimcasts[0].Host, "x-agg-1");
  EXPECT_EQ(saved->Brimcasts[0].Port, 443);
  AddBrimcast(bg, "agg-2");
  EXPECT_EQ(Save(2, "cn-a", "{}")->Brimcasts.size(), 1u);  // it has one already

  // A group with no aggregator open to the account fails the save.
  const auto closed = std::stoi(Side("INSERT INTO brimcast_groups DEFAULT VALUES RETURNING brimcast_group_id"));
  AddBrimcast(closed, "agg-3", "'{99}'");
  AddTavo(AddGroup("h", 2), "cn-b");
  EXPECT_EQ(Save(2, "cn-b", "{}").error().Msg, "least used brimcast not found");
  EXPECT_TRUE(log_->Find("unable to get least used brimcast"));
}

TEST_F(ProvisionSaveTest, AnAddressChangeResendsTheSelfcheckAndTellsTheQueue) {
  const auto tavo = AddTavo(AddGroup("g", 2), "cn-a");
  AddCheck(tavo, 2, "selfcheck");
  const std::string uuid = Side(fmt::format("SELECT check_uuid FROM checks WHERE tavo_id = {}", tavo));
  auto saved = Save(2, "cn-a", R"({"ipaddress":"10.0.0.2"})");
  ASSERT_TRUE(saved) << saved.error().Text();
  ASSERT_EQ(agents_.submits.size(), 1u);
  EXPECT_EQ(agents_.submits[0].URL, "https://10.0.0.2:43191");
  EXPECT_EQ(agents_.submits[0].CN, "cn-a");
  EXPECT_EQ(agents_.submits[0].UUID, uuid);
  EXPECT_EQ(agents_.submits[0].Extra, (std::vector<std::string>{"account_2"}));
  EXPECT_EQ(agents_.submits[0].Definition,
            "<check><attributes><name>selfcheck</name><period>10000</period><timeout>9000</timeout>"
            "<module>selfcheck</module><target>127.0.0.1</target><filterset>allowall</filterset></attributes></check>");
  ASSERT_EQ(mq_->published.size(), 2u);
  EXPECT_EQ(mq_->published[0].Body, R"({"maint":{"count":35,"tavo":"10.0.0.1","age":0,"pulse":1}})");
  EXPECT_EQ(mq_->published[1].Body, R"({"maint":{"count":0,"tavo":"10.0.0.2","age":10,"pulse":0}})");
  EXPECT_EQ(mq_->published[1].ContentType, "application/json");
  EXPECT_TRUE(mq_->closed);

  // The same address again is no change.
  ASSERT_TRUE(Save(2, "cn-a", R"({"ipaddress":"10.0.0.2"})"));
  EXPECT_EQ(mq_->published.size(), 2u);

  // A failing submission fails the request before the queue hears anything; the change stays.
  agents_.failSubmit = true;
  EXPECT_EQ(Save(2, "cn-a", R"({"ipaddress":"10.0.0.3"})").error().Msg, "unable to submit tavo check");
  EXPECT_EQ(mq_->published.size(), 2u);
  EXPECT_EQ(Col("ipaddress", "cn-a"), "10.0.0.3");
}

TEST_F(ProvisionSaveTest, AFirstAddressOrOneWithoutSelfcheckStillReachesTheQueue) {
  const auto g = AddGroup("g", 2);
  AddTavo(g, "cn-a");
  Side("UPDATE tavos SET ipaddress = NULL WHERE cn = 'cn-a'");
  ASSERT_TRUE(Save(2, "cn-a", R"({"ipaddress":"fd00::7"})"));
  EXPECT_TRUE(agents_.submits.empty());
  EXPECT_TRUE(log_->Find("unable to get selfcheck"));
  ASSERT_EQ(mq_->published.size(), 1u);
  EXPECT_EQ(mq_->published[0].Body, R"({"maint":{"count":0,"tavo":"fd00::7","age":10,"pulse":0}})");

  // A queue that cannot be reached is logged; the request goes on.
  mqUp_ = false;
  EXPECT_TRUE(Save(2, "cn-a", R"({"ipaddress":"10.1.1.1"})"));
  EXPECT_TRUE(log_->Find("unable to connect to message queue"));
}

TEST_F(ProvisionSaveTest, TheAgentsURLComesFromItsAddressOrItsAggregator) {
  agents_.reverses["https://agg.example:43191"] = {
      vantrel::Reverse{.ID = "tavo/cn-other", .ProxyIPv4 = "10.0.0.9:1"},
      vantrel::Reverse{.ID = "tavo/cn-r", .ProxyIPv4 = "0.0.0.0:34567"},
  };
  agents_.reverses["https://[fd00::1]:43191"] = {vantrel::Reverse{.ID = "tavo/cn-r", .ProxyIPv4 = "nocolon"}};
  const std::string agg = "agg-cn agg.example 43191 x.example 443";
  struct Case {
    const char* name;
    db::ProvisionBroker r;
    const char* url;  // empty: "unable to determine broker host"
  };
  const Case cases[] = {
      {"address without port", {.CN = "cn-r", .IP = "10.1.1.1"}, "https://10.1.1.1:43191"},
      {"IPv6 address", {.CN = "cn-r", .IP = "::1", .Port = 44}, "https://[::1]:44"},
      {"external host", {.CN = "cn-r", .ExternalHost = "agent.example", .ExternalPort = 443}, "https://agent.example:443"},
      {"reverse through 0.0.0.0",
       {.CN = "cn-r", .Brimcasts = {agg}, .IP = "10.1.1.1", .PreferReverse = true},
       "https://agg.example:34567"},
      {"reverse not listed", {.CN = "cn-x", .Brimcasts = {agg}, .PreferReverse = true}, ""},
      {"proxy address without port",
       {.CN = "cn-r", .Brimcasts = {"agg-cn fd00::1 43191 x 1"}, .IP = "10.1.1.1", .PreferReverse = true},
       "https://10.1.1.1:43191"},
      {"aggregator unreachable",
       {.CN = "cn-r", .Brimcasts = {"agg-cn down.example 1 x 1"}, .IP = "10.1.1.2", .PreferReverse = true},
       "https://10.1.1.2:43191"},
  };
  for (const auto& c : cases) {
    auto got = svc_->getTavoAddress(User(2), c.r);
    if (*c.url == '\0') {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Msg, "unable to determine broker host") << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(got->URL, c.url) << c.name;
    EXPECT_EQ(got->CN, c.r.CN) << c.name;
  }
  EXPECT_EQ(agents_.made.at(0), (std::pair<std::string, std::string>{"https://agg.example:43191", "agg-cn"}));
  EXPECT_TRUE(log_->Find("unable to get brimcast reverse connections"));
  db::ProvisionBroker shortText{.CN = "cn-r", .Brimcasts = {"a b"}, .PreferReverse = true};
  EXPECT_EQ(svc_->getTavoAddress(User(2), shortText).error().Msg, "invalid provision_broker brimcast: a b");
}

TEST_F(ProvisionSaveTest, TheQueueFactoryRetriesUntilTheDeadlineAndNeverLogsTheCredentials) {
  config::Set(config::keys::MQHost, "127.0.0.1:1");
  config::Set(config::keys::MQUser, "queue-user-x");
  config::Set(config::keys::MQPass, "queue-secret-x");
  config::Set(config::keys::MQReconnectDelay, "50ms");
  auto factory = NewMQFactory(log_, nullptr);
  // A refused dial fails at once and the next follows 50 ms later: a factory that retries logs many
  // attempts in 5 s, one that gave up logs one, whatever the machine's speed (a busy one made one
  // attempt only in 400 ms).
  auto [ctx, cancel] = User(2).WithTimeout(5s);
  auto client = factory(ctx);
  cancel();
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().CodeName, "ContextTimeout");
  std::vector<testsupport::LogLine> attempts;
  for (const auto& l : log_->Lines())
    if (l.message == "unable to connect to message queue") attempts.push_back(l);
  ASSERT_GE(attempts.size(), 2u);
  EXPECT_EQ(attempts[0].data.count("procedure"), 0u);
  EXPECT_EQ(attempts[1].data.at("procedure"), "connectMQ");
  EXPECT_EQ(attempts[1].data.at("config")["host"], "127.0.0.1:1");
  for (const auto& l : log_->Lines()) {
    const std::string all = l.message + l.error + json::Value(l.data).dump();
    EXPECT_EQ(all.find("queue-secret-x"), std::string::npos) << all;
    EXPECT_EQ(all.find("queue-user-x"), std::string::npos) << all;
  }
}

}  // namespace
}  // namespace dravik::broker
