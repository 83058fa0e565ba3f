// The data service's PromQL operations over a fake gateway view: the account stamp, the default
// times with an injected clock, the refusals before the gateway, and the gateway's answers and
// failures passed on with their log entries.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "data/service_fixture.h"

namespace dravik::data {
namespace {

using namespace std::chrono;

// The 567 milliseconds are there to be dropped: duration_cast truncates, so kNowSeconds is the
// epoch second of 12:00:34 UTC, 1797336034. A default time that was rounded up or kept its
// fraction would fail the comparisons below.
const system_clock::time_point kNow = sys_days{year{2026} / 12 / 15} + hours{12} + milliseconds{34'567};
const std::int64_t kNowSeconds = duration_cast<seconds>(kNow.time_since_epoch()).count();

// Fixes the service's clock at kNow through the base fixture. Caller hides the base's function of
// the same name, so a test here names an account at most; the default of 10 is why "10" is the
// stamp expected later.
class PromQLServiceTest : public testing::ServiceTest {
 protected:
  PromQLServiceTest() : ServiceTest(kNow) {}
  static request::Context Caller(std::int32_t account = 10) { return ServiceTest::Caller(request::PermRead, account); }
  // Counts exact matches, as a true comparison adds 1 to n. The tests use the count to tell calls
  // that reached the gateway from those refused before it.
  std::size_t Processed() const {
    std::size_t n = 0;
    for (const auto& l : log->Lines()) n += l.message == "request processed";
    return n;
  }
  // Needs an answer whose Err is set, so assert that first; std::get throws if the failure held is
  // a PromQLError instead. The reference points into the answer and must not outlive it.
  static const errors::Error& Refusal(const PromQLAnswer& a) { return std::get<errors::Error>(*a.Err); }
};

TEST_F(PromQLServiceTest, AccountAndDefaultTimesAreFilledBeforeTheGateway) {
  PromQLRangeQuery range{.Query = "up", .AccountID = "99"};
  EXPECT_FALSE(svc->GetPromQLRangeQuery(Caller(), &range).Err);
  ASSERT_TRUE(gateway->range);
  // An empty Start reaches back 2'592'000 seconds, which is 30 days of 86'400, from the clock:
  // 1797336034 gives 1794744034.
  EXPECT_EQ(gateway->range->Start, std::to_string(kNowSeconds - 2'592'000));
  EXPECT_EQ(gateway->range->End, std::to_string(kNowSeconds));
  EXPECT_EQ(gateway->range->Step, "60");
  EXPECT_EQ(gateway->range->AccountID, "10");
  EXPECT_EQ(range.AccountID, "10");  // the caller's record is stamped in place

  // A fraction, a date and a duration come out as they went in: the service fills empty fields and
  // does not rewrite given ones.
  PromQLRangeQuery given{.Query = "up", .Start = "1.5", .End = "2026-01-01T00:00:00Z", .Step = "30s"};
  EXPECT_FALSE(svc->GetPromQLRangeQuery(Caller(), &given).Err);
  EXPECT_EQ(gateway->range->Start, "1.5");
  EXPECT_EQ(gateway->range->End, "2026-01-01T00:00:00Z");
  EXPECT_EQ(gateway->range->Step, "30s");

  PromQLInstantQuery instant{.Query = "up"};
  EXPECT_FALSE(svc->GetPromQLInstantQuery(Caller(), &instant).Err);
  EXPECT_EQ(gateway->instant->Time, std::to_string(kNowSeconds));
  // Text that is no time still reaches the gateway, so the service does not check it.
  instant.Time = "yesterday";
  EXPECT_FALSE(svc->GetPromQLInstantQuery(Caller(), &instant).Err);
  EXPECT_EQ(gateway->instant->Time, "yesterday");

  // No default span for the others.
  PromQLSeriesQuery series{.Match = {"a", "b"}, .AccountID = "3"};
  // Account 7 replaces the "3" in the query, so the stamp follows the caller and not the fixture's
  // default.
  EXPECT_FALSE(svc->GetPromQLSeriesQuery(Caller(7), &series).Err);
  EXPECT_EQ(gateway->series->Match, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(gateway->series->Start, "");
  EXPECT_EQ(gateway->series->End, "");
  EXPECT_EQ(gateway->series->AccountID, "7");
  PromQLMetadataQuery metadata{.Limit = "5"};
  EXPECT_FALSE(svc->GetPromQLMetadataQuery(Caller(), &metadata).Err);
  EXPECT_EQ(gateway->metadata->AccountID, "10");
  // Two range, two instant, one series and one metadata call.
  EXPECT_EQ(Processed(), 6u);
}

// The instant key the route offers to read ahead is the one the gateway is then asked for.
TEST_F(PromQLServiceTest, ReadAheadKeyIsTheGatewaysKey) {
  // Each q is a copy, and its key is taken before the call, which may change the record. The first
  // query has no Time, so its key matches only if both sides fill it from the same clock; the
  // second keeps its own "5".
  for (PromQLInstantQuery q : {PromQLInstantQuery{.Query = "up"}, PromQLInstantQuery{.Query = "up", .Time = "5", .Timeout = "3s"}}) {
    const std::string key = PromQLInstantResultKey(q, 10, kNow);
    EXPECT_FALSE(svc->GetPromQLInstantQuery(Caller(), &q).Err);
    EXPECT_EQ(key, lumbra::PromQLInstantResultKey(*gateway->instant)) << q.Time;
  }
}

TEST_F(PromQLServiceTest, RefusalsBeforeTheGatewayWriteNoProcessedEntry) {
  PromQLLabelQuery label;
  // The calls run while the array is built, in the order listed. A null query beside an empty
  // label name is reported as null, so that check comes first. The service built without a gateway
  // shares this log, so the count at the end covers it too.
  struct Case {
    PromQLAnswer got;
    std::string code, message;
  } cases[] = {
      {svc->GetPromQLInstantQuery(Caller(), nullptr), "InvalidValue", "invalid PromQL instant query: null"},
      {svc->GetPromQLRangeQuery(Caller(), nullptr), "InvalidValue", "invalid PromQL range query: null"},
      {svc->GetPromQLSeriesQuery(Caller(), nullptr), "InvalidValue", "invalid PromQL series query: null"},
      {svc->GetPromQLLabelQuery(Caller(), nullptr), "InvalidValue", "invalid PromQL label query: null"},
      {svc->GetPromQLLabelValuesQuery(Caller(), "", nullptr), "InvalidValue", "invalid PromQL label query: null"},
      {svc->GetPromQLLabelValuesQuery(Caller(), "", &label), "InvalidValue",
       "invalid PromQL label query: missing label name"},
      {svc->GetPromQLMetadataQuery(Caller(), nullptr), "InvalidValue", "invalid PromQL metadata query: null"},
      {svc->GetPromQLLabelQuery(request::Context(), &label), "Forbidden", "unable to retrieve account from context"},
      {Service(log, nullptr, nullptr).GetPromQLLabelQuery(Caller(), &label), "Unavailable",
       "server Lumbra client is not available"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.got.Err) << c.message;
    EXPECT_EQ(Refusal(c.got).CodeName, c.code) << c.message;
    EXPECT_EQ(Refusal(c.got).Msg, c.message);
  }
  EXPECT_EQ(gateway->promqlCalls, 0);
  EXPECT_EQ(Processed(), 0u);
}

TEST_F(PromQLServiceTest, GatewayAnswersAndFailuresPassUnchanged) {
  auto envelope = std::make_shared<PromQLResponse>();
  envelope->Status = "success";
  gateway->promql = {envelope, true, std::nullopt};
  PromQLLabelQuery query;
  // The slash in the label must arrive unescaped, and the envelope must be the same object, as
  // shared pointers compare by address.
  auto cached = svc->GetPromQLLabelValuesQuery(Caller(), "a/b", &query);
  EXPECT_FALSE(cached.Err);
  EXPECT_TRUE(cached.Cached);
  EXPECT_EQ(cached.Response, envelope);
  EXPECT_EQ(gateway->label, "a/b");
  EXPECT_EQ(gateway->lastOperation, "label values");

  const PromQLError failure{"error", "", "context", "context timeout exceeded", {}};
  gateway->promql = {envelope, false, PromQLFailure(failure)};
  auto failed = svc->GetPromQLLabelValuesQuery(Caller(), "job", &query);
  ASSERT_TRUE(failed.Err);
  EXPECT_EQ(std::get<PromQLError>(*failed.Err), failure);
  EXPECT_EQ(failed.Response, envelope);  // an envelope beside the failure comes along

  auto entry = log->Find("unable to execute PromQL label query");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->level, 2u);
  EXPECT_NE(entry->error.find("context timeout exceeded"), std::string::npos) << entry->error;
  EXPECT_EQ(entry->data["procedure"], "GetPromQLLabelValuesQuery");
  EXPECT_EQ(entry->data["label"], "job");
  // The logged query already carries the account stamp, though the test left it empty.
  EXPECT_EQ(entry->data["query"]["account_id"], "10");
  // The failed call counts as processed as well, unlike the refusals above: the entry marks a call
  // that got to the gateway, whatever the outcome.
  EXPECT_EQ(Processed(), 2u);
}

}  // namespace
}  // namespace dravik::data
