// The search request read from URL queries, the paging rule, the records made from tag-search
// items, the body conversion, the ordering passes and the tag query of one metric.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "metric/metric.h"
#include "metric/search_request.h"
#include "metric/service.h"
#include "search/v3_parser.h"

namespace dravik::metric {
namespace {

// HTML escaping is off so that the expected strings in these tests stand as plain text. Whole
// texts are compared, so member order and left-out members are checked along with the values.
std::string text(const json::Value& v) {
  json::WriteOptions o;
  o.escapeHTML = false;
  return json::Write(v, o);
}

// Each case brings its own check, which looks just at the fields its query is meant to touch or to
// leave at their defaults.
TEST(MetricQueryTest, ReadsTheURLQuery) {
  struct Case {
    std::string query;
    std::function<void(const QueryRequest&)> check;
  };
  // Repeating a key does not have one uniform effect: search and order join their values, while
  // the last row gives the version twice, in two spellings, and expects Ver to end up empty.
  const std::vector<Case> cases{
      {"SEARCH=cpu&Size=5",
       [](const QueryRequest& r) {
         // Parameter names match in either letter case, as SEARCH and Size show.
         EXPECT_EQ(r.Search, "cpu");
         EXPECT_EQ(r.Size, 5);
         // Limit is one more than the page size, here 5 + 1 = 6. Activity is 1 when the query does
         // not mention it.
         EXPECT_EQ(r.Limit, 6);
         EXPECT_EQ(r.Activity, 1);
       }},
      {"search=a&search=b&order=_cid&order=type",
       [](const QueryRequest& r) {
         // Repeated searches are joined with a space, repeated orders with a comma.
         EXPECT_EQ(r.Search, "a b");
         EXPECT_EQ(r.Order, "_cid,type");
       }},
      {"size=&from=%20&dir=&start=%20%20&format=",
       [](const QueryRequest& r) {
         // Empty and blank values (%20 is a space) count as not given: size falls back to 20 and
         // from to 0 instead of being refused as bad numbers.
         EXPECT_EQ(r.Size, 20);
         EXPECT_EQ(r.From, 0);
         EXPECT_EQ(r.Dir, "");
         EXPECT_EQ(r.Start, "");
         EXPECT_EQ(r.Format, "");
       }},
      {"dir=DESC&format=MIN&activity=0&latest=1&count_only=2",
       [](const QueryRequest& r) {
         // Direction and format are lowercased, so later comparisons can rely on one spelling.
         EXPECT_EQ(r.Dir, "desc");
         EXPECT_EQ(r.Format, "min");
         EXPECT_EQ(r.Activity, 0);
         EXPECT_EQ(r.Latest, 1);
         EXPECT_EQ(r.CountOnly, 2);
       }},
      {"active_start=1700000000.9&active_end=1700000000.1",
       [](const QueryRequest& r) {
         // The range widens to whole seconds: the start rounds down, 1700000000.9 to 1700000000,
         // and the end rounds up, 1700000000.1 to 1700000001. The next case rounds an end of -0.5
         // up to 0.
         EXPECT_EQ(r.ActiveStart, 1700000000);
         EXPECT_EQ(r.ActiveEnd, 1700000001);
       }},
      {"active_end=-0.5", [](const QueryRequest& r) { EXPECT_EQ(r.ActiveEnd, 0); }},
      {"activity_start_secs=+1h&end=%20now-1d%20", [](const QueryRequest& r) {
         // A plus sign in a URL query decodes to a space, which is then trimmed, so +1h arrives as
         // 1h. The key activity_start_secs fills the same field as start.
         EXPECT_EQ(r.Start, "1h");
         EXPECT_EQ(r.End, "now-1d");
       }},
      {"ver=v2&Ver=v2", [](const QueryRequest& r) { EXPECT_EQ(r.Ver, ""); }},
  };
  for (const auto& c : cases) {
    auto req = parseMetricQuery(c.query);
    // The assertion leaves the test on failure, so the check below does not dereference a result
    // that holds an error.
    ASSERT_TRUE(req.has_value()) << c.query << ": " << req.error().Text();
    c.check(*req);
  }
}

TEST(MetricQueryTest, RefusesBadValues) {
  // Negative counts are refused as well as texts that are no number, and so is inf as a range end.
  // The last two rows fail while the query itself is being split or unescaped, so their message
  // quotes the raw query instead of naming a parameter.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"size=-1", "invalid query size value"},
      {"size=ten", "invalid query size value"},
      {"from=1.5", "invalid query from value"},
      {"limit=x", "invalid query limit value"},
      {"activity=-2", "invalid query activity value"},
      {"latest=y", "invalid query latest value"},
      {"count_only=z", "invalid query count_only value"},
      {"dir=down", "invalid query direction value"},
      {"format=json", "invalid query format value"},
      {"active_start=soon", "invalid query active range start value"},
      {"active_end=inf", "invalid query active range end value"},
      {"search=a;b", "invalid query search=a;b"},
      {"search=%zz", "invalid query search=%zz"},
  };
  for (const auto& [query, message] : cases) {
    auto req = parseMetricQuery(query);
    ASSERT_FALSE(req.has_value()) << query;
    EXPECT_EQ(req.error().Msg, message) << query;
    EXPECT_EQ(req.error().Status, 400) << query;
  }
}

// Limit is normally size + 1, but any from above 0 raises it to 10001. A usable limit parameter
// stands in for the size: limit=5 gives 5 and 6. A size over 10000 is cut to 10000, whereas a
// limit of 0 or 10001 is ignored and the default of 20 and 21 applies.
TEST(MetricQueryTest, PagingRule) {
  struct Case {
    std::string query;
    std::int64_t size, limit;
  };
  for (const auto& c : std::vector<Case>{{"", 20, 21},
                                         {"size=50", 50, 51},
                                         {"size=50&from=100", 50, 10001},
                                         {"limit=5", 5, 6},
                                         {"size=20000", 10000, 10001},
                                         {"limit=0", 20, 21},
                                         {"limit=10001", 20, 21},
                                         {"from=3", 20, 10001}}) {
    auto req = parseMetricQuery(c.query);
    ASSERT_TRUE(req.has_value()) << c.query;
    EXPECT_EQ(req->Size, c.size) << c.query;
    EXPECT_EQ(req->Limit, c.limit) << c.query;
  }
}

TEST(MetricQueryTest, GrammarStep) {
  // The value is already in its encoded form. It must come out unchanged, not encoded a second
  // time, while the plain category __check_target is encoded on output and the parsed expression
  // gains an outer and.
  QueryRequest v3{.Search = "and(__check_target:b\"d2Vi\")"};
  auto tree = searchTree(v3);
  ASSERT_TRUE(tree.has_value()) << tree.error().Text();
  // The encoded token is kept as the database takes it.
  EXPECT_EQ(tree->Root->LumbraQuery(false), "and(and(b\"X19jaGVja190YXJnZXQ=\":b\"d2Vi\"))");

  QueryRequest v2{.Search = "(host:web01)", .Ver = "v2"};
  ASSERT_TRUE(searchTree(v2).has_value());
  // Only "v2" exactly selects the version-2 grammar.
  v2.Ver = "V2";
  // The same search text is now read by the version-3 grammar, which refuses it, hence the v3
  // wording of the error.
  auto refused = searchTree(v2);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Msg, "unable to parse v3 Lumbra query syntax tree");
  EXPECT_EQ(refused.error().Status, 400);
}

// Only tags and type vary between tests. The name carries a stream tag suffix, so the expected
// CIDs show that the suffix is kept whole.
tolvarkit::FindTagsItem item(std::vector<std::string> tags, std::string type = "numeric") {
  tolvarkit::FindTagsItem out;
  out.UUID = "11111111-2222-4333-8444-555555555555";
  out.CheckTags = std::move(tags);
  out.MetricName = "cpu|ST[env:prod]";
  out.Type = std::move(type);
  out.AccountID = 7;
  return out;
}

TEST(MetricRecordTest, IdentifyingTagsFillTheCheckFields) {
  // Tags of the identifying categories move into their own fields and leave CheckTags. The rest
  // stay in order, and one with an empty or blank value loses its colon: "team:" becomes "team"
  // and "x: " becomes "x". The second argument sets both active flags.
  auto m = metric(item({"__check_id:1234", "__check_bundle_id:77", "env:prod", "team:", "solo", "x: "}), true);
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_EQ(m->CID, "/metric/1234_cpu|ST[env:prod]");
  EXPECT_EQ(m->CheckCID, "/check/1234");
  EXPECT_EQ(m->CheckBundleCID, "/check_bundle/77");
  EXPECT_EQ(m->CheckTags, (std::vector<std::string>{"env:prod", "team", "solo", "x"}));
  EXPECT_TRUE(m->Active);
  EXPECT_TRUE(m->CheckActive);
  EXPECT_EQ(m->AccountID, 7);

  // A check id of 0 counts as no id: the CID falls back to the check's UUID and CheckCID stays
  // empty. With no ordinary tag left, the tags are written as null, not as an empty list.
  auto zero = metric(item({"__check_id:0"}), false);
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->CID, "/metric/11111111-2222-4333-8444-555555555555_cpu|ST[env:prod]");
  EXPECT_EQ(zero->CheckCID, "");
  EXPECT_EQ(text(zero->ToJSON()["_check_tags"]), "null");

  // Both quoted base64 forms, a value that does not decode, and plain values.
  auto named = metric(item({"__check_name:b\"RXhhbXBsZQ==\"", "__check_broker:b\\\"RXhhbXBsZQ==\\\"",
                            "__check_module:b\"!!\"", "__check_target:web01", "__check_id:b\"MTI=\""}),
                      false);
  ASSERT_TRUE(named.has_value()) << named.error().Text();
  EXPECT_EQ(named->CheckBundleName, "Example");
  EXPECT_EQ(named->BrokerName, "Example");
  // A descriptive field that cannot be decoded gets this fixed text and the record survives. Ids
  // are stricter, as the cases below show.
  EXPECT_EQ(named->CheckModule, "error decoding value");
  EXPECT_EQ(named->CheckTarget, "web01");
  EXPECT_EQ(named->CheckCID, "/check/12");

  // An id must be a number as a whole: 12a is not read as 12, and the failure refuses the entire
  // record.
  auto bad = metric(item({"__check_id:12a"}), false);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Msg, "unable to parse check ID value 12a");
  auto badBundle = metric(item({"__check_bundle_id:b\"!!\""}), false);
  ASSERT_FALSE(badBundle.has_value());
  // The message quotes the tag's value as it came, with its markers.
  EXPECT_EQ(badBundle.error().Msg, "unable to parse check bundle ID value b\"!!\"");
  // Markers with nothing between them still give a record.
  EXPECT_TRUE(metric(item({"__check_name:b\\\"", "__check_target:b\"\""}), false).has_value());
}

TEST(MetricRecordTest, HistogramFlagAndDefaultJSON) {
  for (const auto& [type, flag] : std::vector<std::pair<std::string, std::string>>{
           {"histogram", "true"}, {"numeric_histogram", "true"}, {"numeric", "false"}}) {
    auto m = metric(item({}, type), false);
    ASSERT_TRUE(m.has_value());
    // The flag is the text "true" or "false", not a boolean.
    EXPECT_EQ(m->Histogram, flag) << type;
  }
  // These members are written even when empty. Others, such as latest and activity, appear only
  // once they hold something.
  EXPECT_EQ(text(Metric{}.ToJSON()),
            "{\"_cid\":\"\",\"_active\":false,\"_check_broker\":\"\",\"_check\":\"\",\"_check_active\":false,"
            "\"_check_bundle\":\"\",\"_display_name\":\"\",\"_check_module\":\"\",\"_check_tags\":null,"
            "\"_check_target\":\"\",\"_check_uuid\":\"\",\"_metric_name\":\"\",\"_metric_type\":\"\"}");
}

TEST(MetricRecordTest, LatestEntriesWrittenAndRead) {
  auto source = item({});
  source.Activity = {{100, 200}};
  // An entry without a value keeps its time and is written as null, as in [101,null]. The empty
  // histogram list is left out of the JSON altogether.
  source.Latest = tolvarkit::FindTagsLatest{.Numeric = {{100, 1.5}, {101, std::nullopt}},
                                            .Text = {{102, std::string("up")}},
                                            .Histogram = {}};
  auto m = metric(source, false);
  ASSERT_TRUE(m.has_value());
  const auto json = m->ToJSON();
  EXPECT_EQ(text(json["latest"]), "{\"numeric\":[[100,1.5],[101,null]],\"text\":[[102,\"up\"]]}");
  EXPECT_EQ(text(json["activity"]), "[[100,200]]");
  // The short form keeps the CID, name, type and latest values, and drops the activity that the
  // full form carries.
  EXPECT_EQ(text(m->MinMetric().ToJSON()),
            "{\"_cid\":\"/metric/11111111-2222-4333-8444-555555555555_cpu|ST[env:prod]\",\"_metric_name\":"
            "\"cpu|ST[env:prod]\",\"_metric_type\":\"numeric\",\"latest\":{\"numeric\":[[100,1.5],[101,null]],"
            "\"text\":[[102,\"up\"]]}}");
  EXPECT_EQ(text(Latest{}.ToJSON()), "{}");

  auto back = Metric::FromJSON(json);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(back->Latest, m->Latest);

  // A fractional time is cut to whole seconds, 1700000000.7 to 1700000000, and null reads back as
  // an absent value.
  auto read = LatestNumeric::FromJSON(*json::Read("[1700000000.7, null]"));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->Time, 1700000000);
  EXPECT_FALSE(read->Value.has_value());

  // An entry must be a pair of a numeric time and a value of its list's kind: a 2 is no text value
  // and "x" no numeric one. Each message names the list and quotes the entry.
  const std::vector<std::pair<std::string, std::string>> refused{
      {R"({"latest":{"numeric":[[1,"x"]]}})", "invalid latest numeric value: [1,\"x\"]"},
      {R"({"latest":{"text":[[1]]}})", "invalid latest text length: [1]"},
      {R"({"latest":{"histogram":[["t","v"]]}})", "invalid latest histogram timestamp: [\"t\",\"v\"]"},
      {R"({"latest":{"text":[[1,2]]}})", "invalid latest text value: [1,2]"},
  };
  for (const auto& [body, message] : refused) {
    auto bad = Metric::FromJSON(*json::Read(body));
    ASSERT_FALSE(bad.has_value()) << body;
    EXPECT_EQ(bad.error().Msg, message);
  }
  // An entry that is no array at all fails with the general decoding error, so only the start of
  // its message is compared.
  auto notArray = Metric::FromJSON(*json::Read(R"({"latest":{"numeric":[5]}})"));
  ASSERT_FALSE(notArray.has_value());
  EXPECT_TRUE(notArray.error().Msg.starts_with("unable to decode request JSON: ")) << notArray.error().Msg;
}

TEST(MetricRecordTest, SearchDataCopiesTheMetric) {
  Metric m{.AccountID = 7, .BrokerName = "grp", .CheckCID = "/check/12", .CheckBundleCID = "/check_bundle/x",
           .CheckBundleName = "b", .CheckTags = {"a:b"}, .CheckUUID = "u", .MetricName = "cpu", .MetricType = "numeric",
           .Latest = metric::Latest{.Text = {{1, std::nullopt}}}};
  // The check id becomes a number taken from the CID, /check/12 to 12. The bundle CID ends in x,
  // which is no number, so no bundle id is written and the conversion still succeeds.
  EXPECT_EQ(text(m.SearchData().ToJSON()),
            "{\"type\":\"numeric\",\"check_uuid\":\"u\",\"check_id\":12,\"check_bundle_tags\":[\"a:b\"],"
            "\"tavo_group_name\":\"grp\",\"account_id\":7,\"display_name\":\"b\",\"metric_name\":\"cpu\","
            "\"latest\":{\"text\":[[1,null]]}}");
  EXPECT_EQ(text(FindTagsCount{}.ToJSON()), "{\"count\":0,\"estimate\":false}");
}

TEST(MetricRecordTest, MetricToDB) {
  // A CID may name the check by UUID, which is lowercased here to match the expected form.
  auto upper = metricToDB(Metric{.CID = "/metric/ABCDEF01-2222-4333-8444-555555555555_cpu", .Units = ""});
  ASSERT_TRUE(upper.has_value());
  EXPECT_EQ(upper->CheckUUID, "abcdef01-2222-4333-8444-555555555555");
  EXPECT_EQ(upper->MetricName, "cpu");
  // Empty units stay a value of their own. Only units that were not set give nullopt, as the next
  // record shows.
  EXPECT_EQ(upper->Units, std::optional<std::string>(""));

  // The CID's check id stands beside the body's check UUID; its name wins over the body's.
  auto byID = metricToDB(Metric{.CID = "/metric/1234_ cpu ", .CheckCID = "/check/5", .CheckUUID = "u",
                                .MetricName = "mem", .MetricType = "numeric"});
  ASSERT_TRUE(byID.has_value());
  // The id in the CID wins over CheckCID, 1234 over 5, and the spaces around the metric name are
  // trimmed.
  EXPECT_EQ(byID->CheckID, 1234);
  EXPECT_EQ(byID->CheckUUID, "u");
  EXPECT_EQ(byID->MetricName, "cpu");
  EXPECT_EQ(byID->Type, std::optional<std::string>("numeric"));
  EXPECT_FALSE(byID->Units.has_value());

  // A CID needs an underscore, a check id or UUID before it and a name after it that is not blank.
  // The last row has no CID, so CheckCID is what gets parsed and refused.
  const std::vector<std::pair<Metric, std::string>> refused{
      {Metric{.CID = "/metric/1234"}, "invalid metric cid: /metric/1234"},
      {Metric{.CID = "/metric/x_cpu"}, "invalid metric cid check id: x"},
      {Metric{.CID = "/metric/12_  "}, "invalid metric cid metric name:   "},
      {Metric{.CheckCID = "/check/abc"}, "invalid metric check: /check/abc"},
  };
  for (const auto& [m, message] : refused) {
    auto bad = metricToDB(m);
    ASSERT_FALSE(bad.has_value()) << message;
    EXPECT_EQ(bad.error().Msg, message);
  }
}

TEST(MetricRecordTest, Base64Decoding) {
  // The markers are optional: bare text, b"..." and the form with backslashes before the quotes
  // decode alike, and line breaks inside the data are skipped.
  EXPECT_EQ(b64decode("RXhhbXBsZQ==").value_or("?"), "Example");
  EXPECT_EQ(b64decode("b\"RXhh\r\nbXBsZQ==\"").value_or("?"), "Example");
  EXPECT_EQ(b64decode("b\\\"RXhhbXBsZQ==\\\"").value_or("?"), "Example");
  auto bad = b64decode("b\"!!\"");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Msg, "unable to decode base64 string data b\"!!\"");
}

// Sets just the fields that the ordering passes read, so the rows below stay short.
Metric named(std::string name, std::string check = "", std::int32_t account = 0, Activity activity = {}) {
  return Metric{.AccountID = account, .CheckCID = std::move(check), .MetricName = std::move(name),
                .Activity = std::move(activity)};
}

std::vector<std::string> names(const std::vector<Metric>& list) {
  std::vector<std::string> out;
  for (const auto& m : list) out.push_back(m.MetricName);
  return out;
}

TEST(MetricSortTest, OnePassPerName) {
  // Two metrics share the name "a", so the tests tell them apart by check, account or activity.
  const std::vector<Metric> list{named("b", "/check/9", 10), named("a", "/check/10", 9, {{300}}),
                                 named("c", "/check/9", 100, {{}, {5}}), named("a", "/check/1", 2, {{200, 400}})};
  EXPECT_EQ(names(sortMetrics(list, "name", "")), (std::vector<std::string>{"a", "a", "b", "c"}));
  EXPECT_EQ(names(sortMetrics(list, "metric_name", "DESC")), (std::vector<std::string>{"c", "b", "a", "a"}));
  // Check ids compare as texts, account ids as numbers.
  EXPECT_EQ(names(sortMetrics(list, "check_id", "asc")), (std::vector<std::string>{"a", "a", "b", "c"}));
  // As texts, /check/10 sorts before /check/9, which puts it second after /check/1.
  EXPECT_EQ(sortMetrics(list, "_check", "")[1].CheckCID, "/check/10");
  // As numbers the accounts run 2, 9, 10, 100. Compared as texts, 10 and 100 would come first and
  // the names would read b, c, a, a.
  EXPECT_EQ(names(sortMetrics(list, "account_id", "")), (std::vector<std::string>{"a", "a", "b", "c"}));
  EXPECT_EQ(sortMetrics(list, "account_id", "")[0].AccountID, 2);
  // Only metrics whose first range holds a time take part.
  EXPECT_EQ(names(sortMetrics(list, "activity", "")), (std::vector<std::string>{"a", "a"}));
  // The first time of the first range is the key, so 200 comes before 300. Metric c drops out
  // because its first range is empty, even though its second holds 5.
  EXPECT_EQ(sortMetrics(list, "activity", "")[0].Activity.front().front(), 200);
  const std::vector<Metric> idle{named("y"), named("x")};
  // When no metric has a usable activity, the list comes back whole and in its old order instead
  // of empty.
  EXPECT_EQ(names(sortMetrics(idle, "activity", "")), (std::vector<std::string>{"y", "x"}));
  // Names match exactly.
  EXPECT_EQ(names(sortMetrics(list, "Name", "")), names(list));
  // An unknown order name is no error and leaves the input order alone.
  EXPECT_EQ(names(sortMetrics(list, "bogus", "")), names(list));
}

struct IDQueryCase {
  std::string name;
  IDRequest req;
  std::string query;
  std::string baseInTree;  // the __name value the parser reads back
};

TEST(MetricIDQueryTest, TagQueryText) {
  const std::string uuid = "11111111-2222-4333-8444-555555555555";
  // A quote inside a name is escaped with a backslash, but a lone backslash is not. A name that
  // ends in a backslash, or has one before a quote, would then be misread at the closing or inner
  // quote, so it is written in the b"..." form instead. The check UUID goes in as given, braces
  // included.
  const std::vector<IDQueryCase> cases{
      {"cpu", {.CheckUUID = uuid}, "and(__name:\"cpu\",__check_uuid:" + uuid + ")", "cpu"},
      {"cpu|ST[env:prod]", {.CheckUUID = uuid},
       "and(__name:\"cpu\",__check_uuid:" + uuid + ",b\"ZW52\":b\"cHJvZA==\")", "cpu"},
      {"a\"b", {.CheckID = 42}, "and(__name:\"a\\\"b\",__check_id:42)", "a\"b"},
      {"a\\b", {.CheckID = 42}, "and(__name:\"a\\b\",__check_id:42)", "a\\b"},
      {"a\\", {.CheckID = 42}, "and(__name:b\"YVw=\",__check_id:42)", "b\"YVw=\""},
      {"x\\\"y", {.CheckID = 42}, "and(__name:b\"eFwieQ==\",__check_id:42)", "b\"eFwieQ==\""},
      {"cpu", {.CheckUUID = "{" + uuid + "}"}, "and(__name:\"cpu\",__check_uuid:{" + uuid + "})", "cpu"},
  };
  for (const auto& c : cases) {
    // Splits off the stream tags, so cpu|ST[env:prod] yields the name cpu and one tag.
    auto parsed = tolvarkit::ParseMetricName(c.name);
    ASSERT_TRUE(parsed.has_value()) << c.name;
    const std::string query = metricIDQuery(c.req, parsed->Name, parsed->StreamTags);
    EXPECT_EQ(query, c.query) << c.name;
    // The structure holds: the name, the check and each stream tag stay terms of their own.
    search::V3Parser parser(query);
    // With decoding off the parser returns encoded names as written, which is why baseInTree holds
    // the b"..." form for those cases.
    parser.DecodeBase64(false);
    auto tree = parser.Parse();
    ASSERT_TRUE(tree.has_value()) << query << ": " << tree.error().Text();
    // The root holds a single child, the and(...) group, whose nodes are the terms.
    ASSERT_EQ(tree->Root->Nodes.size(), 1u) << query;
    const auto& terms = tree->Root->Nodes[0]->Nodes;
    // One term each for the name and the check, plus one per stream tag: 3 for cpu|ST[env:prod]. A
    // stray quote in the name would change this count. The assertion also guards the indexing
    // below.
    ASSERT_EQ(terms.size(), 2 + parsed->StreamTags.size()) << query;
    EXPECT_EQ(terms[0]->Cat, "__name") << query;
    EXPECT_EQ(terms[0]->Val, c.baseInTree) << query;
    EXPECT_TRUE(terms[1]->Cat == "__check_uuid" || terms[1]->Cat == "__check_id") << query;
  }
}

}  // namespace
}  // namespace dravik::metric
