/*
 * Runs the check store's read methods against a real database and compares the results with rows
 * inserted beforehand by plain SQL. The fixture seeds a public broker group and one owned by
 * account 1; each test then adds its own checks and reads them through store_ as a caller of
 * account 1 or 2. Checks of both accounts are present in the tests, so a query that forgot to
 * restrict by account would return extra rows and fail. The base set-up has to run first, because
 * it opens the database and inserts the account rows.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "check/db/check_db.h"
#include "check_fixture.h"
#include "sqldb/query_request.h"

namespace dravik::check::db {
namespace {

class CheckDBTest : public testing_check::CheckTest {
 protected:
  void SetUp() override {
    CheckTest::SetUp();
    store_ = NewCheckDB(conn_);
    pub_ = AddGroup("public", 0);
    own_ = AddGroup("own", 1);
    a1_ = AddTavo(pub_, "cn-a1", "10.0.0.1", 43191, "'ext.example.com'", "0");
    AddTavo(pub_, "cn-a2", "10.0.0.2", 43191);
    AddTavo(pub_, "cn-a3", "10.0.0.3", 43191, "NULL", "NULL", "retired");
    b1_ = AddTavo(own_, "cn-b1", "10.1.0.1", 43191);
  }
  // The text is parsed first and the listing runs on the parsed request. An order by an unknown
  // column still parses here and is refused only by GetChecks, which the order=nosuch case relies
  // on.
  errors::Result<CheckList> List(const std::string& query, std::int32_t account = 1) {
    auto req = sqldb::ParseQueryRequest(query);
    EXPECT_TRUE(req.has_value()) << query;
    return store_->GetChecks(Caller(account), nullptr, *req);
  }
  // Sorted so that the comparisons do not depend on the order of the listing; expected lists name
  // the check added first before the later one.
  std::vector<std::int32_t> IDs(const CheckList& list) {
    std::vector<std::int32_t> out;
    for (const auto& c : list.Checks) out.push_back(c.CheckID);
    std::sort(out.begin(), out.end());
    return out;
  }

  std::shared_ptr<CheckDB> store_;
  std::int32_t pub_ = 0, own_ = 0, a1_ = 0, b1_ = 0;
};

TEST_F(CheckDBTest, ListsTheAccountsChecksWithPagesSearchesAndFilters) {
  // web is active on a public broker, ping is inactive on account 1's own broker, and foreign
  // shares web's broker but belongs to account 2. The filters below tell the checks apart by these
  // differences.
  auto web = AddCheck(a1_, 1, "http", "<check/>", true, "web");
  auto ping = AddCheck(b1_, 1, "ping_icmp", "", false, "ping");
  auto foreign = AddCheck(a1_, 2, "http", "<check/>");

  auto all = List("");
  ASSERT_TRUE(all.has_value()) << all.error().Text();
  // With no filter the inactive ping is listed too; only the other account's check is missing.
  EXPECT_EQ(IDs(*all), (std::vector<std::int32_t>{web.check, ping.check}));
  EXPECT_FALSE(all->More);
  for (const auto& c : all->Checks) {
    if (c.CheckID != web.check) continue;
    EXPECT_EQ(c.TavoGroupID, pub_);
    // The public group is stored with a NULL account, so the broker's account has no value here.
    EXPECT_FALSE(c.TavoAccountID.has_value());
    EXPECT_EQ(c.DisplayName, "web");
    EXPECT_EQ(c.TavoName, "public");
    EXPECT_EQ(c.Tags, (std::vector<std::string>{"env:prod"}));
    auto brokers = c.ClusterBrokers;
    std::sort(brokers.begin(), brokers.end());
    EXPECT_EQ(brokers, (std::vector<std::string>{"10.0.0.1|43191|ext.example.com|0", "10.0.0.2|43191||0"}));
    EXPECT_GT(c.LastModifiedOnEpoch.value_or(0), 0);
  }

  // Two checks match and one is returned, yet More stays false, so a caller cannot read it as
  // "nothing is left".
  auto one = List("size=1");
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->Checks.size(), 1u);
  EXPECT_FALSE(one->More);

  // f__broker takes the group as /broker/<id> while f_broker takes its name. f_tavo_account_id=1
  // drops web, whose group has no account, and f_host matches both because AddCheck gives every
  // check the same target. f_cluster_brokers needs a whole entry, empty host and port 0 included.
  struct Case {
    std::string query;
    std::vector<std::int32_t> ids;
  } cases[] = {
      {"search=web", {web.check}},
      {"f_check_module=ping_icmp", {ping.check}},
      {"f__active=false", {ping.check}},
      {fmt::format("f__broker=/broker/{}", own_), {ping.check}},
      {"f_tavo_account_id=1", {ping.check}},
      {"f__tavo_ipaddress=10.0.0.1", {web.check}},
      {"f_broker=own", {ping.check}},
      {"f_host=example.com", {web.check, ping.check}},
      {"f_tags=env:prod", {web.check, ping.check}},
      {"f_cluster_brokers=10.1.0.1|43191||0", {ping.check}},
      {"f__check_uuid=" + web.uuid, {web.check}},
      {fmt::format("f__cid=/check/{}", web.check), {web.check}},
  };
  for (const auto& c : cases) {
    auto list = List(c.query);
    ASSERT_TRUE(list.has_value()) << c.query << ": " << list.error().Text();
    EXPECT_EQ(IDs(*list), c.ids) << c.query;
  }
  auto bad = List("order=nosuch");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(errors::ErrorHas(&bad.error(), "unable to parse query"));
  EXPECT_EQ(IDs(*List("", 2)), (std::vector<std::int32_t>{foreign.check}));
  // A context without a token carries no account, and the listing refuses it instead of returning
  // an empty list.
  auto anonymous = store_->GetChecks(request::Context(), nullptr, std::nullopt);
  ASSERT_FALSE(anonymous.has_value());
  EXPECT_EQ(anonymous.error().Msg, "unable to get account id from context");
}

TEST_F(CheckDBTest, ReadsOneCheckOfTheAccountByIDOrUUID) {
  auto web = AddCheck(a1_, 1, "http", "<check/>");
  auto inactive = AddCheck(b1_, 1, "ping_icmp", "", false);

  auto byID = store_->GetCheckByID(Caller(1), nullptr, web.check);
  ASSERT_TRUE(byID.has_value()) << byID.error().Text();
  EXPECT_EQ(byID->CheckUUID, web.uuid);
  // The look-up accepts a UUID in capitals and in braces, so the same check must come back as for
  // the stored form.
  std::string upper = web.uuid;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  auto byUUID = store_->GetCheckByUUID(Caller(1), nullptr, "{" + upper + "}");
  ASSERT_TRUE(byUUID.has_value()) << byUUID.error().Text();
  EXPECT_EQ(byUUID->CheckID, web.check);

  // A check of another account gets NotFound, whether asked for by id or by UUID.
  for (auto other : {store_->GetCheckByID(Caller(2), nullptr, web.check),
                     store_->GetCheckByUUID(Caller(2), nullptr, web.uuid)}) {
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error().CodeName, "NotFound");
    EXPECT_EQ(other.error().Msg, "check not found");
  }
  // Text that is no UUID gets an error of its own, distinct from a well-formed one that matches
  // nothing.
  EXPECT_EQ(store_->GetCheckByUUID(Caller(1), nullptr, "nope").error().Msg, "invalid check UUID");

  EXPECT_EQ(*store_->GetCheckID(Caller(1), nullptr, web.uuid), web.check);
  // GetCheckID finds active checks only: the inactive one is not found even by its own account.
  EXPECT_EQ(store_->GetCheckID(Caller(1), nullptr, inactive.uuid).error().Msg, "check not found");
  EXPECT_EQ(store_->GetCheckID(Caller(2), nullptr, web.uuid).error().CodeName, "NotFound");

  // The tags come back for account 2 although the check is account 1's, and __account names the
  // check's owner, not the caller. The derived tags come first in a fixed order, the bundle's own
  // env:prod last.
  auto tags = store_->GetCheckTags(Caller(2), nullptr, web.check);
  ASSERT_TRUE(tags.has_value()) << tags.error().Text();
  EXPECT_EQ(*tags, (std::vector<std::string>{fmt::format("__check_id:{}", web.check),
                                             fmt::format("__check_bundle_id:{}", web.bundle), "__check_name:site",
                                             "__check_broker:public", "__check_target:example.com",
                                             "__check_module:http", "__account:1", "env:prod"}));
  EXPECT_EQ(store_->GetCheckTags(Caller(1), nullptr, 999999).error().Msg, "unable to scan check tag row");
}

TEST_F(CheckDBTest, CountsActiveChecksOrActiveBundlesPerModule) {
  AddCheck(a1_, 1, "http", "<check/>");
  AddCheck(a1_, 1, "http", "<check/>");
  auto deleted = AddCheck(b1_, 1, "http", "<check/>");
  // Only the bundle's status changes and its check stays active. That gives three active http
  // checks but two active http bundles. dns does not appear at all, because account 1's check is
  // inactive and the active one belongs to account 2.
  Side(fmt::format("UPDATE check_bundles SET status = 'deleted' WHERE check_bundle_id = {}", deleted.bundle));
  AddCheck(b1_, 1, "dns", "", false);
  AddCheck(b1_, 2, "dns", "");

  auto counts = [&](bool bundles) {
    auto got = store_->GetCheckCounts(Caller(1), nullptr, bundles);
    EXPECT_TRUE(got.has_value());
    std::map<std::string, std::int64_t> out;
    if (got)
      for (const auto& c : *got) out[c.CheckModule] = c.Count;
    return out;
  };
  EXPECT_EQ(counts(false), (std::map<std::string, std::int64_t>{{"http", 3}}));
  EXPECT_EQ(counts(true), (std::map<std::string, std::int64_t>{{"http", 2}}));
}

}  // namespace
}  // namespace dravik::check::db
