// The lenient reader of provisioning requests.
#include <gtest/gtest.h>

#include <climits>

#include <nlohmann/json.hpp>

#include "broker/broker.h"

namespace dravik::broker {
namespace {

errors::Result<ProvisionBroker> readProvision(std::string_view text) {
  auto doc = json::ReadAll(text);
  EXPECT_TRUE(doc) << text;
  return ProvisionBroker::FromJSON(*doc);
}

TEST(ProvisionBrokerReader, ReadsNumbersAndFlagsLeniently) {
  auto p = readProvision(R"({"port":"443","external_port":443.9,"cluster_id":1e12,"rebuild":2,
    "prefer_reverse_connection":"False","make_public":"t","tags":[],"ipaddress":"::1","external_host":"a-b_c.example",
    "_brimcasts":[{"cn":"b","host":"h","port":"7","other":1}],"unknown":{"x":1}})");
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->Port, 443);
  EXPECT_EQ(p->ExternalPort, 443);
  EXPECT_EQ(p->ClusterID, INT32_MIN);
  EXPECT_EQ(p->Rebuild, true);
  EXPECT_EQ(p->PreferReverseConnection, 0);
  EXPECT_EQ(p->MakePublic, true);
  EXPECT_FALSE(p->Tags);  // an empty list changes nothing
  EXPECT_EQ(p->IPAddress, "::1");
  EXPECT_EQ(p->Brimcasts.at(0).Port, 7);
  EXPECT_EQ(readProvision(R"({"port":-2147483649,"rebuild":0,"make_public":-1})")->Port, INT32_MIN);
  EXPECT_EQ(readProvision(R"({"port":-2147483648.5})")->Port, INT32_MIN);
  EXPECT_EQ(readProvision(R"({"external_port":2147483647.9})")->ExternalPort, 2147483647);
  EXPECT_EQ(readProvision(R"({"rebuild":"0"})")->Rebuild, false);
}

TEST(ProvisionBrokerReader, RefusesWithTheKey) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"port":null})", "invalid provision_broker port: <nil>"},
      {R"({"port":"x"})", "invalid provision_broker port: x"},
      {R"({"port":"4.5"})", "invalid provision_broker port: 4.5"},
      {R"({"rebuild":"yes"})", "invalid provision_broker rebuild: yes"},
      {R"({"latitude":"1"})", "invalid provision_broker latitude: 1"},
      {R"({"tags":["a",1]})", "invalid provision_broker tags: 1"},
      {R"({"csr":5})", "invalid provision_broker csr: 5"},
      {R"({"_brimcasts":[1]})", "invalid provision_broker _brimcasts: 1"},
      {R"({"_brimcasts":[{"port":"p"}]})", "invalid provision_broker _brimcasts: p"},
      // Addresses that would change the host or the path of the URL the agent is dialled at.
      {R"({"ipaddress":"a@b"})", "invalid provision_broker ipaddress: a@b"},
      {R"({"external_host":"h/x?"})", "invalid provision_broker external_host: h/x?"},
      {R"({"ipaddress":"h:1"})", "invalid provision_broker ipaddress: h:1"},
      {R"({"ipaddress":"[::1]"})", "invalid provision_broker ipaddress: [::1]"},
  };
  for (const auto& [body, want] : cases) {
    auto p = readProvision(body);
    ASSERT_FALSE(p) << body;
    EXPECT_EQ(p.error().Msg, want) << body;
    EXPECT_EQ(p.error().Status, 400);
  }
  for (const auto& doc : {json::Value::array(), json::Value(nullptr), json::Value("x")}) {
    EXPECT_EQ(ProvisionBroker::FromJSON(doc).error().Msg, "unable to decode provision broker value from JSON data");
  }
}

}  // namespace
}  // namespace dravik::broker
