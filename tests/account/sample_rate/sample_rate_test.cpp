// The account sample rate over a fake gateway that records what it was handed.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "account/sample_rate.h"
#include "config/keys_auth.h"
#include "config/store.h"
#include "request/accessors.h"
#include "request/jwt.h"
#include "support/token_caller.h"

namespace dravik::account {
namespace {

using namespace std::chrono;

// Answers a response, a failure, or nothing, and keeps the record and context it was given.
class FakeGateway final : public Lumbra {
 public:
  // Copies the query and the context, so a test can inspect them after the call has returned. A
  // failure wins over a response; with neither set, the answer is a null response without an
  // error.
  lumbra::ZELKAnswer GetZELKQuery(const request::Context& ctx, const lumbra::ZELKQuery* query) override {
    ++calls;
    record = *query;
    context = ctx;
    if (failure) return {nullptr, false, *failure};
    return {response, false, std::nullopt};
  }

  // Counts failed calls as well, so zero proves that a request was turned down before it reached
  // the gateway.
  int calls = 0;
  lumbra::ZELKQuery record;
  request::Context context;
  std::optional<errors::Error> failure;
  std::shared_ptr<const lumbra::DF4Response> response;
};

// The raw strings need the `x` delimiter because the query itself contains a parenthesis followed
// by a quote, which would end a plain raw literal. The three texts differ only in the message type
// filter: `all` excludes entries that have a type, the others pick one.
const std::string kGoldenAll =
    R"x(find:counter("ingress_traffic", "and(units:messages,qorvanta-account-id:10,not(tavo-message-type:*),)x"
    R"x(tavo-module:raw_ingestor)", limit=300) | group_by:sum("qorvanta-account-id") | each:mul(60))x";
const std::string kGoldenM =
    R"x(find:counter("ingress_traffic", "and(units:messages,qorvanta-account-id:10,tavo-message-type:M,)x"
    R"x(tavo-module:raw_ingestor)", limit=300) | group_by:sum("qorvanta-account-id") | each:mul(60))x";
const std::string kGoldenH =
    R"x(find:counter("ingress_traffic", "and(units:messages,qorvanta-account-id:10,tavo-message-type:H,)x"
    R"x(tavo-module:raw_ingestor)", limit=300) | group_by:sum("qorvanta-account-id") | each:mul(60))x";

// 2026-03-08 18:00:30 UTC: New York switched to daylight-saving time that morning.
const system_clock::time_point kNow = sys_days{year{2026} / 3 / 8} + hours{18} + seconds{30};
// The start of the last full minute: 18:00:30 less 90 seconds is 17:59:00. It's the end a query
// gets when it names none.
const std::int64_t kLastMinute = duration_cast<seconds>((kNow - seconds{90}).time_since_epoch()).count();

class SampleRateTest : public ::testing::Test {
 protected:
  // The configuration is shared by the whole process, so it is cleared before and after each test.
  // Otherwise the service account set by one test would still apply in the next.
  void SetUp() override {
    config::ResetStore();
    config::Set(config::keys::TokenSigningMethod, "HS512");
    config::Set(config::keys::TokenHMACKey, "sample-rate-test-key");
    gateway = std::make_shared<FakeGateway>();
    deps.Gateway = gateway;
    deps.Clock = SampleRateClock{[] { return kNow; }, "UTC"};
    // Notes the arguments before looking at `refuse`, so refused checks are recorded too. It reads
    // the flag through `this` at call time, so a test can switch it after SetUp.
    deps.CheckPermissions = [this](const request::Context&, request::Permissions perm, std::int32_t account,
                                   std::int32_t user) -> errors::Status {
      checked.push_back({perm, account, user});
      if (refuse) return std::unexpected(errors::New(errors::ErrForbidden, "no role in account"));
      return {};
    };
  }
  void TearDown() override { config::ResetStore(); }

  // The default account 10 is the one written into the golden texts. The default permission 6
  // lacks one of the three bits, which matters for the duration limits.
  static request::Context Caller(request::Permissions perm = 6, std::int32_t account = 10) {
    return testsupport::TokenCaller({.AccountID = account, .UserID = 44, .Perm = perm});
  }

  std::shared_ptr<FakeGateway> gateway;
  SampleRateDeps deps;
  struct Check {
    request::Permissions perm;
    std::int32_t account, user;
  };
  std::vector<Check> checked;
  bool refuse = false;
};

TEST(SampleRateQuery, GoldenTextForEachClass) {
  EXPECT_EQ(SampleRateQueryText(10, "all"), kGoldenAll);
  EXPECT_EQ(SampleRateQueryText(10, "M"), kGoldenM);
  EXPECT_EQ(SampleRateQueryText(10, "H"), kGoldenH);
}

TEST(SampleRateQuery, DefaultsFromTheInjectedClockAndZone) {
  auto utc = parseZELKQuery("", SampleRateClock{[] { return kNow; }, "UTC"});
  ASSERT_TRUE(utc) << utc.error().Text();
  EXPECT_EQ(utc->Period, 60);
  EXPECT_EQ(utc->End, kLastMinute);
  EXPECT_EQ(utc->End % 60, 0);
  // The default range is the day before the end, 86400 seconds in UTC.
  EXPECT_EQ(utc->Start, utc->End - 86400);
  EXPECT_EQ(utc->MetricClass, "all");
  EXPECT_EQ(utc->Query, "");

  // One calendar day back across the change to daylight-saving time is 23 hours.
  auto ny = parseZELKQuery("", SampleRateClock{[] { return kNow; }, "America/New_York"});
  ASSERT_TRUE(ny) << ny.error().Text();
  // The zone doesn't move the end; it only decides what a day back means.
  EXPECT_EQ(ny->End, kLastMinute);
  // The end is 13:59 in New York on 8 March, and the same wall-clock time on 7 March was 18:59
  // UTC, still on standard time. From there to 17:59 UTC is 23 hours, or 82800 seconds.
  EXPECT_EQ(ny->Start, ny->End - 82800);

  // A start later than the end is replaced; one equal to it stays.
  const auto clock = SampleRateClock{[] { return kNow; }, "UTC"};
  auto later = parseZELKQuery("start=5000&end=4000", clock);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->End, 4000);
  // The replacement counts back from the given end and not from the clock, so 4000 gives -82400,
  // and a start before 1970 is kept.
  EXPECT_EQ(later->Start, 4000 - 86400);
  auto equal = parseZELKQuery("start=4000&end=4000", clock);
  ASSERT_TRUE(equal);
  EXPECT_EQ(equal->Start, 4000);

  // An unknown zone is an error even when the query is empty; there is no fallback to UTC.
  auto badZone = parseZELKQuery("", SampleRateClock{[] { return kNow; }, "Nowhere/Else"});
  EXPECT_FALSE(badZone);
}

TEST(SampleRateQuery, Parameters) {
  const auto clock = SampleRateClock{[] { return kNow; }, "UTC"};
  struct Case {
    std::string query;
    std::function<void(const ZELKQuery&)> check;
  };
  const std::vector<Case> cases{
      {"START=100&End=200&PERIOD=30", [](const ZELKQuery& q) {
         // Parameter names match in any case. The parser keeps a period of 30; it is GetSampleRate
         // that later fixes it at 60.
         EXPECT_EQ(q.Start, 100);
         EXPECT_EQ(q.End, 200);
         EXPECT_EQ(q.Period, 30);
       }},
      {"start=%20100%20&end=&period=", [](const ZELKQuery& q) {
         // Spaces around a number are dropped, and a parameter with an empty value counts as not
         // given, so end and period take their defaults.
         EXPECT_EQ(q.Start, 100);
         EXPECT_EQ(q.End, kLastMinute);
         EXPECT_EQ(q.Period, 60);
       }},
      {"start=1&start=2&_timeout=9&min_prefill=-3&_debug=257", [](const ZELKQuery& q) {
         // The first of two starts wins, whereas a repeated `q` is joined with a space. Negative
         // and large values pass through the parser unchanged.
         EXPECT_EQ(q.Start, 1);
         EXPECT_EQ(q.Timeout, 9);
         EXPECT_EQ(q.MinPrefill, -3);
         EXPECT_EQ(q.Debug, 257);
       }},
      {"q=a&q=b", [](const ZELKQuery& q) { EXPECT_EQ(q.Query, "a b"); }},
      {"query=x+y", [](const ZELKQuery& q) { EXPECT_EQ(q.Query, "x y"); }},
      {"metric_class=h", [](const ZELKQuery& q) { EXPECT_EQ(q.MetricClass, "H"); }},
      {"Metric_Class=m", [](const ZELKQuery& q) { EXPECT_EQ(q.MetricClass, "M"); }},
      {"metric_class=ALL", [](const ZELKQuery& q) { EXPECT_EQ(q.MetricClass, "all"); }},
      {"explain=TRUE", [](const ZELKQuery& q) { EXPECT_TRUE(q.Explain); }},
      {"explain=1", [](const ZELKQuery& q) { EXPECT_TRUE(q.Explain); }},
      {"explain=yes", [](const ZELKQuery& q) { EXPECT_FALSE(q.Explain); }},
      {"", [](const ZELKQuery& q) {
         // The two flags read their values differently: `explain` needs `true` or `1`, so `yes`
         // leaves it off, while `ignore_duration_limits` is on as soon as it is present, even
         // empty, unless the value is `false` or `0`.
         EXPECT_FALSE(q.Explain);
         EXPECT_FALSE(q.IgnoreDurationLimits);
       }},
      {"ignore_duration_limits=1", [](const ZELKQuery& q) { EXPECT_TRUE(q.IgnoreDurationLimits); }},
      {"ignore_duration_limits=", [](const ZELKQuery& q) { EXPECT_TRUE(q.IgnoreDurationLimits); }},
      {"ignore_duration_limits=False", [](const ZELKQuery& q) { EXPECT_FALSE(q.IgnoreDurationLimits); }},
      {"ignore_duration_limits=0", [](const ZELKQuery& q) { EXPECT_FALSE(q.IgnoreDurationLimits); }},
      {"other=1&format=DF1", [](const ZELKQuery& q) { EXPECT_EQ(q.Period, 60); }},
  };
  for (const auto& c : cases) {
    auto q = parseZELKQuery(c.query, clock);
    ASSERT_TRUE(q) << c.query << ": " << q.error().Text();
    // The checks inside the lambdas don't print the query, so the trace tells which case failed.
    SCOPED_TRACE(c.query);
    c.check(*q);
  }

  // Messages use the lower-case name whatever the caller wrote, as with `START`. The twenty-digit
  // end doesn't fit 64 bits, `%2B-1` decodes to a number with two signs, and a broken escape is
  // reported with the whole query.
  for (const auto& [query, message] : std::vector<std::pair<std::string, std::string>>{
           {"period=abc", "invalid query period value"},
           {"START=1x", "invalid query start value"},
           {"end=99999999999999999999", "invalid query end value"},
           // A day before an end far past the clock's range (the year 2262) is not counted.
           {"end=9223372036854775807", "invalid query end value"},
           {"end=-9223372036854775808", "invalid query end value"},
           {"_timeout=1.5", "invalid query _timeout value"},
           {"min_prefill=%2B-1", "invalid query min_prefill value"},
           {"_debug=x", "invalid query _debug value"},
           {"metric_class=x", "invalid query metric_class value"},
           {"a=%zz", "invalid query a=%zz"},
       }) {
    auto q = parseZELKQuery(query, clock);
    ASSERT_FALSE(q) << query;
    EXPECT_EQ(q.error().Msg, message);
    EXPECT_EQ(q.error().Status, 400);
  }
}

TEST_F(SampleRateTest, RunsTheFixedQueryAsTheServiceAccount) {
  auto got = GetSampleRate(Caller(), "q=evil&metric_class=m&period=30&_debug=257&explain=true&start=100&end=200",
                           deps);
  ASSERT_TRUE(got) << got.error().Text();
  // The fake has neither response nor failure here, so the call succeeds with no value; callers
  // must tell that apart from an error.
  EXPECT_FALSE(got->has_value());
  ASSERT_EQ(gateway->calls, 1);
  const auto& r = gateway->record;
  EXPECT_EQ(r.AccountID, 1);
  // The caller's `q` is dropped for the fixed text; of the query, only the metric class shapes it.
  // Start and end are taken over as given.
  EXPECT_EQ(r.Query, kGoldenM);
  EXPECT_EQ(r.Start, 100);
  EXPECT_EQ(r.End, 200);
  // The caller asked for 30, but the fixed query works with a period of 60.
  EXPECT_EQ(r.Period, 60);
  EXPECT_EQ(r.Debug, 1);
  EXPECT_TRUE(r.Explain);
  EXPECT_EQ(r.Format, "DF4");
  // The gateway's context names the service's account, not the caller's JWT.
  EXPECT_EQ(request::ContextAccountID(gateway->context).value_or(0), 1);
  // Permission is checked once, for the caller's own account and user, although the query itself
  // runs as the service account.
  ASSERT_EQ(checked.size(), 1u);
  EXPECT_EQ(checked[0].perm, request::PermRead);
  EXPECT_EQ(checked[0].account, 10);
  EXPECT_EQ(checked[0].user, 44);

  // The setting changes the account in both the record and the context, while the query text still
  // filters on the caller's account 10.
  config::SetInteger(KeySampleRateAccountID, 7);
  ASSERT_TRUE(GetSampleRate(Caller(), "", deps));
  EXPECT_EQ(gateway->record.AccountID, 7);
  EXPECT_EQ(request::ContextAccountID(gateway->context).value_or(0), 7);
  EXPECT_EQ(gateway->record.Query, kGoldenAll);
  EXPECT_EQ(gateway->record.End, kLastMinute);
  EXPECT_EQ(gateway->record.Start, kLastMinute - 86400);
}

TEST_F(SampleRateTest, IgnoreDurationLimitsNeedsAllPermissionBits) {
  // Only 7 has all three bits; 4, 6 and 3 each lack at least one. The call still succeeds without
  // them, and the flag is simply not passed on.
  for (const auto& [perm, passed] : std::vector<std::pair<request::Permissions, bool>>{
           {4, false}, {6, false}, {3, false}, {7, true}}) {
    ASSERT_TRUE(GetSampleRate(Caller(perm), "ignore_duration_limits=1", deps));
    EXPECT_EQ(gateway->record.IgnoreDurationLimits, passed) << perm;
  }
  // Holding all the bits permits the flag but doesn't switch it on.
  ASSERT_TRUE(GetSampleRate(Caller(7), "ignore_duration_limits=0", deps));
  EXPECT_FALSE(gateway->record.IgnoreDurationLimits);
}

TEST_F(SampleRateTest, RefusalsAndFailures) {
  deps.Gateway = nullptr;
  auto none = GetSampleRate(Caller(), "", deps);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Status, 503);
  EXPECT_EQ(none.error().Msg, "account Lumbra client is not available");
  deps.Gateway = gateway;

  // An empty context has no account id, and that is a 403, not the 404 of a failed permission
  // check.
  auto anonymous = GetSampleRate(request::Context(), "", deps);
  ASSERT_FALSE(anonymous);
  EXPECT_EQ(anonymous.error().Status, 403);
  EXPECT_EQ(anonymous.error().Msg, "unable to get account id from context");

  // Has the account but no user, so it gets past the first lookup and stops at the second.
  auto noUser = GetSampleRate(request::Context().WithValue<request::IDValue>(request::CtxKeyAccountID, 10), "", deps);
  ASSERT_FALSE(noUser);
  EXPECT_EQ(noUser.error().Msg, "unable to get user id from context");

  refuse = true;
  auto refused = GetSampleRate(Caller(), "", deps);
  ASSERT_FALSE(refused);
  // The check reports a forbidden error, but the caller sees the account as not found.
  EXPECT_EQ(refused.error().Status, 404);
  EXPECT_EQ(refused.error().Msg, "account not found");
  refuse = false;

  auto bad = GetSampleRate(Caller(), "metric_class=x", deps);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Msg, "invalid query metric_class value");
  // Covers each refusal above at once, so it has to stay ahead of the gateway failure below, which
  // does make a call.
  EXPECT_EQ(gateway->calls, 0);

  // A failure from the gateway reaches the caller with its own message and status 500.
  gateway->failure = errors::New(errors::ErrDatabase, "unable to get ZELK query results");
  auto failed = GetSampleRate(Caller(), "", deps);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Status, 500);
  EXPECT_EQ(failed.error().Msg, "unable to get ZELK query results");
}

TEST_F(SampleRateTest, EmptyListsAnswerNullAndTheGatewayObjectStaysUntouched) {
  auto response = std::make_shared<lumbra::DF4Response>();
  response->Ver = "DF4";
  response->Head.Count = 2;
  response->Head.Start = 120;
  response->Head.Period = 60;
  response->Meta = {tolvarkit::DF4Meta{"numeric", "rate", {"qorvanta-account-id:10"}}};
  // One row with two intervals: an empty list first, then a plain number, so the answer has one
  // value to replace and one to keep.
  response->Data = {tolvarkit::DF4Data({tolvarkit::DF4Value(tolvarkit::DF4Value::List{}), tolvarkit::DF4Value(5.5)})};
  response->Query = kGoldenAll;  // the text the library ran
  gateway->response = response;
  // A copy of the response to compare with afterwards, because the gateway's object may be shared
  // and must not change.
  const lumbra::DF4Response before = *response;

  auto got = GetSampleRate(Caller(), "", deps);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_TRUE(got->has_value());
  // The empty list turns into null in the returned copy, while the check on `response` below still
  // finds the list in the original.
  EXPECT_TRUE((*got)->Data[0].Values[0].IsNull());
  EXPECT_EQ((*got)->Data[0].Values[1], tolvarkit::DF4Value(5.5));
  EXPECT_NE(response->Data[0].Values[0].As<tolvarkit::DF4Value::List>(), nullptr);
  EXPECT_EQ(response->Data, before.Data);

  const std::string df4 =
      R"({"version":"DF4","head":{"count":2,"start":120,"period":60},)"
      R"("meta":[{"kind":"numeric","label":"rate","tags":["qorvanta-account-id:10"]}],"data":[[null,5.5]]})";
  // The DF4 form leaves out the query text although the response carries one; the DF1 form shows
  // it as `_query`.
  for (const auto* format : {"", "df4", "DF4"}) {
    EXPECT_EQ(json::Write(*SampleRateAnswer(*got, format)), df4) << format;
  }
  // Times are start plus index times period: 120 and 180. The end is 120 + 2 * 60 = 240, one
  // period after the last row.
  for (const auto* format : {"DF1", "x"}) {
    // One row per interval, as every DF1 answer.
    EXPECT_EQ(json::Write(*SampleRateAnswer(*got, format)),
              R"({"_data":[[120,[null]],[180,[5.5]]],"_end":240,"_period":60,"_query":)" + json::Quote(kGoldenAll) +
                  R"(,"_start":120})")
        << format;
  }
  // No value becomes an empty list even when DF4 is asked for, not an empty DF4 object.
  EXPECT_EQ(json::Write(*SampleRateAnswer(std::nullopt, "DF4")), "[]");
}

}  // namespace
}  // namespace dravik::account
