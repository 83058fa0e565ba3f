#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/json.h"
#include "tolvarkit/codec.h"
#include "tolvarkit/config.h"
#include "tolvarkit/fetch.h"
#include "tolvarkit/zelk.h"

namespace tolvarkit {
namespace {

using namespace std::chrono_literals;

// A query with two members set still writes explain as false, but leaves out the other untouched
// members. The account id is a number in the struct and a string in JSON.
TEST(ZELKQuery, MembersInOrderAndOmitted) {
  ZELKQuery q;
  q.AccountID = 42;
  q.Query = "x<&";
  EXPECT_EQ(encodeJSON(ZELKQueryToJSON(q)), "{\"explain\":false,\"account_id\":\"42\",\"q\":\"x<&\"}\n");
  // Positional initialisation ties this line to the declaration order of the members; a reordered
  // struct would shift the values.
  ZELKQuery full{true, true, 3, 60, 7, 1, 100, 30, 2, 200, "DF4", "q", "p", "m", {"e"}};
  EXPECT_EQ(encodeJSON(ZELKQueryToJSON(full)),
            "{\"explain\":true,\"ignore_duration_limits\":true,\"_debug\":3,\"period\":60,\"_id\":7,\"account_id\":\"1\","
            "\"start_time\":100,\"_timeout\":30,\"min_prefill\":2,\"end_time\":200,\"format\":\"DF4\",\"q\":\"q\","
            "\"prepare_results\":\"p\",\"method\":\"m\",\"expansion\":[\"e\"]}\n");
}

TEST(ZELKError, ParsesOnlyWellTypedObjects) {
  // The user_error keys arrive as message, z, a and come out sorted. The unknown member x is
  // dropped, and the members missing from the input are written with their empty values, null for
  // the lists.
  auto e = parseZELKError(R"({"user_error":{"message":"bad","z":1,"a":"<"},"status":"error","locals":["l"],"x":5})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Message(), "bad");
  EXPECT_EQ(e->String(),
            "{\"locals\":[\"l\"],\"method\":\"\",\"trace\":null,\"user_error\":{\"a\":\"<\",\"message\":\"bad\",\"z\":1},"
            "\"status\":\"error\",\"arguments\":null,\"success\":false}\n");
  EXPECT_EQ(Error::FromZELK(*e).Text(), e->String());
  EXPECT_NE(Error::FromZELK(*e).ZELK(), nullptr);
  // A message of the wrong type is tolerated and reads as empty, whereas the wrong types in the
  // loop below make the whole text no ZELK error.
  EXPECT_EQ(parseZELKError(R"({"user_error":{"message":5}})")->Message(), "");
  for (std::string_view bad : {"null", "plain text", "[1]", R"({"status":5})", R"({"locals":[1]})",
                               R"({"user_error":"x"})", R"({"success":"yes"})"}) {
    EXPECT_FALSE(parseZELKError(bad)) << bad;
  }
}

FetchQuery sampleFetch() {
  FetchQuery q;
  q.Start = TimePoint(170s + 250ms);
  q.Period = 60s;
  q.Count = 10;
  q.Streams = {{"8d4d8fb1-0000-4000-8000-000000000001", "a<b", "numeric", "", "", {}}};
  q.Reduce = {{"r", "pass", {}}};
  return q;
}

TEST(FetchQuery, WritesSecondsAndOmits) {
  FetchQuery q = sampleFetch();
  EXPECT_EQ(q.Timestamp(), "170.250");
  EXPECT_EQ(*q.MarshalJSON(),
            R"({"start":170.25,"period":60,"count":10,"streams":[{"uuid":"8d4d8fb1-0000-4000-8000-000000000001",)"
            R"("name":"a\u003cb","kind":"numeric","transform":""}],"reduce":[{"label":"r","method":"pass"}]})");
  // The extra 900 µs are cut off, not rounded: 170.2509 s stays 170.250.
  q.Start = TimePoint(170s + 250ms + 900us);
  q.Period = 500ms;
  // An empty reduce list is written as null, not as [].
  q.Reduce.clear();
  q.Streams[0].Label = "l";
  q.Streams[0].TransformParams = {"1"};
  EXPECT_EQ(q.Timestamp(), "170.250");
  EXPECT_EQ(*q.MarshalJSON(),
            R"({"start":170.25,"period":0.5,"count":10,"streams":[{"uuid":"8d4d8fb1-0000-4000-8000-000000000001",)"
            R"("name":"a\u003cb","kind":"numeric","label":"l","transform":"","transform_params":["1"]}],"reduce":null})");
}

TEST(FetchQuery, ReadsAndChecks) {
  FetchQuery q;
  ASSERT_TRUE(q.UnmarshalJSON(
      R"({"start":12.3456,"period":0.0005,"count":-1,"streams":[{"uuid":"u","name":"n","kind":"k","transform":"t","transform_params":["p"]}],"reduce":[{"label":"l","method":"m"}]})"));
  // Reading rounds to milliseconds, so 12.3456 becomes 12.346 s, while a period of 0.0005, half a
  // millisecond, comes out as zero.
  EXPECT_EQ(q.Start, TimePoint(12s + 346ms));
  EXPECT_EQ(q.Period, 0ns);
  EXPECT_EQ(q.Count, -1);
  EXPECT_EQ(q.Streams[0].TransformParams, std::vector<std::string>{"p"});

  // Each input fails one check, and the message ends with the input itself. The streams case also
  // lacks reduce, which shows that streams are checked first; its 100% shows that the input is not
  // taken as a format string. One empty stream object is enough to pass the streams check.
  const std::pair<std::string, std::string> failures[] = {
      {R"({"period":60,"count":1})", "fetch query missing start: "},
      {R"({"start":1,"count":1})", "fetch query missing period: "},
      {R"({"start":1,"period":60})", "fetch query missing count: "},
      {R"({"start":1,"period":60,"count":1,"streams":[],"x":"100%"})", "fetch query requires at least one stream: "},
      {R"({"start":1,"period":60,"count":1,"streams":[{}]})", "fetch query requires at least one reduce: "},
  };
  for (const auto& [json, prefix] : failures) {
    FetchQuery f;
    auto s = f.UnmarshalJSON(json);
    ASSERT_FALSE(s) << json;
    EXPECT_EQ(s.error().Text(), prefix + json);
  }
  FetchQuery f;
  EXPECT_FALSE(f.UnmarshalJSON(R"({"start":"x"})"));
  // Count has to be an integer, so a fraction is refused instead of truncated.
  EXPECT_FALSE(f.UnmarshalJSON(R"({"count":1.5})"));
}

// Durations are written in nanoseconds, 10 s as 10000000000. Zero and empty members disappear, but
// a negative retry count is kept.
TEST(Config, JSONLeavesZeroOut) {
  Config c;
  EXPECT_EQ(dravik::json::Write(ConfigToJSON(c)), "{}");
  c.Timeout = 10s;
  c.Retries = -3;
  c.Servers = {"http://a:1"};
  EXPECT_EQ(dravik::json::Write(ConfigToJSON(c)), R"({"timeout":10000000000,"retries":-3,"servers":["http://a:1"]})");
}

}  // namespace
}  // namespace tolvarkit
