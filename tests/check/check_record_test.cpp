/*
 * Converts stored check rows into check records with checkFromDB and compares the identifiers,
 * reverse URLs, trap URLs and JSON. The rows are built in memory, so no database is needed.
 * Secrets are read from the row's XML definition, while the trap host comes from the shared config
 * store, which is why the trap test resets that store at both ends. The last test ties the two
 * ways of writing a record together by comparing streamed output with the text of ToJSON.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "check/check.h"
#include "config/keys_checks_email.h"
#include "config/store.h"
#include "support/streamed.h"

namespace dravik::check {
namespace {

// Gives a row with an address and port but no external host, cluster brokers or owning account, so
// a test adds just the fields it is about.
db::Check Stored(const std::string& module, const std::string& definition) {
  db::Check s;
  s.CheckID = 7;
  s.CheckUUID = "0b6f1f6e-8a5e-4c1a-9d3e-2b7f3c1d9e01";
  s.AccountID = 1;
  s.Active = true;
  s.CheckBundleID = 3;
  s.TavoGroupID = 9;
  s.CheckModule = module;
  s.CurrentDefinition = definition;
  s.IPAddress = "10.0.0.1";
  s.Port = 43191;
  return s;
}

// Holds two different secrets: k3y ends up as the fragment of reverse URLs, s3 as the last path
// segment of trap URLs.
constexpr char kWithKey[] = R"(<?xml version="1.0" encoding="utf8"?><check><config xmlns:reverse="urn:r">)"
                            R"(<reverse:secret_key>k3y</reverse:secret_key><secret>s3</secret></config></check>)";

TEST(CheckRecordTest, IdentifiersAndReverseURLs) {
  auto c = checkFromDB(Stored("http", "<check><config/></check>"), "saas");
  EXPECT_EQ(c.CID, "/check/7");
  EXPECT_EQ(c.BrokerCID, "/broker/9");
  EXPECT_EQ(c.CheckBundleCID, "/check_bundle/3");
  EXPECT_EQ(c.ReverseURL, "plix_reverse://10.0.0.1:43191/check/0b6f1f6e-8a5e-4c1a-9d3e-2b7f3c1d9e01");
  EXPECT_EQ(json::Write(c.ToJSON()),
            R"({"_cid":"/check/7","_active":true,"_broker":"/broker/9","_check_bundle":"/check_bundle/3",)"
            R"("_check_uuid":"0b6f1f6e-8a5e-4c1a-9d3e-2b7f3c1d9e01","_details":null,)"
            R"("_reverse_url":"plix_reverse://10.0.0.1:43191/check/0b6f1f6e-8a5e-4c1a-9d3e-2b7f3c1d9e01"})");

  auto s = Stored("http", kWithKey);
  s.ExternalHost = "ext.example.com";
  s.ExternalPort = 0;
  // The fields are host, port, external host and external port. The first entry uses its external
  // host and falls back from port 0 to 43191. The second has no usable port and is dropped, the
  // third uses its plain address, and "bad" lacks the fields and is dropped.
  s.ClusterBrokers = {"10.0.0.2|43191|ext2.example.com|0", "10.0.0.3|0||0", "::1|43191||0", "bad"};
  c = checkFromDB(s, "saas");
  EXPECT_EQ(c.ReverseURL, "plix_reverse://ext.example.com:43191/check/" + s.CheckUUID + "#k3y");
  EXPECT_EQ(c.ReverseURLs, (std::vector<std::string>{
                               "plix_reverse://ext2.example.com:43191/check/" + s.CheckUUID + "#k3y",
                               "plix_reverse://::1:43191/check/" + s.CheckUUID + "#k3y"}));
  EXPECT_FALSE(c.Details.has_value());  // not an httptrap check

  // A definition that cannot be parsed leaves the URL and details empty; the conversion itself
  // still returns a record.
  auto broken = checkFromDB(Stored("http", "<check><config>"), "saas");
  EXPECT_TRUE(broken.ReverseURL.empty());
  EXPECT_FALSE(broken.Details.has_value());
  // Ids left unset become empty strings, not "/broker/0". An empty reverse URL is left out of the
  // JSON, while absent details are written as null.
  auto none = checkFromDB(db::Check{.CheckID = 1, .CheckUUID = "u"}, "saas");
  EXPECT_EQ(json::Write(none.ToJSON()),
            R"({"_cid":"/check/1","_active":false,"_broker":"","_check_bundle":"","_check_uuid":"u","_details":null})");
}

TEST(CheckRecordTest, TrapURLsFollowTheGroupAndInstallType) {
  // Clears values other tests may have set, since the first expectation needs the trap host to be
  // missing.
  config::ResetStore();
  // Returns the text "null" when there are no details, so both outcomes can be compared as
  // strings.
  auto trap = [](const db::Check& s, std::string_view install) {
    auto c = checkFromDB(s, install);
    return c.Details ? c.Details->at("submission_url") : std::string("null");
  };
  auto pub = Stored("httptrap", kWithKey);
  const std::string tail = "/module/httptrap/" + pub.CheckUUID + "/s3";
  EXPECT_EQ(trap(pub, "saas"), "null");  // no trap host configured
  config::Set(config::keys::CheckTrapHost, "trap.example.com");
  EXPECT_EQ(trap(pub, "saas"), "https://trap.example.com" + tail);
  // An inside install uses the agent's own address and port even though a trap host is configured.
  EXPECT_EQ(trap(pub, "inside"), "https://10.0.0.1:43191" + tail);
  auto own = pub;
  // A group owned by an account uses its own external host instead of the shared trap host. An
  // IPv6 host gets brackets here.
  own.TavoAccountID = 1;
  own.ExternalHost = "2001:db8::1";
  EXPECT_EQ(trap(own, "saas"), "https://[2001:db8::1]:43191" + tail);
  // The plain secret_key element does not stand in for secret, so no trap URL can be built.
  auto noSecret = Stored("httptrap", "<check><config><secret_key>k</secret_key></config></check>");
  EXPECT_EQ(trap(noSecret, "saas"), "null");
  config::ResetStore();
}

TEST(CheckRecordTest, WrittenStraightAsTheDocumentWrites) {
  std::vector<Check> checks;
  checks.push_back(checkFromDB(Stored("http", kWithKey), "saas"));
  checks.push_back(checkFromDB(db::Check{.CheckID = 1, .CheckUUID = "u"}, "saas"));
  // Covers what the converted rows lack: characters that need care in JSON, detail keys given out
  // of order, and a list of reverse URLs.
  Check full{.CID = "/check/2", .Active = true, .BrokerCID = "/broker/1", .CheckBundleCID = "/check_bundle/3",
             .CheckUUID = "<&>", .Details = std::map<std::string, std::string>{{"z", "1"}, {"a", "\"q\""}},
             .ReverseURL = "mtev_reverse://h:1/check/u#k", .ReverseURLs = {"a", "b"}};
  checks.push_back(full);
  // Details that are present but empty are a separate case from absent ones, which are written as
  // null.
  full.Details = std::map<std::string, std::string>{};
  checks.push_back(full);
  for (const auto& c : checks) EXPECT_EQ(testsupport::Streamed(c), json::Write(c.ToJSON()));
}

}  // namespace
}  // namespace dravik::check
