// ZELK query strings read with an injected clock, and the record the service hands the gateway.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/keys_auth.h"
#include "config/store.h"
#include "data/service_fixture.h"
#include "data/service.h"
#include "data/zelk.h"
#include "request/accessors.h"
#include "request/jwt.h"
#include "support/recording_log.h"

namespace dravik::data {
namespace {

using namespace std::chrono;

// 12:34:56 on a day: the default end is 12:29:00 (300 s earlier, floored to its minute).
const system_clock::time_point kNow = sys_days{year{2026} / 12 / 15} + hours{12} + minutes{34} + seconds{56};
const std::int64_t kEnd = duration_cast<seconds>((sys_days{year{2026} / 12 / 15} + hours{12} + minutes{29}).time_since_epoch()).count();

TEST(ParseZELKQuery, Table) {
  struct Case {
    std::string raw;
    std::string query;
    std::int64_t start, end, period;
  };
  // A period that is absent or 0 becomes 60, while -5 passes through as given. Names match in
  // either case, the two q values join with a space, and query=y is taken over Q=x. The default
  // start is the end minus 60; for the end of -9223372036854775800 that would fall below
  // INT64_MIN, which is only 8 lower, so the start stops there. The $1 of the last row is
  // accepted, unlike the $name forms refused in the next test.
  const std::vector<Case> cases = {
      {"q=a", "a", kEnd - 60, kEnd, 60},
      {"q=a&start=100&end=50", "a", -10, 50, 60},   // a start after the end: end minus 60
      {"q=a&start=50&end=50", "a", 50, 50, 60},     // equal stays
      // The minute before the range's first second is held to it, not wrapped to its end.
      {"q=a&end=-9223372036854775800", "a", INT64_MIN, -9223372036854775800, 60},
      {"q=a&start=+&end=%20&period=", "a", kEnd - 60, kEnd, 60},  // blanks count as absent
      {"q=a&period=0", "a", kEnd - 60, kEnd, 60},
      {"q=a&period=-5", "a", kEnd - 60, kEnd, -5},
      {"q=a&q=b", "a b", kEnd - 60, kEnd, 60},
      {"Q=x&query=y", "y", kEnd - 60, kEnd, 60},
      {"q=find(\"cpu\")&START=10&End=20", "find(\"cpu\")", 10, 20, 60},
      {"q=find(%22x%22)%20%7C%20each:mul($1)", "find(\"x\") | each:mul($1)", kEnd - 60, kEnd, 60},
  };
  for (const auto& c : cases) {
    auto q = parseZELKQuery(c.raw, kNow);
    ASSERT_TRUE(q) << c.raw << ": " << q.error().Text();
    EXPECT_EQ(q->Query, c.query) << c.raw;
    EXPECT_EQ(q->Start, c.start) << c.raw;
    EXPECT_EQ(q->End, c.end) << c.raw;
    EXPECT_EQ(q->Period, c.period) << c.raw;
  }
}

TEST(ParseZELKQuery, FlagsAndRefusals) {
  struct Flags {
    std::string raw;
    bool explain, ignore;
    std::int64_t debug;
  };
  // No row gives a query text, and each must still parse. The two flags read differently: explain
  // needs a value such as 1 or TRUE, so yes leaves it off, while ignore_duration_limits is on by
  // its mere presence, even with the value no, unless it is 0 or FALSE.
  for (const auto& c : std::vector<Flags>{{"explain=TRUE", true, false, 0},
                                          {"explain=yes", false, false, 0},
                                          {"explain=1&ignore_duration_limits", true, true, 0},
                                          {"ignore_duration_limits=no", false, true, 0},
                                          {"ignore_duration_limits=FALSE", false, false, 0},
                                          {"ignore_duration_limits=0&_debug=257", false, false, 257}}) {
    auto q = parseZELKQuery(c.raw, kNow);
    ASSERT_TRUE(q) << c.raw;
    EXPECT_EQ(q->Explain, c.explain) << c.raw;
    EXPECT_EQ(q->IgnoreDurationLimits, c.ignore) << c.raw;
    EXPECT_EQ(q->Debug, c.debug) << c.raw;
  }

  struct Refusal {
    std::string raw, message;
  };
  // Messages are compared whole. A bad number names its parameter without repeating the value, and
  // 9223372036854775808 is bad because it is one above the largest int64. Text that cannot be read
  // as parameters is quoted back, with the share_id value replaced to its end, ;x included.
  for (const auto& c : std::vector<Refusal>{
           {"q=a;start=1", "invalid query q=a;start=1"},
           {"q=%zz", "invalid query q=%zz"},
           {"q=a&share_id=secret;x", "invalid query q=a&share_id=[REDACTED]"},
           {"start=x", "invalid query start value"},
           {"end=1.5", "invalid query end value"},
           {"period=9223372036854775808", "invalid query period value"},
           {"_timeout=a", "invalid query _timeout value"},
           {"min_prefill=a", "invalid query min_prefill value"},
           {"_debug=a", "invalid query _debug value"},
           {"q=find(\"cpu\", \"host:$host\")", "invalid query containing $variables"},
           {"q=find:histogram(\"x\", \"${env}\")", "invalid query containing $variables"},
       }) {
    auto q = parseZELKQuery(c.raw, kNow);
    ASSERT_FALSE(q) << c.raw;
    EXPECT_EQ(q.error().CodeName, "InvalidValue") << c.raw;
    EXPECT_EQ(q.error().Msg, c.message) << c.raw;
    EXPECT_EQ(q.error().Text().find("secret"), std::string::npos) << c.raw;
  }
}

class ZELKServiceTest : public testing::ServiceTest {
 protected:
  // TEST_F needs a default constructor, which the base does not offer. Passing kNow stops the
  // service's clock at the instant the parser tests use, so the times it fills in are known.
  ZELKServiceTest() : ServiceTest(kNow) {}
};

TEST_F(ZELKServiceTest, RecordHandedToTheGateway) {
  // Starts true so that the false expected after the call proves the service wrote it.
  bool cached = true;
  auto r = svc->GetZELK(Caller(6), "q=a&start=100&end=400&period=30&_timeout=9&min_prefill=3&_debug=257&explain=1"
                                   "&ignore_duration_limits&share_id=k3y&format=DF4",
                        cached);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(*r);
  EXPECT_FALSE(cached);
  // A reference into the fake's record, so the checks on it come before the next GetZELK call.
  const auto& rec = *gateway->record;
  EXPECT_EQ(rec.AccountID, 10);
  EXPECT_EQ(rec.Query, "a");
  EXPECT_EQ(rec.Start, 100);
  EXPECT_EQ(rec.End, 400);
  EXPECT_EQ(rec.Period, 30);
  EXPECT_EQ(rec.Timeout, 9);
  EXPECT_EQ(rec.MinPrefill, 3);
  // 257 is 256 + 1; the parser keeps it whole, but only the 1 reaches the gateway.
  EXPECT_EQ(rec.Debug, 1);
  EXPECT_TRUE(rec.Explain);
  EXPECT_FALSE(rec.IgnoreDurationLimits);  // only callers holding all permission bits
  // The format named in the query string is not passed on in the record.
  EXPECT_EQ(rec.Format, "");

  ASSERT_TRUE(svc->GetZELK(Caller(7), "q=a&ignore_duration_limits", cached));
  EXPECT_TRUE(gateway->record->IgnoreDurationLimits);

  // A start still 0 after the defaults (end 60) reaches back 30 days.
  ASSERT_TRUE(svc->GetZELK(Caller(7), "q=a&end=60", cached));
  // End 60 gives a default start of 60 - 60 = 0, which counts as unset. The replacement is counted
  // from the clock, not from the end, and is not floored: 12:34:56 on 15 November.
  EXPECT_EQ(gateway->record->Start, duration_cast<seconds>((kNow - days{30}).time_since_epoch()).count());
}

// The key the route offers to read ahead must be the one the gateway is then asked for: a wrong
// one would cost a read of its own and save nothing.
TEST_F(ZELKServiceTest, ReadAheadKeyIsTheGatewaysKey) {
  bool cached = false;
  for (std::string raw : {"q=a", "q=a&start=100&end=400&period=30&format=DF4&explain=1", "q=a&end=60",
                          "Q=x&query=y&_timeout=3&share_id=k"}) {
    ASSERT_TRUE(svc->GetZELK(Caller(6), raw, cached)) << raw;
    EXPECT_EQ(ZELKResultKey(raw, 10, kNow), lumbra::ZELKResultKey(*gateway->record)) << raw;
    // The route hands its reading of the text on: the gateway is asked the same.
    const std::string asked = json::Write(gateway->record->ToJSON());
    // readZELKQuery takes no clock, so the service fills in the defaults afterwards. The first
    // record is written to JSON before this call because gateway->record then holds the new one.
    ASSERT_TRUE(svc->GetZELK(Caller(6), "", cached, readZELKQuery(raw).value())) << raw;
    EXPECT_EQ(json::Write(gateway->record->ToJSON()), asked) << raw;
  }
  // The account is part of the key, so one account's result is not found under another's.
  EXPECT_NE(ZELKResultKey("q=a", 11, kNow), ZELKResultKey("q=a", 10, kNow));
  EXPECT_FALSE(ZELKResultKey("q=%zz", 10, kNow));
}

TEST_F(ZELKServiceTest, AnswersAndFailures) {
  auto response = std::make_shared<lumbra::DF4Response>();
  response->Head.Count = 1;
  response->Meta.push_back({"numeric", "x", {}});
  response->Data.push_back(tolvarkit::DF4Data({tolvarkit::DF4Value(tolvarkit::DF4Value::List{})}));
  // The members are the response, the cached flag and the error. The flag is relayed to the caller
  // on success and, further down, on failure too.
  gateway->answer = {response, true, std::nullopt};
  bool cached = false;
  auto r = svc->GetZELK(Caller(6), "q=a&share_id=k3y", cached);
  ASSERT_TRUE(r && *r);
  EXPECT_TRUE(cached);
  EXPECT_TRUE((*r)->Data[0].Values[0].IsNull());                          // empty list: null
  EXPECT_FALSE(response->Data[0].Values[0].IsNull());                     // the gateway's object untouched

  gateway->answer = {nullptr, true, errors::New(errors::ErrInvalidValue, "bad query")};
  r = svc->GetZELK(Caller(6), "q=a&share_id=k3y", cached);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Msg, "bad query");
  EXPECT_TRUE(cached);

  r = svc->GetZELK(Caller(6), "q=a&share_id=k3y;", cached);
  ASSERT_FALSE(r);
  // The trailing ; makes the text unreadable, so the count stays at the two calls made above.
  EXPECT_EQ(gateway->calls, 2);

  r = svc->GetZELK(request::Context(), "q=a", cached);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().CodeName, "Forbidden");
  EXPECT_EQ(r.error().Msg, "unable to retrieve account from context");

  // The share key is a credential: no line written holds it.
  ASSERT_FALSE(log->Lines().empty());
  for (const auto& line : log->Lines()) {
    std::string all = line.message + line.error;
    for (const auto& [k, v] : line.data) all += k + v.dump();
    EXPECT_EQ(all.find("k3y"), std::string::npos) << all;
  }
  // These two checks show that both kinds of failure were logged, so the search above had their
  // lines to look through.
  EXPECT_TRUE(log->Find("unable to parse ZELK query"));
  EXPECT_TRUE(log->Find("unable to execute ZELK query"));
}

// The fixture also passes null as the third argument and still gets a service, so that one may be
// left out.
TEST(NewService, NeedsAGatewayView) { EXPECT_FALSE(NewService(nullptr, nullptr, nullptr)); }

}  // namespace
}  // namespace dravik::data
