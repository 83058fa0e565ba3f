/*
 * Checks how a client turns calls into request targets and bodies, and how it decodes the answers,
 * against a scripted node. A test sets an answer with Route, calls the client, then compares the
 * decoded records and the target or body the node recorded. Routes match by path prefix and a
 * later Route for the same prefix takes over, so the steps within a test depend on their order.
 * The record test needs no node and calls the JSON writers and readers directly.
 */
#include <limits>

#include "client_fixture.h"
#include "qorvantallhist/histogram.h"
#include "tolvarkit/values.h"

namespace tolvarkit {
namespace {

using namespace std::chrono_literals;
using dravik::fakes::LumbraAnswer;
using dravik::fakes::LumbraCluster;
using testing::ClientOf;

constexpr std::string_view kUUID = "8d4d8fb1-2b3c-4d5e-8f00-00000000abcd";

class Values : public testing::SingleNodeClient {};

TEST_F(Values, RollupPathWindowAndAnswer) {
  node().Route("GET", "/rollup/", LumbraAnswer{200, {}, "[[60,1.5],[120,null],[\"x\",2],[60.0006,1]]", false});
  // The start drops to a multiple of the span, 100 to 60. The end becomes the multiple at or below
  // it plus one span, 250 to 240 + 60 = 300, so an end of exactly 240 also gives 300. An empty
  // type is sent as average.
  auto r = client_->ReadRollupValues(kUUID, "cpu used|ST[host:a]", 60s, ValueTime(100s), ValueTime(250s), "");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(lastTarget("/rollup/"), fmt::format("/rollup/{}/cpu+used%7CST%5Bhost%3Aa%5D?start_ts=60&end_ts=300&rollup_span=60s&type=average", kUUID));
  ASSERT_EQ(r->size(), 4u);
  EXPECT_EQ((*r)[0], (RollupValue{ValueTime(60s), 1.5}));
  EXPECT_EQ((*r)[1], (RollupValue{ValueTime(120s), std::nullopt}));
  // A time that is not a number leaves the default time but keeps the value. Numeric times round
  // to the nearest millisecond: 60.0006 becomes 60.001.
  EXPECT_EQ((*r)[2], (RollupValue{ValueTime(), 2.0}));
  EXPECT_EQ((*r)[3].Time, ValueTime(60s + 1ms));

  // The span is cut to whole seconds before the window is worked out: 90.5s counts as 90s, so 240
  // goes to 180 + 90 = 270.
  ASSERT_TRUE(client_->ReadRollupValues(kUUID, "m", 90500ms, ValueTime(100s), ValueTime(240s), "count"));
  EXPECT_EQ(lastTarget("/rollup/"), fmt::format("/rollup/{}/m?start_ts=90&end_ts=270&rollup_span=90s&type=count", kUUID));
  // The dots are escaped because a bare ".." would read as a step to the parent path.
  ASSERT_TRUE(client_->ReadRollupValues(kUUID, "..", 60s, ValueTime(100s), ValueTime(240s), ""));
  EXPECT_EQ(lastTarget("/rollup/"), fmt::format("/rollup/{}/%2E%2E?start_ts=60&end_ts=300&rollup_span=60s&type=average", kUUID));

  // Clearing the record lets the hit count prove that a bad type and a span under one second are
  // refused before a request goes out.
  node().ClearRequests();
  auto badType = client_->ReadRollupValues(kUUID, "m", 60s, ValueTime(100s), ValueTime(240s), "avg");
  ASSERT_FALSE(badType);
  EXPECT_EQ(badType.error().Text(), "invalid rollup data type: avg");
  EXPECT_FALSE(client_->ReadRollupValues(kUUID, "m", 500ms, ValueTime(100s), ValueTime(240s), ""));
  EXPECT_EQ(node().Hits(), 0u);

  node().Route("GET", "/rollup/", LumbraAnswer{200, {}, "[[60]]", false});
  auto short_ = client_->ReadRollupValues(kUUID, "m", 60s, ValueTime(100s), ValueTime(240s), "");
  ASSERT_FALSE(short_);
  EXPECT_EQ(short_.error().Text(),
            "unable to decode Lumbra response: failed to decode JSON: rollup value should contain two entries: [60]");
}

TEST_F(Values, RollupAllHistogramAndText) {
  // Numbers are cut toward zero, so 3.9 counts as 3. Text in stddev and the unknown member are
  // passed over without failing the entry.
  node().Route("GET", "/rollup/", LumbraAnswer{200, {}, R"([[60,{"count":3.9,"value":1,"other":2,"stddev":"x"}],[120,null]])", false});
  auto all = client_->ReadRollupAllValues(kUUID, "m", 60s, ValueTime(100s), ValueTime(240s));
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_TRUE(lastTarget("/rollup/").ends_with("&type=all"));
  RollupAllData want;
  want.Count = 3;
  want.Value = 1;
  EXPECT_EQ((*all)[0].Data, want);
  EXPECT_FALSE((*all)[1].Data);

  // A bucket holding text is dropped, while 1e300, too large for 64 bits, comes back as the
  // smallest integer.
  node().Route("GET", "/histogram/", LumbraAnswer{200, {}, R"([[60,60.7,{"b1":2,"b2":"x","big":1e300}],[120,60,null]])", false});
  auto hist = client_->ReadHistogramValues(kUUID, "a/b", 60s, ValueTime(100s), ValueTime(240s));
  ASSERT_TRUE(hist) << hist.error().Text();
  EXPECT_EQ(lastTarget("/histogram/"), fmt::format("/histogram/60/300/60/{}/a%2Fb", kUUID));
  EXPECT_EQ((*hist)[0].Period, 60s);
  EXPECT_EQ((*hist)[0].Data, (std::map<std::string, std::int64_t>{{"b1", 2}, {"big", std::numeric_limits<std::int64_t>::min()}}));
  EXPECT_FALSE((*hist)[1].Data);
  node().Route("GET", "/histogram/", LumbraAnswer{200, {}, "[[60,60]]", false});
  hist = client_->ReadHistogramValues(kUUID, "m", 60s, ValueTime(100s), ValueTime(240s));
  ASSERT_FALSE(hist);
  EXPECT_TRUE(hist.error().Text().ends_with("histogram value should contain three entries: [60,60]"));

  node().Route("GET", "/read/", LumbraAnswer{200, {}, R"([[60.9,"up"],[120,null]])", false});
  // Text reads have no span, so the window is just cut to whole seconds, 100.5 to 100. Answer
  // times are cut as well, 60.9 to 60, where rollup times keep milliseconds.
  auto text = client_->ReadTextValues(kUUID, "m", ValueTime(100s + 500ms), ValueTime(250s));
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(lastTarget("/read/"), fmt::format("/read/100/250/{}/m", kUUID));
  EXPECT_EQ(*text, (std::vector<TextValue>{{ValueTime(60s), "up"}, {ValueTime(120s), std::nullopt}}));
  node().Route("GET", "/read/", LumbraAnswer{200, {}, R"({"a":1})", false});
  text = client_->ReadTextValues(kUUID, "m", ValueTime(100s), ValueTime(250s));
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().Text().starts_with("unable to decode Lumbra response: failed to decode JSON response: "));
}

TEST(ValueRecords, WriteArrays) {
  const RollupValue quarter{ValueTime(60s + 250ms), 1.5};
  const RollupValue absent{ValueTime(60s), std::nullopt};
  const RollupAllValue noData{ValueTime(60s), std::nullopt};
  EXPECT_EQ(*quarter.MarshalJSON(), "[60.25,1.5]");
  EXPECT_EQ(*absent.MarshalJSON(), "[60,null]");
  EXPECT_EQ(*noData.MarshalJSON(), "[60,null]");
  RollupAllData d;
  d.Count = 2;
  d.Value = 1.5;
  const RollupAllValue withData{ValueTime(60s), d};
  EXPECT_EQ(*withData.MarshalJSON(),
            R"([60,{"count":2,"counter":0,"counter2":0,"counter2_stddev":0,"counter_stddev":0,"derivative":0,)"
            R"("derivative2":0,"derivative2_stddev":0,"derivative_stddev":0,"stddev":0,"value":1.5}])");
  // The period is written with its fraction but read back in whole seconds, so a round trip turns
  // 90.5 into 90s.
  HistogramValue h{ValueTime(60s), 90500ms, std::map<std::string, std::int64_t>{{"b", 1}}};
  EXPECT_EQ(*h.MarshalJSON(), R"([60,90.5,{"b":1}])");
  HistogramValue back;
  ASSERT_TRUE(back.UnmarshalJSON(*h.MarshalJSON()));
  EXPECT_EQ(back.Period, 90s);
  RollupValue rv;
  EXPECT_FALSE(rv.UnmarshalJSON("[1,"));
  ASSERT_TRUE(rv.UnmarshalJSON("[60.0004,2]"));
  EXPECT_EQ(rv.Time, ValueTime(60s));
}

TEST_F(Values, Writes) {
  node().Route("POST", "/histogram/write", LumbraAnswer{200, {}, "", false});
  node().Route("POST", "/write/text", LumbraAnswer{200, {}, "", false});
  qorvantallhist::Histogram hist;
  hist.RecordValue(1.5);
  // The record points at hist, so hist has to outlive the write.
  HistogramData hd{1, "m<", std::string(kUUID), "check", 60, 60, &hist};
  ASSERT_TRUE(client_->WriteHistogram({hd}));
  const std::string body = node().Requests("/histogram/write").back().Body;
  EXPECT_TRUE(body.starts_with(fmt::format(R"([{{"account_id":1,"metric":"m\u003c","id":"{}","check_name":"check","offset":60,"period":60,"histogram":")", kUUID)))
      << body;
  EXPECT_TRUE(body.ends_with("\"}]\n"));
  ASSERT_TRUE(client_->WriteText({{"m", std::string(kUUID), "60", "up & down"}}));
  EXPECT_EQ(node().Requests("/write/text").back().Body,
            fmt::format("[{{\"metric\":\"m\",\"id\":\"{}\",\"offset\":\"60\",\"value\":\"up \\u0026 down\"}}]\n", kUUID));
  client_->DeactivateNodes(client_->ListActiveNodes());
  // An empty list is no shortcut: without an active node the call still fails.
  auto none = client_->WriteText({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "unable to get active node");
}

}  // namespace
}  // namespace tolvarkit
