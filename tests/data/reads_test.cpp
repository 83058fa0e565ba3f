// Metric data reads over a fake gateway view, and the check-ownership test on the real memcached.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cache/cache.h"
#include "config/keys_sql.h"
#include "config/keys_auth.h"
#include "config/store.h"
#include "data/data_query.h"
#include "data/caller.h"
#include "data/fake_lumbra.h"
#include "data/service.h"
#include "request/accessors.h"
#include "request/jwt.h"
#include "support/recording_log.h"
#include "support/services.h"
#include "toolkit/uuid.h"

namespace dravik::data {
namespace {

using namespace std::chrono;

// Covers parsing alone, with no service or cache. A successful result is a pair: first holds the
// time range and period, second the output format and its fields.
TEST(ParseDataQuery, ReadsAndChecks) {
  // A start of 0 is accepted here as a given value; the default for it comes later, in the read.
  // Repeated format_fields parameters and comma lists are joined in order, so "timestamp" and
  // "value,count" give three fields.
  auto q = parseDataQuery("type=numeric&start=0&end=20&period=300&format=csv&format_fields=timestamp&"
                          "format_fields=value,count");
  ASSERT_TRUE(q) << q.error().Text();
  EXPECT_EQ(q->first.Start, 0);
  EXPECT_EQ(q->first.End, 20);
  EXPECT_EQ(q->first.Period, 300);
  EXPECT_EQ(q->second.Format, "tuple");  // a format numeric points lack becomes the tuple form
  EXPECT_EQ(q->second.Fields, (std::vector<std::string>{"timestamp", "value", "count"}));

  // Parameter names match in any case. Text data takes a period of 7, which numeric data would
  // refuse, and keeps csv. The empty field between two commas stays in the list, so "a,,b" is
  // three fields and not two.
  auto text = parseDataQuery("TYPE=text&Start=1&END=2&period=7&format=csv&format_fields=a,,b");
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(text->second.Format, "csv");
  EXPECT_EQ(text->second.Fields, (std::vector<std::string>{"a", "", "b"}));
  auto plain = parseDataQuery("type=histogram&start=1&end=2&period=86400");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->second.Format, "legacy");

  const std::string required = "type is a required parameter and must be set to: numeric, text, or histogram";
  const std::string period =
      "period is a required parameter for numeric and historam requests and must be set to: 60, 300, 1800, 10800, "
      "or 86400";
  // The rows also pin what counts as missing and which error comes first. A "+" or "%20" decodes
  // to a blank and is treated as absent. "NUMERIC" is refused, so type values are case-sensitive
  // although names are not. "start=x" is reported even though end is missing too, so an unreadable
  // number is found before an absent one. Period 1.5 fails even for text, as it is no whole
  // number, and a semicolon refuses the query as a whole.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"start=1&end=2", "invalid data query type: " + required},
      {"type=+&start=1&end=2", "invalid data query type: " + required},
      {"type=NUMERIC&start=1&end=2&period=60", "invalid data query type: NUMERIC"},
      {"type=text&end=2&start=%20", "invalid data query start: start is a required parameter and must be set to a "
                                    "valid epoch timestamp"},
      {"type=text&start=1", "invalid data query end: end is a required parameter and must be set to a valid epoch "
                            "timestamp"},
      {"type=numeric&start=1&end=2&period=120", "invalid data query period: " + period},
      {"type=histogram&start=1&end=2", "invalid data query period: " + period},
      {"type=text&start=x", "invalid query start value"},
      {"type=text&start=1&end=2&period=1.5", "invalid query period value"},
      {"type=text;start=1", "invalid query type=text;start=1"},
  };
  for (const auto& [raw, message] : refused) {
    auto r = parseDataQuery(raw);
    ASSERT_FALSE(r) << raw;
    EXPECT_EQ(r.error().Msg, message) << raw;
    EXPECT_EQ(r.error().Status, 400) << raw;
  }
}

// Noon exactly, so the default start of 30 days earlier falls on 15 November at noon.
const system_clock::time_point kReadNow = sys_days{year{2026} / 12 / 15} + hours{12};
const std::string kUUID = "5f1f5a8e-8d3b-4b5e-9c59-3d8d1b0f2a11";

// Joins a real memcached client to a fake gateway under one service. Tests set the gateway's
// answers, call the service, then look at the cache entries or at what the gateway was asked.
class ReadsTest : public ::testing::Test {
 protected:
  // The order matters: the store is reset first, so no earlier setting remains, and the server
  // list is set before NewClient, which is handed no list itself. The clock is replaced last, on
  // the finished service.
  void SetUp() override {
    config::ResetStore();
    testing::UseSigningKey();
    std::string servers = testsupport::MemcacheServers();
    // The setting is written with spaces between servers, so "a:1,b:2" becomes "a:1 b:2".
    for (char& c : servers)
      if (c == ',') c = ' ';
    config::Set(config::keys::CacheServers, servers);
    cache_ = cache::NewClient(nullptr);
    ASSERT_NE(cache_, nullptr);
    // Each test has a check of its own: the memcached servers outlive it.
    uuid_ = toolkit::NewUUID();
    svc_ = NewService(log_, gateway_, cache_);
    ASSERT_TRUE(svc_);
    svc_->SetClock([] { return kReadNow; });
  }
  // Removes the two entries that an ownership test can leave behind. The results are ignored
  // because many tests write neither, and a missing entry is no failure here.
  void TearDown() override {
    (void)cache_->Delete(request::Context(), cache::KeyCheckAccountID(uuid_));
    (void)cache_->Delete(request::Context(), cache::KeyCheckID(uuid_));
    config::ResetStore();
  }

  static request::Context Caller(std::int32_t account = 10) { return testing::CallerOf(account, request::PermRead); }
  // A failed read looks the same as an absent entry: both give "<miss>".
  std::string Cached(const std::string& key) {
    auto item = cache_->Get(request::Context(), key);
    return item ? item->Value : "<miss>";
  }
  // ASSERT_TRUE leaves only this helper when it fails; the calling test is marked as failed but
  // goes on.
  void Cache(const std::string& key, const std::string& value) {
    ASSERT_TRUE(cache_->Set(request::Context(), cache::Item{.Key = key, .Value = value, .Expiration = 60}));
  }

  // The log, gateway and cache are shared with the service, so a test can change an answer or read
  // the log after the service has been built.
  std::shared_ptr<testsupport::RecordingLog> log_ = std::make_shared<testsupport::RecordingLog>();
  std::shared_ptr<testing::FakeLumbra> gateway_ = std::make_shared<testing::FakeLumbra>();
  std::shared_ptr<cache::MemcacheClient> cache_;
  std::shared_ptr<Service> svc_;
  std::string uuid_;
};

TEST_F(ReadsTest, OwnershipOnTheCache) {
  // A miss asks the database and caches both entries.
  gateway_->tags[uuid_] = {"__account:9", "__check_id:3", "__account:10", "__check_id:77", "__check_id:x"};
  // The tags name two accounts and three check ids. Account 10 is accepted although 9 comes first,
  // and the id is 77: it replaces the earlier 3, and the unreadable "x" does not replace it.
  auto id = svc_->verifyCheckAccount(Caller(), uuid_, 10);
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(*id, 77);
  EXPECT_EQ(Cached(cache::KeyCheckAccountID(uuid_)), "10");
  EXPECT_EQ(Cached(cache::KeyCheckID(uuid_)), "77");

  // A hit answers without the database.
  gateway_->tags.clear();
  // value_or(-1) turns a failure into a number that cannot equal the expected id, so one
  // comparison covers success and value. With the tags cleared, only the cache can supply 77.
  EXPECT_EQ(svc_->verifyCheckAccount(Caller(), uuid_, 10).value_or(-1), 77);
  EXPECT_EQ(gateway_->tagReads, 1);

  // A cached foreign owner is refused at once.
  auto foreign = svc_->verifyCheckAccount(Caller(11), uuid_, 11);
  // Account 11 meets the cached owner 10. The answer is 404 with the same text as for foreign
  // tags, so the caller does not learn that the check belongs to another account.
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().Msg, "check uuid not found");
  EXPECT_EQ(foreign.error().Status, 404);
  EXPECT_EQ(gateway_->tagReads, 1);

  // An owner entry without its id entry asks the database again.
  ASSERT_TRUE(cache_->Delete(request::Context(), cache::KeyCheckID(uuid_)));
  // Both entries are needed for a hit. The new tags confirm the owner but hold no check id, so the
  // call succeeds with 0, which is not an error.
  gateway_->tags[uuid_] = {"__account:10"};
  EXPECT_EQ(svc_->verifyCheckAccount(Caller(), uuid_, 10).value_or(-1), 0);
  EXPECT_EQ(gateway_->tagReads, 2);
  EXPECT_EQ(Cached(cache::KeyCheckID(uuid_)), "<miss>");  // no id, no entry
}

TEST_F(ReadsTest, ForeignTagsCacheNothingAndBadEntriesAreLogged) {
  // No tag names account 10, and the unreadable account tag does not count as a match. The check
  // id 5 must not be cached either, or a refused call would leave an entry behind.
  gateway_->tags[uuid_] = {"__account:11", "__check_id:5", "__account:x"};
  auto refused = svc_->verifyCheckAccount(Caller(), uuid_, 10);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Msg, "check uuid not found");
  EXPECT_EQ(Cached(cache::KeyCheckAccountID(uuid_)), "<miss>");
  EXPECT_EQ(Cached(cache::KeyCheckID(uuid_)), "<miss>");

  auto missing = svc_->verifyCheckAccount(Caller(), "no-such-check", 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Msg, "check tags data not found");  // the gateway's own failure

  // An owner entry that does not read counts as 0; one out of range as its bound.
  for (const auto& [value, account] : std::vector<std::pair<std::string, std::int32_t>>{
           {"ten", 0}, {"99999999999", INT32_MAX}, {"-99999999999", INT32_MIN}}) {
    // Each round overwrites both entries, so no round depends on the one before. "99999999999" is
    // read as 2147483647, the largest 32-bit value, rather than wrapping to some other account.
    Cache(cache::KeyCheckAccountID(uuid_), value);
    Cache(cache::KeyCheckID(uuid_), "4");
    // The context still belongs to account 10 while the argument is the odd value, and the call
    // succeeds: the argument is what is compared with the cached owner.
    EXPECT_EQ(svc_->verifyCheckAccount(Caller(), uuid_, account).value_or(-1), 4) << value;
    EXPECT_FALSE(svc_->verifyCheckAccount(Caller(), uuid_, 10)) << value;
  }
  EXPECT_TRUE(log_->Find("unable to parse cached check account id"));
}

TEST_F(ReadsTest, ReadsByIdAndByUUID) {
  gateway_->tags[uuid_] = {"__account:10", "__check_id:1234"};
  gateway_->findAnswer = tolvarkit::FindTagsResult{{tolvarkit::FindTagsItem{.UUID = uuid_, .CheckTags = {}, .MetricName = {}, .Type = {}, .AccountID = 0, .Activity = {}, .Latest = {}}}, 1, false};
  // The second rollup has a time but no data, which must come out as nulls in the row and not be
  // dropped.
  gateway_->rollups = std::vector<lumbra::RollupAllValue>{
      {lumbra::ValueTime(seconds(60)), tolvarkit::RollupAllData{.Count = 2, .Value = 1.5}},
      {lumbra::ValueTime(seconds(120)), std::nullopt}};
  // Reading by id takes two steps: a tag search turns 1234 into the UUID, then ownership is
  // checked and the data read under that UUID. The requested field order, timestamp, value, count,
  // sets the order inside each row.
  auto byID = svc_->GetData(Caller(), 1234, "cpu_user",
                            "type=numeric&start=0&end=500&period=60&format=tuple&format_fields=timestamp,value,count");
  ASSERT_TRUE(byID) << byID.error().Text();
  EXPECT_EQ(gateway_->findQuery, "and(__check_id:1234)");
  EXPECT_EQ(gateway_->findOptions.Limit, 1);
  EXPECT_EQ(gateway_->findOptions.End, lumbra::ValueTime(seconds(500)));
  EXPECT_EQ(gateway_->findOptions.Start, lumbra::ValueTime{});  // the tag search runs before the defaults
  ASSERT_TRUE(gateway_->lastRead);
  EXPECT_EQ(gateway_->lastRead->uuid, uuid_);
  EXPECT_EQ(gateway_->lastRead->period, seconds(60));
  EXPECT_EQ(gateway_->lastRead->start, time_point_cast<nanoseconds>(kReadNow - days(30)));  // start 0: 30 days ago
  EXPECT_EQ(json::Write(*byID->ToJSON()), R"({"_cid":"1234_cpu_user","data":[[60,1.5,2],[120,null,null]]})");

  // Both entries from the first read have to go, or the cached id 1234 would still be used.
  // Without a check id tag the id is 0, hence the "0_" at the front of _cid.
  gateway_->tags[uuid_] = {"__account:10"};
  ASSERT_TRUE(cache_->Delete(request::Context(), cache::KeyCheckAccountID(uuid_)));
  ASSERT_TRUE(cache_->Delete(request::Context(), cache::KeyCheckID(uuid_)));
  gateway_->texts = std::vector<lumbra::TextValue>{{lumbra::ValueTime(milliseconds(1250)), "up"}};
  auto byUUID = svc_->GetDataByUUID(Caller(), uuid_, "state", "type=text&start=1&end=2&period=7");
  ASSERT_TRUE(byUUID) << byUUID.error().Text();
  // Times are written in seconds with their fraction: 1250 milliseconds become 1.25.
  EXPECT_EQ(json::Write(*byUUID->ToJSON()), R"({"_cid":"0_state","data":[[1.25,"up"]]})");

  gateway_->histograms = std::vector<lumbra::HistogramValue>{{lumbra::ValueTime(seconds(60)), seconds(60), {{"a", 3}}}};
  auto histogram = svc_->GetDataByUUID(Caller(), uuid_, "lat", "type=histogram&start=1&end=2&period=60");
  ASSERT_TRUE(histogram) << histogram.error().Text();
  // A histogram row holds the time, the period and the bins, here 60 seconds for each of the first
  // two.
  EXPECT_EQ(json::Write(*histogram->ToJSON()), R"({"_cid":"0_lat","data":[[60,60,{"a":3}]]})");
}

TEST_F(ReadsTest, Refusals) {
  // Period 5 is not among the accepted ones. By UUID the validation error is wrapped in a general
  // message and keeps its code; by id it comes back as it is.
  auto parse = svc_->GetDataByUUID(Caller(), uuid_, "m", "type=numeric&start=1&end=2&period=5");
  ASSERT_FALSE(parse);
  EXPECT_EQ(parse.error().Msg, "unable to parse data query");
  EXPECT_EQ(parse.error().CodeName, "InvalidValue");  // the validation's own code stands
  auto unwrapped = svc_->GetData(Caller(), 1, "m", "type=numeric&start=1&end=2&period=5");
  ASSERT_FALSE(unwrapped);
  EXPECT_TRUE(unwrapped.error().Msg.starts_with("invalid data query period"));

  const std::string q = "type=text&start=1&end=2";
  // The query is valid here, so the refusal can only come from the negative id.
  auto badID = svc_->GetData(Caller(), -4, "m", q);
  ASSERT_FALSE(badID);
  EXPECT_EQ(badID.error().Msg, "missing check_uuid or invalid check_id");

  auto unknown = svc_->GetData(Caller(), 4, "m", q);  // the tag search finds nothing
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Msg, "check_id not found");
  // A search that fails is reported differently from one that finds nothing, so a caller can tell
  // a broken lookup from an unknown check.
  gateway_->findAnswer = std::unexpected(errors::New(errors::ErrInvalidValue, "bad tag query"));
  auto failed = svc_->GetData(Caller(), 4, "m", q);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Msg, "unable to lookup check information by check id");

  gateway_->tags[uuid_] = {"__account:10"};
  // Ownership now passes, so the error is about the data: a read without values is a failure and
  // not an empty list.
  auto empty = svc_->GetDataByUUID(Caller(), uuid_, "m", q);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Msg, "data not found");
  // The gateway's own message reaches the caller, and the service writes its own text to the log.
  gateway_->texts = std::unexpected(errors::New(errors::ErrDatabase, "unable to read text data"));
  auto broken = svc_->GetDataByUUID(Caller(), uuid_, "m", q);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Msg, "unable to read text data");
  EXPECT_TRUE(log_->Find("unable to complete text data search"));

  // The query and check are the ones that passed ownership above, so the 403 comes from the empty
  // context alone.
  auto noAccount = svc_->GetDataByUUID(request::Context(), uuid_, "m", q);
  ASSERT_FALSE(noAccount);
  EXPECT_EQ(noAccount.error().Status, 403);
}

}  // namespace
}  // namespace dravik::data
