/*
 * Runs the tag service against the database of the inherited fixture and checks both what a call
 * returns and what it leaves in the tables. Rows are seeded with AddTag or with raw SQL through
 * Side, the service is called on behalf of an account, and the state is read back through Deleted
 * and Side. The service and the tests share log_, so the lines written by a request can be
 * asserted too. The record test needs none of this and builds tags straight from stored pairs.
 */
#include <algorithm>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/recording_log.h"
#include "tag/tag.h"
#include "tag_fixture.h"

namespace dravik::tag {
namespace {

class TagServiceTest : public testing_tag::TagTest {
 protected:
  // The base SetUp runs first because conn_ is inherited and goes to the service here. A null
  // service fails fatally, and gtest then skips the test body.
  void SetUp() override {
    TagTest::SetUp();
    service_ = NewService(log_, conn_);
    ASSERT_NE(service_, nullptr);
  }
  std::shared_ptr<testsupport::RecordingLog> log_ = std::make_shared<testsupport::RecordingLog>();
  std::shared_ptr<Service> service_;
};

TEST(TagRecord, CIDFromTheStoredTag) {
  struct Case {
    std::string category, value, cid;
  } cases[] = {{"datacenter", "newyork", "/tag/datacenter:newyork"},
               {"solo", "", "/tag/solo"},
               {"", "orphan", "/tag/orphan"},
               {"", "", ""},
               {"a", "b:c", "/tag/a:b:c"}};
  // The colon joins the two halves only when both are filled: "solo" with no value gives
  // /tag/solo, and an empty pair gives an empty CID. A colon inside the value is kept as it is.
  for (const auto& c : cases) {
    Tag tag = Tag::FromStored({c.category, c.value});
    EXPECT_EQ(tag.CID, c.cid);
    EXPECT_EQ(json::Write(tag.ToJSON()), "{\"_cid\":" + json::Quote(c.cid) + "}");
  }
  EXPECT_EQ(NewService(nullptr, nullptr), nullptr);
}

TEST_F(TagServiceTest, ListsTags) {
  AddTag(1, "datacenter", "newyork");
  AddTag(1, "", "");
  auto tags = service_->GetTags(Caller(1, request::PermRead), "");
  ASSERT_TRUE(tags.has_value()) << tags.error().Text();
  ASSERT_EQ(tags->List.size(), 2u);
  EXPECT_FALSE(tags->More);
  // The set makes the check independent of the order in which the tags are listed. It would also
  // hide a duplicate, which is why the size is asserted first.
  std::set<std::string> cids{tags->List[0].CID, tags->List[1].CID};
  EXPECT_EQ(cids, (std::set<std::string>{"/tag/datacenter:newyork", ""}));

  auto bad = service_->GetTags(Caller(1), "size=-1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Msg, "invalid query size value -1");
}

TEST_F(TagServiceTest, DeleteCommitsALiveTag) {
  AddTag(1, "Env", "Prod");
  auto count = service_->DeleteTag(Caller(1), "Env:Prod");
  ASSERT_TRUE(count.has_value()) << count.error().Text();
  EXPECT_EQ(*count, 1);
  EXPECT_EQ(Deleted(1, "Env", "Prod"), "t");
  ASSERT_FALSE(log_->Lines().empty());
  EXPECT_EQ(log_->Lines().back().level, 5u);
  EXPECT_EQ(log_->Lines().back().message, "request processed");
}

// No catalogue row marked is "tag not found", yet the transaction commits what the statements did.
TEST_F(TagServiceTest, NotFoundStillCommits) {
  Side("INSERT INTO predefined_tag_categories VALUES (5, 'os')");
  Side("INSERT INTO predefined_tag_codes VALUES (5, 50, 'linux')");
  // Stored as OS:Linux but deleted below as os:linux: the row must go although the letter case
  // differs.
  Side("INSERT INTO tavo_group_tags (account_id, tag_category, tag_value) VALUES (1, 'OS', 'Linux')");
  auto count = service_->DeleteTag(Caller(1), "os:linux");
  ASSERT_FALSE(count.has_value());
  EXPECT_EQ(count.error().CodeName, "NotFound");
  EXPECT_EQ(count.error().Msg, "tag not found");
  EXPECT_EQ(Deleted(1, "os", "linux"), "t");
  EXPECT_EQ(Side("SELECT count(*) FROM tavo_group_tags"), "0");
}

TEST_F(TagServiceTest, FailurePartwayRollsBack) {
  AddTag(1, "env", "prod");
  std::string sheet = Side("INSERT INTO worksheets (account_id, worksheet_tags) VALUES (1, '{env:prod}') "
                           "RETURNING worksheetid");
  Side(fmt::format("INSERT INTO worksheet_tags VALUES ('{}', 1, 'env', 'prod')", sheet));
  Side("ALTER TABLE metric_clusters DROP COLUMN tags");  // the seventh array statement fails

  auto count = service_->DeleteTag(Caller(1), "env:prod");
  ASSERT_FALSE(count.has_value());
  EXPECT_EQ(count.error().CodeName, "Database");
  EXPECT_EQ(count.error().Msg, "invalid remove tags query");
  EXPECT_EQ(Deleted(1, "env", "prod"), "f");
  EXPECT_EQ(Side(fmt::format("SELECT worksheet_tags::text FROM worksheets WHERE worksheetid = '{}'", sheet)),
            "{env:prod}");
  // Searches all the lines, so the test does not depend on where in the log the failure is
  // reported.
  EXPECT_TRUE(std::ranges::any_of(log_->Lines(), [](const testsupport::LogLine& l) {
    return l.level == 2 && l.message == "unable to delete tag window";
  }));
}

TEST_F(TagServiceTest, ReadOnlyCallerIsRefusedBeforeAnyStatement) {
  AddTag(1, "env", "prod");
  auto count = service_->DeleteTag(Caller(1, request::PermRead), "env:prod");
  ASSERT_FALSE(count.has_value());
  EXPECT_EQ(count.error().CodeName, "Forbidden");
  EXPECT_EQ(count.error().Msg, "write permission is required to perform this request");
  EXPECT_EQ(Deleted(1, "env", "prod"), "f");
  // An empty log shows that the refusal comes before the service writes even its "request
  // processed" line.
  EXPECT_TRUE(log_->Lines().empty());
}

}  // namespace
}  // namespace dravik::tag
