// The graph record's reader and rules on their examples: check_id forms, derive words, colours,
// alpha to text, metric-cluster ids, zoom levels and the lock range; and masked share keys.
#include <functional>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "graph/graph.h"

namespace dravik::graph {
namespace {

// Turns a status into its message, with an empty string for success, so one string comparison
// covers both outcomes in the tables below.
std::string failure(const errors::Status& st) { return st ? "" : st.error().Msg; }

// The text must be valid JSON, because the result of Read is dereferenced unchecked. A refusal by
// ReadJSON only marks the test as failed; the caller still gets whatever was read up to then.
Datapoint datapoint(const std::string& text) {
  Datapoint dp;
  auto st = dp.ReadJSON(*json::Read(text));
  EXPECT_TRUE(st.has_value()) << text;
  return dp;
}

// Validate stops at the first broken rule, and the test pins their order by adding faults without
// mending the earlier ones. With the style already wrong, clearing the datapoints changes the
// message to theirs, and emptying the title then outranks both. The input also shows that keys
// match in any letter case and that unknown keys are ignored.
TEST(GraphRecordTest, GraphRule) {
  auto g = Graph::FromJSON(*json::Read(R"({"Title":"t","DATAPOINTS":[{}],"style":"bar","unknown":1})"));
  ASSERT_TRUE(g.has_value()) << g.error();
  EXPECT_EQ(g->Title, std::optional<std::string>("t"));
  EXPECT_EQ(failure(g->Validate()), "invalid graph style: must be either area or line");
  g->Datapoints->clear();
  EXPECT_EQ(failure(g->Validate()), "invalid graph datapoints: graph datapoints not specified");
  g->Title = "";
  EXPECT_EQ(failure(g->Validate()), "invalid graph title: graph must contain a title");

  // A wrong JSON type is refused while reading, before Validate could see it: a number as title, a
  // negative stack, a text as height.
  auto bad = Graph::FromJSON(*json::Read(R"({"title":5})"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "cannot read number into graph.title of type string");
  EXPECT_FALSE(Graph::FromJSON(*json::Read(R"({"datapoints":[{"stack":-1}]})")).has_value());
  EXPECT_FALSE(Graph::FromJSON(*json::Read(R"({"access_keys":[{"height":"tall"}]})")).has_value());
}

TEST(GraphRecordTest, DatapointRule) {
  // checkID is compared only where failure is empty. Its null default matches no integer, so a row
  // that expects success has to give the number.
  struct Case {
    std::string body;
    std::string failure;
    json::Value checkID = nullptr;
  };
  // An id may be numeric text or a number, and a fraction is dropped: 12.9 becomes 12. 4294967308
  // is 2^32 + 12, so plain narrowing to 32 bits would turn it into a valid 12; it must instead
  // fail with the message that an id of 0 gets. A search without an id ends with the integer 0. A
  // colour that is present but empty fails, while an absent one passes, and the leading # may be
  // left out.
  const std::vector<Case> cases{
      {R"({"check_id":"12","metric_name":"duration"})", "", 12},
      {R"({"check_id":12.9,"metric_name":"duration"})", "", 12},
      {R"({"check_id":"12x","metric_name":"duration"})", "invalid datapoint check_id: parsing \"12x\": invalid syntax"},
      {R"({"check_id":4294967308.0,"metric_name":"d"})", "invalid datapoint check_id: metric_name requires a valid check_id"},
      {R"({"search":"a:b"})", "", 0},
      {R"({"zelk":"q","metric_type":"numeric"})", "invalid datapoint zelk: metric_type must be 'zelk' for zelk query"},
      {R"({"zelk":"q","metric_type":"zelk","search":"s"})", "invalid datapoint zelk: search and zelk are mutually exclusive"},
      {R"({"check_id":0,"metric_name":"m"})", "invalid datapoint check_id: metric_name requires a valid check_id"},
      {R"({})", "invalid datapoint check_id+metric_name, zelk, or search: no valid metric locator defined"},
      {R"({"check_id":3})", "invalid datapoint metric_name: check_id requires a metric_name"},
      {R"({"check_id":3,"metric_name":"m","search":"s"})",
       "invalid datapoint check_id: search and check_id+metric_name are mutually exclusive"},
      {R"({"search":"s","derive":"rate"})", "invalid datapoint derive: rate"},
      {R"({"search":"s","derive":false})", "", 0},
      {R"({"search":"s","color":"#12345"})", "invalid datapoint color: #12345"},
      {R"({"search":"s","color":""})", "invalid datapoint color: "},
      {R"({"search":"s","color":"123456"})", "", 0},
      {R"({"search":"s","color":"#123456ff"})", "", 0},
      {R"({"search":"s","alpha":1.2})", "invalid datapoint alpha: 1.2"},
      {R"({"search":"s","alpha":true})", "invalid datapoint alpha: true"},
      {R"({"search":"s","alpha":"1.5"})", "invalid datapoint alpha: 1.5"},
  };
  for (const auto& c : cases) {
    // Validate rewrites the check id in place, so every row starts from a newly read datapoint.
    Datapoint dp = datapoint(c.body);
    EXPECT_EQ(failure(dp.Validate()), c.failure) << c.body;
    if (c.failure.empty()) {
      // The kind is checked apart from the value because the JSON library compares numbers across
      // kinds: a floating 12.0 would equal the integer 12 on the next line.
      EXPECT_TRUE(dp.CheckID.is_number_integer()) << c.body;
      EXPECT_EQ(dp.CheckID, c.checkID) << c.body;
    }
  }
  // Alpha is rounded to five significant digits, so 0.123456 gives 0.12346, and very small values
  // take exponent form. The first member is pasted into the JSON unchanged, which is why the text
  // case brings its own quotes.
  for (const auto& [alpha, text] : std::vector<std::pair<std::string, std::string>>{
           {"0.3", "0.3"}, {"0.123456", "0.12346"}, {"1", "1"}, {"0.00001", "1e-05"}, {"\"0.7\"", "0.7"}}) {
    Datapoint dp = datapoint(R"({"search":"s","alpha":)" + alpha + "}");
    ASSERT_EQ(failure(dp.Validate()), "");
    // The expected value is a JSON string: after Validate a numeric alpha is held as text.
    EXPECT_EQ(dp.Alpha, json::Value(text)) << alpha;
  }
}

TEST(GraphRecordTest, CompositeGuideAndClusterRules) {
  EXPECT_EQ(failure(Composite{}.Validate()), "");
  EXPECT_EQ(failure(Composite{.Color = "red"}.Validate()), "invalid composite color: red");
  EXPECT_EQ(failure(Guide{.Color = "red"}.Validate()), "invalid guide color: red");
  struct Case {
    std::string id;
    std::string failure;
  };
  // 4294967338 is 2^32 + 42 and would pass as 42 if it were narrowed before the range check. As
  // text it is echoed digit for digit; read as a JSON number it is echoed in exponent form. Null
  // and true count as no id at all.
  for (const auto& c : std::vector<Case>{
           {"\"42\"", ""},
           {"42", ""},
           {"0", "invalid metric_cluster metric_cluster: 0"},
           {"-3", "invalid metric_cluster metric_cluster: -3"},
           {"\"4294967338\"", "invalid metric_cluster metric_cluster: 4294967338"},
           {"4294967338", "invalid metric_cluster metric_cluster: 4.294967338e+09"},
           {"null", "invalid metric_cluster metric_cluster: cid is required"},
           {"true", "invalid metric_cluster metric_cluster: cid is required"},
       }) {
    MetricCluster m;
    // Reading accepts every row, null and true included; judging the id is left to Validate.
    ASSERT_TRUE(m.ReadJSON(*json::Read(R"({"metric_cluster":)" + c.id + "}")).has_value());
    EXPECT_EQ(failure(m.Validate()), c.failure) << c.id;
    if (c.failure.empty()) {
      EXPECT_EQ(m.MetricCluster, json::Value(std::int32_t{42}));
    }
  }
  // Set directly as a 64-bit integer instead of being read, the same id is still refused, now
  // printed with plain digits.
  MetricCluster big{.MetricCluster = json::Value(std::int64_t{4294967338})};
  EXPECT_EQ(failure(big.Validate()), "invalid metric_cluster metric_cluster: 4294967338");
}

TEST(GraphRecordTest, AccessKeyRule) {
  // Range bounds may be numbers or numeric text, and equal bounds pass. In range mode a missing
  // start is an error of its own and not taken as 0. A zoom level is digits directly followed by
  // one unit letter, so "2w" passes and "2 weeks" does not.
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"({"lock_mode":"range","lock_range_start":100,"lock_range_end":100})", ""},
      {R"({"lock_mode":"range","lock_range_start":"100","lock_range_end":99})",
       "invalid access_key lock_range_end: must be greater than lock_range_start"},
      {R"({"lock_mode":"range","lock_range_end":99})",
       "invalid access_key lock_range_start: <nil> is an invalid epoch time: <nil> cannot be converted to int64"},
      {R"({"custom_zoom_levels":["2w"]})", ""},
      {R"({"custom_zoom_levels":["2 weeks"]})",
       "invalid access_key custom_zoom_level: 2 weeks, required to be an integer followed by one of the following: h, "
       "d, w, m, or y"},
      {R"({"lock_zoom":"1x"})",
       "invalid access_key lock_zoom: 1x, required to be an integer followed by one of the following: h, d, w, m, or y"},
      {R"({"height":1.5})", "invalid access_key height: 1.5 is an invalid height"},
      {R"({"width":-1})", "invalid access_key width: invalid <0"},
      {R"({"lock_mode":"free"})", "invalid access_key lock_mode: valid values (range,zoom,'')"},
  };
  for (const auto& [body, message] : cases) {
    AccessKey k;
    ASSERT_TRUE(k.ReadJSON(*json::Read(body)).has_value()) << body;
    EXPECT_EQ(failure(k.Validate()), message) << body;
  }
}

TEST(GraphRecordTest, LogLinesMaskShareKeys) {
  Graph g;
  // The key is also part of the embed code and the link, so masking the Key field alone would
  // still show it in the log text.
  g.AccessKeys = std::vector<AccessKey>{AccessKey{.GraphEmbed = "<iframe src=k1>", .GraphLink = "https://x/k1", .Key = "k1"}};
  const auto text = json::Write(g.LogJSON());
  EXPECT_EQ(text.find("k1"), std::string::npos) << text;
  // The counterpart: ToJSON keeps the key, which shows that the search above can find it and that
  // masking is confined to the log form.
  EXPECT_NE(json::Write(g.ToJSON()).find("k1"), std::string::npos);
}

}  // namespace
}  // namespace dravik::graph
