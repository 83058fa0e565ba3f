/*
 * Exercises how the store takes in agents' condition reports and lists the agents together with
 * their selfchecks. A report is validated, matched to an agent by CN, and merged into that agent's
 * single state row, while source addresses gather in a table of their own. The tests save through
 * the store and then look at the tables with plain SQL, so a wrong write shows even when the
 * returned value looks right. One test races two first reports for the same agent, and the last
 * one needs no database because it only pins the JSON text of two served types.
 */
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "broker_fixture.h"
#include "sqldb/query_request.h"

namespace dravik::broker::db {
namespace {

class ConditionsTest : public testing_broker::BrokerDBTest {};

TEST_F(ConditionsTest, ValidatesProductVersionAndAddress) {
  // Each case sets at most one field, so a failure points to that field's rule. The last case,
  // with nothing set, shows that absent fields are valid, while a present but empty product or
  // address is refused.
  struct Case {
    ConditionUpdate update;
    std::string message;  // empty: valid
  } cases[] = {
      {{.Product = "broker"}, ""},
      {{.Product = "pelto"}, ""},
      {{.Product = "Broker"}, "invalid broker condition_update product: Broker"},
      {{.Product = ""}, "invalid broker condition_update product: "},
      {{.Version = 0}, "invalid broker condition_update version: 0"},
      {{.Version = -3}, "invalid broker condition_update version: -3"},
      {{.Version = 1}, ""},
      {{.SrcIP = "::1"}, ""},
      {{.SrcIP = "10.0.0.1"}, ""},
      {{.SrcIP = "10.0.0"}, "invalid broker condition_update src_ip: 10.0.0"},
      {{.SrcIP = ""}, "invalid broker condition_update src_ip: "},
      {{}, ""},
  };
  for (const auto& c : cases) {
    auto st = c.update.Validate();
    if (c.message.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a result that holds a value.
      EXPECT_TRUE(st.has_value()) << st.error().Text();
    } else {
      // This has to be fatal, since the next lines read error(), which exists only when there is
      // no value.
      ASSERT_FALSE(st.has_value()) << c.message;
      EXPECT_EQ(st.error().Msg, c.message);
      EXPECT_EQ(st.error().CodeName, "InvalidValue");
    }
  }
}

TEST_F(ConditionsTest, MergesReportsIntoOneStateRowAndTracksAddresses) {
  std::int32_t g = AddGroup("g", 1);
  std::int32_t t = AddTavo(g, "cn-a", "retired");  // a retired agent's report is stored all the same

  auto first = store_->SaveConditionUpdate(
      Caller(1), nullptr, ConditionUpdate{.CN = "cn-a", .Product = "broker", .Version = 3, .Modules = std::vector<std::string>{"http", "dns"}});
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(first->TavoID, t);
  EXPECT_EQ(first->SrcIP, "");
  EXPECT_EQ(Count("tavo_reachability", "src_ip = ''"), "1");
  // Kept as text to show later that the second report moves the time forward in the same row
  // rather than leaving it alone.
  std::string checked = Side("SELECT last_checked_on FROM tavo_state");

  // No modules: the stored list stays; a new address adds a row.
  auto second = store_->SaveConditionUpdate(Caller(1), nullptr,
                                            ConditionUpdate{.CN = "cn-a", .Skew = 0.25, .SrcIP = "10.1.1.1"});
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  // The second report carried only a skew and an address, so product, version and modules must
  // come from the stored row.
  EXPECT_EQ(second->Product, "broker");
  EXPECT_EQ(second->Version, 3);
  EXPECT_EQ(second->Modules, (std::vector<std::string>{"http", "dns"}));
  EXPECT_EQ(Count("tavo_state"), "1");
  EXPECT_NE(Side("SELECT last_checked_on FROM tavo_state"), checked);
  EXPECT_EQ(Count("tavo_reachability"), "2");

  // An empty list is stored as empty.
  auto third = store_->SaveConditionUpdate(Caller(1), nullptr,
                                           ConditionUpdate{.CN = "cn-a", .Modules = std::vector<std::string>{}});
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(Side("SELECT modules::text FROM tavo_state"), "{}");
  auto read = store_->GetConditionUpdateByID(Caller(1), nullptr, "cn-a");
  ASSERT_TRUE(read.has_value());
  // An empty stored list must read back as a present, empty value. If it came back as absent, it
  // would look the same as a report that named no modules.
  EXPECT_TRUE(read->Modules.has_value());
  EXPECT_TRUE(read->Modules->empty());

  // Version 2 is valid, so this report passes validation and fails on the CN. The next one has a
  // known CN and fails on version 0, which keeps the two error codes apart.
  auto unknown = store_->SaveConditionUpdate(Caller(1), nullptr, ConditionUpdate{.CN = "nobody", .Version = 2});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Msg, "broker condition update not found");
  EXPECT_EQ(unknown.error().CodeName, "NotFound");
  auto invalid = store_->SaveConditionUpdate(Caller(1), nullptr, ConditionUpdate{.CN = "cn-a", .Version = 0});
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().CodeName, "InvalidValue");
  auto missing = store_->SaveConditionUpdate(Caller(1), nullptr, std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Msg, "invalid broker condition update");
}

// Each round uses a new agent that has no state row yet, so both reports compete to create it. Ten
// rounds must leave 10 state rows and 10 address rows, not 20, and neither caller may see an
// error.
TEST_F(ConditionsTest, RacingFirstReportsLeaveOneStateRow) {
  std::int32_t g = AddGroup("g", 1);
  for (int round = 0; round < 10; ++round) {
    std::string cn = fmt::format("cn-race-{}", round);
    AddTavo(g, cn);
    std::promise<void> go;
    // Both threads wait on one shared future, so they are released together and their saves are
    // likely to overlap.
    std::shared_future<void> start = go.get_future().share();
    auto report = [&, cn] {
      start.wait();
      return store_->SaveConditionUpdate(Caller(1), nullptr,
                                         ConditionUpdate{.CN = cn, .Version = 2, .SrcIP = "10.0.0.9"});
    };
    // The async policy is needed: with the default one, a report could be deferred until get() and
    // the two would run one after the other.
    auto a = std::async(std::launch::async, report);
    auto b = std::async(std::launch::async, report);
    // This must come before the get() calls, because both reports block until the promise is set.
    go.set_value();
    auto ra = a.get();
    auto rb = b.get();
    EXPECT_TRUE(ra.has_value()) << ra.error().Text();
    EXPECT_TRUE(rb.has_value()) << rb.error().Text();
  }
  EXPECT_EQ(Count("tavo_state"), "10");
  EXPECT_EQ(Count("tavo_reachability"), "10");
}

TEST_F(ConditionsTest, ListsActiveAgentsWithTheirSelfchecks) {
  std::int32_t g = AddGroup("g", 1);
  std::int32_t with = AddTavo(g, "cn-with");
  std::int32_t without = AddTavo(g, "cn-without");
  std::int32_t retired = AddTavo(g, "cn-retired", "retired");
  std::int32_t leaving = AddTavo(g, "cn-leaving");
  // This agent keeps the status 'active', so only the decommission time can exclude it from the
  // list.
  Side(fmt::format("UPDATE tavos SET decommission_requested_on = now() WHERE tavo_id = {}", leaving));
  AddCheck(with, 1, "selfcheck");
  // With the two agents "cn-with" and "cn-without" this makes 27 that qualify. The default page
  // holds 20 and reports more, while size=5000 returns all 27 and reports none.
  for (int i = 0; i < 25; ++i) AddTavo(g, fmt::format("cn-bulk-{:02}", i));

  auto page = store_->GetConditionBrokers(Caller(1), nullptr, std::nullopt);
  ASSERT_TRUE(page.has_value()) << page.error().Text();
  EXPECT_EQ(page->Brokers.size(), 20u);
  EXPECT_TRUE(page->More);
  auto big = store_->GetConditionBrokers(Caller(1), nullptr, *sqldb::ParseQueryRequest("size=5000"));
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->Brokers.size(), 27u);
  EXPECT_FALSE(big->More);
  for (const auto& b : big->Brokers) {
    EXPECT_NE(b.TavoID, retired);
    EXPECT_NE(b.TavoID, leaving);
  }

  auto withCheck = store_->GetConditionBrokerByID(Caller(1), nullptr, with);
  ASSERT_TRUE(withCheck.has_value()) << withCheck.error().Text();
  EXPECT_TRUE(withCheck->CheckUUID.has_value());
  // Name is the group's name; the agent itself is called 'agent cn-with'.
  EXPECT_EQ(withCheck->Name, "g");
  auto withoutCheck = store_->GetConditionBrokerByID(Caller(1), nullptr, without);
  ASSERT_TRUE(withoutCheck.has_value());
  EXPECT_FALSE(withoutCheck->CheckUUID.has_value());
  EXPECT_NE(json::Write(withoutCheck->ToJSON()).find(R"("check_uuid":null)"), std::string::npos);
  auto gone = store_->GetConditionBrokerByID(Caller(1), nullptr, retired);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Msg, "broker condition not found");

  // The filter has to match the whole value: "cn-without" begins with "cn-with" and would
  // otherwise be a second result.
  auto searched = store_->GetConditionBrokers(Caller(1), nullptr, *sqldb::ParseQueryRequest("f__cn=cn-with"));
  ASSERT_TRUE(searched.has_value()) << searched.error().Text();
  ASSERT_EQ(searched->Brokers.size(), 1u);
  EXPECT_EQ(searched->Brokers[0].TavoID, with);
}

// Log lines carry these forms: every member present, null when absent, in this order.
TEST(ServedAgentJSONTest, MembersInOrderWithNulls) {
  // AccountID and ClusterDef are left unset, and both must still appear as null.
  const BrimcastTavos served{.TavoID = 7, .IPAddress = "10.0.0.1", .Port = 43191, .CN = "a.example",
                             .PreferReverse = true, .Name = "g", .ClusterSeq = 3};
  EXPECT_EQ(json::Write(served.ToJSON()),
            R"({"tavo_id":7,"ipaddress":"10.0.0.1","port":43191,"cn":"a.example","account_id":null,)"
            R"("prefer_reverse_connection":true,"name":"g","cluster_seq":3,"cluster_definition":null})");
  // ClusterSeq is set to 0 and must be written as 0; only the unset address and port become null.
  const ConditionBroker condition{.TavoID = 8, .CN = "b", .AccountID = 12, .Name = "h", .CheckUUID = "u",
                                  .ClusterSeq = 0, .ClusterDef = "def"};
  EXPECT_EQ(json::Write(condition.ToJSON()),
            R"({"tavo_id":8,"ipaddress":null,"port":null,"cn":"b","account_id":12,"name":"h","check_uuid":"u",)"
            R"("cluster_seq":0,"cluster_definition":"def"})");
}

}  // namespace
}  // namespace dravik::broker::db
