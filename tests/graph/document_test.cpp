// The definition document: legacy documents read into records, records written into documents
// (compared byte for byte, the random ids blanked), and record -> document -> record.
#include <set>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/keys_account.h"
#include "config/keys_auth.h"
#include "config/store.h"
#include "fake_views.h"
#include "graph/definition.h"
#include "graph/service.h"
#include "request/accessors.h"
#include "request/context_keys.h"
#include "request/jwt.h"
#include "support/token_caller.h"

namespace dravik::graph {
namespace {

using testing::FakeChecks;
using testing::FakeClusters;
using testing::kCheckUUID;

// Checks the conversion between stored graph rows and records in both directions. On the reading
// side a JSON text is placed in a db::Graph row and handed to graphFromDB, and the tests look at
// the record or at the error message. On the writing side a request body becomes a Graph,
// graphToDB turns it into a row, and the row's JSON is parsed again or compared as text. The
// DocumentTest tests share one fixture, whose recording fakes answer for checks and clusters and
// whose SetUp fills the global configuration first. The last two tests need no fixture: they cover
// the short id generator and the integer conversion.
constexpr std::string_view kGraphID = "9b3c1b9e-0c4e-4c8f-9d55-0a1b2c3d4e5f";

class DocumentTest : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, so a test may change the global configuration, as
  // AccessKeys does with the web domain, and the next one still starts from these values.
  void SetUp() override {
    config::Set(config::keys::TokenSigningMethod, "HS512");
    config::Set(config::keys::TokenHMACKey, "graph-document-test-key");
    config::Set(config::keys::WebDomain, "app.example.net");
  }
  // The account decides which checks the caller may use: with account 1, check 7 of the fake
  // belongs to the caller and check 8, which has account 2, does not.
  static request::Context Caller(std::int32_t account) {
    return testsupport::TokenCaller({.AccountID = account, .UserID = 3, .Perm = request::PermSuper});
  }
  // The row carries its own title and graph id, so a test can tell a value taken from the document
  // from one that fell back to the row. Description and tags stay unset, and the caller is account
  // 1.
  errors::Result<Graph> Read(const std::string& document) {
    db::Graph row;
    row.GraphID = std::string(kGraphID);
    row.JSON = document;
    row.Title = "row title";
    return graphFromDB(Caller(1), row, &checks_);
  }
  // Uses EXPECT because gtest's ASSERT macros work only in functions returning void. After a
  // failed read the test goes on with an empty Graph, and the message shows the document and the
  // error.
  Graph MustRead(const std::string& document) {
    auto g = Read(document);
    EXPECT_TRUE(g.has_value()) << document << " " << (g ? "" : g.error().Text());
    return g.value_or(Graph{});
  }
  // The text must be valid JSON, since the result of json::Read is dereferenced unchecked. Only a
  // failure of Graph::FromJSON is reported as a test failure.
  static Graph Body(const std::string& text) {
    auto g = Graph::FromJSON(*json::Read(text));
    EXPECT_TRUE(g.has_value()) << text;
    return g.value_or(Graph{});
  }
  // Parses the stored text again so that tests can index into single members. An error of
  // graphToDB is passed on unchanged, and g is taken by reference so callers can look at the
  // record afterwards.
  errors::Result<json::Value> Write(Graph& g, std::int32_t account = 1) {
    auto row = graphToDB(Caller(account), g, &checks_, &clusters_);
    if (!row) return std::unexpected(row.error());
    return *json::Read(*row->JSON);
  }
  // Gives an empty string when the read succeeds, so comparing with a message also fails the test
  // if a bad document is accepted.
  std::string Failure(const std::string& document) {
    auto g = Read(document);
    return g ? "" : g.error().Msg;
  }

  FakeChecks checks_;
  FakeClusters clusters_;
};

TEST_F(DocumentTest, RowsAndAxes) {
  db::Graph row{.Title = "t", .Description = "d", .GraphID = std::string(kGraphID), .Tags = std::vector<std::string>{"a:b"}};
  // The row has no JSON here. Title, description and tags then come from the row, the lists are
  // empty rather than null, and overlay_sets is an empty object.
  auto empty = graphFromDB(Caller(1), row, &checks_);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(json::Write(empty->ToJSON()),
            R"({"_cid":"/graph/9b3c1b9e-0c4e-4c8f-9d55-0a1b2c3d4e5f","access_keys":[],"datapoints":[],"description":"d",)"
            R"("composites":[],"guides":[],"line_style":null,"logarithmic_left_y":null,"logarithmic_right_y":null,)"
            R"("max_left_y":null,"max_right_y":null,"metric_clusters":[],"min_left_y":null,"min_right_y":null,)"
            R"("notes":null,"overlay_sets":{},"tags":["a:b"],"title":"t","style":null})");
  // A document that is present but empty differs from a row without one: the title still falls
  // back to the row, but OverlaySets stays unset.
  for (const auto* doc : {"null", "{}"}) {
    Graph g = MustRead(doc);
    EXPECT_EQ(g.Title, std::optional<std::string>("row title"));
    EXPECT_FALSE(g.OverlaySets.has_value()) << doc;
  }
  // Axis limits and logarithm bases arrive as numbers, strings or booleans and leave as strings:
  // 5e3 becomes "5000", "010" becomes "10", 2.9 is cut to "2", and true becomes an empty string. A
  // missing member, such as the right maximum, stays unset. The graphid in the document wins over
  // the id of the row.
  Graph g = MustRead(R"({"graphid":"other","yaxis":{"max":5e3,"logarithmic":"010","min":true},)"
                     R"("y2axis":{"min":"-0.000001","logarithmic":2.9}})");
  EXPECT_EQ(g.CID, "/graph/other");
  EXPECT_EQ(g.MaxLeftY, std::optional<std::string>("5000"));
  EXPECT_EQ(g.LogLeftY, std::optional<std::string>("10"));
  EXPECT_EQ(g.MinLeftY, std::optional<std::string>(""));
  EXPECT_EQ(g.MinRightY, std::optional<std::string>("-0.000001"));
  EXPECT_EQ(g.LogRightY, std::optional<std::string>("2"));
  EXPECT_FALSE(g.MaxRightY.has_value());

  EXPECT_EQ(Failure(R"({"y2axis":{"max":"x"}})"), "invalid graph yaxis.max: parsing \"x\": invalid syntax");
  // Wrong types and broken syntax share one message: a number where the epoch must be a string, a
  // fractional stack, a boolean height, an array at the top and a truncated text.
  for (const auto* bad : {R"({"last_update_epoch":5})", R"({"datapoints":[{"stack":1.5}]})",
                          R"({"access_keys":{"k":{"height":true}}})", "[1]", "{"}) {
    EXPECT_EQ(Failure(bad), "unable to decode definition JSON") << bad;
  }
  // The same member is accepted as a string of digits and becomes a 64-bit number.
  EXPECT_EQ(MustRead(R"({"last_update_epoch":"1700000000"})").LastUpdate, std::optional<std::int64_t>(1700000000));
}

TEST_F(DocumentTest, LegacyOverlays) {
  // Builds one overlay set with a single overlay "o", using the same id for the map key, the
  // overlay and its ui_specs. The arguments are pasted in unescaped, so they must not hold quotes
  // or backslashes.
  const auto set = [](const std::string& type, const std::string& value, const std::string& label = "") {
    return R"({"overlays":{"o":{"id":"o","ui_specs":{"id":"o","type":")" + type + R"(","value":")" + value +
           R"(","label":")" + label + R"("}}},"title":"s"})";
  };
  Graph g = MustRead(R"({"graphid":"g1","overlay_sets":{"a":)" + set("2", "") + R"(,"b":)" + set("1", "auto") +
                     R"(,"c":)" + set("0", "1d") + R"(,"d":)" + set("3", "g2", "Graph - Other") + R"(,"e":)" +
                     set("4", "transform=tolvar::sliding_window&transform_window=5&transform_time_shift=0&"
                              "transform_extension=lua/sliding_window&transform_transform=sliding_window",
                         "Analytics - Window") +
                     "}}");
  ASSERT_TRUE(g.OverlaySets.has_value());
  std::vector<std::string> kept;
  for (const auto& [id, s] : *g.OverlaySets) kept.push_back(id);
  // Four of the five sets survive. Set "b", with the legacy type "1" and the value "auto", is
  // dropped without failing the read.
  EXPECT_EQ(kept, (std::vector<std::string>{"a", "c", "d", "e"}));
  const auto& periodic = g.OverlaySets->at("a").Overlays.at("o");
  // The legacy type "2" turns into "periodic". Its empty label and value are filled with the label
  // "Periodic", a season length of 86400 and the holtwinters transform.
  EXPECT_EQ(json::Write(periodic.ToJSON()),
            R"({"flot_opts":{},"data_opts":{"array_output":"1","season_length":"86400","transform":"tolvar::holtwinters"},)"
            R"("id":"o","ui_specs":{"id":"o","label":"Periodic","type":"periodic"}})");
  // Type "0" compares the graph with itself: the value "1d" becomes the shift, and the graph id is
  // the document's own "g1".
  const auto& shifted = g.OverlaySets->at("c").Overlays.at("o");
  EXPECT_EQ(shifted.UISpecs.Label, "Current Graph (Time Shift: 1d)");
  EXPECT_EQ(shifted.DataOpts.GraphUUID, "g1");
  EXPECT_EQ(shifted.DataOpts.XShift, "1d");
  // The label "Graph - Other" serves twice: it is rewritten as "Graph: Other", and the part after
  // the dash becomes the graph title.
  const auto& other = g.OverlaySets->at("d").Overlays.at("o");
  EXPECT_EQ(other.UISpecs.Label, "Graph: Other");
  EXPECT_EQ(other.DataOpts.GraphTitle, "Other");
  // The value of type "4" is a query string whose names start with "transform_", so
  // transform_window=5 ends up as the window "5". The label loses its "Analytics - " prefix.
  const auto& window = g.OverlaySets->at("e").Overlays.at("o");
  EXPECT_EQ(window.UISpecs.Type, "sliding_window");
  EXPECT_EQ(window.UISpecs.Label, "Window");
  EXPECT_EQ(window.DataOpts.Window, "5");

  // Without a graph id, the time-shift comparison names no graph and its set goes.
  Graph noID = MustRead(R"({"overlay_sets":{"c":)" + set("0", "1d") + "}}");
  EXPECT_FALSE(noID.OverlaySets.has_value());
  // "%zz" is not a valid percent escape. Here the whole read fails, unlike the sets above that are
  // merely left out.
  EXPECT_EQ(Failure(R"({"overlay_sets":{"e":)" + set("4", "a=%zz") + "}}"),
            "invalid overlay_set ui_specs.value: invalid analytics value parameters");
}

TEST_F(DocumentTest, DatapointsFillsAndStacks) {
  Graph g = MustRead(
      R"({"datapoints":[)"
      R"({"metric_type":"numeric","numeric_type":"average","name":"A","lines":{"fill":"0.3","steps":true},"check_id":"5"},)"
      R"({"metric_type":"guide","name":"G","math1":"l","color":"#111111"},)"
      R"({"metric_type":"numeric","derive":"counter","name":"B","id":")" + std::string(kCheckUUID) + R"(","alpha":0.123456},)"
      R"({"metric_type":"numeric","id":"00000000-0000-0000-0000-000000000000","metric_name":"tag:x","lines":{"fill":"0"}},)"
      R"({"metric_type":"Guide","name":"plain","alpha":"true","check_id":99999999999},)"
      R"({"metric_type":"composite","name":"X","lines":{"show":false}},)"
      R"({"metric_type":"cluster","metric_cluster_id":42,"lines":{"fill":"yes"}}],)"
      R"("stacks":[[0,1],[5],[9]]})");
  // The document keeps all lines in one list and the record splits them by metric_type. Of the
  // seven lines, one guide, one composite and one cluster leave the list. The match is
  // case-sensitive, so "Guide" with a capital letter stays among the datapoints.
  ASSERT_EQ(g.Datapoints->size(), 4u);
  const auto& a = (*g.Datapoints)[0];
  EXPECT_EQ(a.Derive, json::Value("gauge"));
  // Without an alpha of its own, the line takes it from lines.fill. The derive "gauge" likewise
  // stands in for numeric_type "average", and the check id "5" is read from a string.
  EXPECT_EQ(a.Alpha, json::Value("0.3"));
  EXPECT_EQ(a.CheckID, json::Value(std::int32_t{5}));
  // The entries of "stacks" are positions in the document's full list, counted before the split.
  // Group 0 is [0,1], which holds this datapoint and the guide.
  EXPECT_EQ(a.Stack, std::optional<std::uint64_t>(0));
  const auto& b = (*g.Datapoints)[1];
  EXPECT_EQ(b.Derive, json::Value("counter"));
  // Alpha is rounded to four decimals, 0.123456 to "0.1235", and kept as a string.
  EXPECT_EQ(b.Alpha, json::Value("0.1235"));
  // There is no check_id in this line; the 7 comes from asking the fake for the UUID in "id".
  EXPECT_EQ(b.CheckID, json::Value(std::int32_t{7}));
  const auto& search = (*g.Datapoints)[2];
  // A datapoint with the all-zero id is a search: its metric_name moves to Search and MetricName
  // is left unset.
  EXPECT_EQ(search.Search, std::optional<std::string>("tag:x"));
  EXPECT_FALSE(search.MetricName.has_value());
  EXPECT_EQ(search.Alpha, json::Value("0"));
  const auto& capitalGuide = (*g.Datapoints)[3];
  // An alpha of "true" becomes the default "0.3", and a check id of 99999999999, too large for 32
  // bits, becomes null instead of failing the read.
  EXPECT_EQ(capitalGuide.Alpha, json::Value("0.3"));
  EXPECT_TRUE(capitalGuide.CheckID.is_null());
  ASSERT_EQ(g.Guides->size(), 1u);
  EXPECT_EQ((*g.Guides)[0].LegendFormula, std::optional<std::string>("l"));
  ASSERT_EQ(g.Composites->size(), 1u);
  EXPECT_TRUE((*g.Composites)[0].Hidden);
  // Position 5 of the document's list is this composite, and it is in the second group, hence
  // stack 1. The third group names position 9, which does not exist in a list of seven, and the
  // read still succeeds.
  EXPECT_EQ((*g.Composites)[0].Stack, std::optional<std::uint64_t>(1));
  // The last plain datapoint or cluster line decides the style: the cluster's "yes" fills.
  EXPECT_EQ(g.Style, std::optional<std::string>("area"));
  EXPECT_EQ(g.LineStyle, std::optional<std::string>("stepped"));
  // One lookup is recorded for the whole document, so the all-zero id of the search was not sent
  // to the check service.
  EXPECT_EQ(checks_.byUUID, std::vector<std::string>{std::string(kCheckUUID)});

  // The same "yes" that a cluster line may carry is an error on a plain datapoint.
  EXPECT_EQ(Failure(R"({"datapoints":[{"lines":{"fill":"yes"}}]})"), "invalid graph datapoint.lines.fill: yes");
  EXPECT_EQ(Failure(R"({"datapoints":[{"alpha":"much"}]})"), "invalid graph datapoint.alpha: much");
  EXPECT_EQ(Failure(R"({"datapoints":[{"alpha":[1]}]})"), "invalid graph datapoint alpha value");
  // With this switch the fake reports a database error for UUIDs it doesn't know. The document
  // uses another UUID than kCheckUUID because that one would still resolve to 7.
  checks_.failUUIDs = true;
  EXPECT_EQ(Failure(R"({"datapoints":[{"id":"22222222-2222-4333-8444-555555555555"}]})"),
            "unable to get check id from uuid");
}

TEST_F(DocumentTest, AccessKeys) {
  Graph g = MustRead(
      R"({"access_keys":{"k1":{"key":"ignored","active":true,"height":200,"width":"400","lock_range_start":2500,)"
      R"("lock_range_end":"Tue, 14 Nov 2023 22:13:20 GMT","date_type":"lock","description":"d"},)"
      R"("k2":{"lock_range_start":"2500","lock_zoom_tag":"1d","date_type":"lock","lock_mode":"zoom"}}})");
  ASSERT_EQ(g.AccessKeys->size(), 2u);
  const auto& k1 = (*g.AccessKeys)[0];
  // The map key names the access key; the "key" member inside the object is ignored.
  EXPECT_EQ(k1.Key, "k1");
  EXPECT_EQ(k1.Nickname, "d");
  // Lock times are stored in milliseconds and read as whole seconds, 2500 becoming 2. The end is
  // given as an RFC 1123 date and gives 1700000000.
  EXPECT_EQ(k1.LockRangeStart, json::Value(std::int64_t{2}));
  EXPECT_EQ(k1.LockRangeEnd, json::Value(std::int64_t{1700000000}));
  // No lock_mode is given for this key, so date_type "lock" is read as "range". The second key
  // names "zoom" itself and keeps it.
  EXPECT_EQ(k1.LockMode, "range");
  // The link is built from the configured web domain, the graph id and the key. It exists only
  // because the key is active: k2 does not set "active" and has an empty link.
  EXPECT_EQ(k1.GraphLink, "https://app.example.net/shared/graphs/9b3c1b9e-0c4e-4c8f-9d55-0a1b2c3d4e5f/k1");
  EXPECT_EQ(k1.GraphEmbed,
            "<iframe height=\"200\" width=\"400\" src=\"https://app.example.net/shared/graphs/"
            "9b3c1b9e-0c4e-4c8f-9d55-0a1b2c3d4e5f/k1\"></iframe>");
  const auto& k2 = (*g.AccessKeys)[1];
  EXPECT_EQ(k2.LockRangeStart, json::Value(std::int64_t{2}));
  // The legacy tag moves into LockZoom and LockZoomTag is emptied.
  EXPECT_EQ(k2.LockZoom, "1d");
  EXPECT_EQ(k2.LockZoomTag, "");
  EXPECT_EQ(k2.LockMode, "zoom");
  EXPECT_EQ(k2.GraphLink, "");

  // The domain must be set before the read, because the links are built during it. A host under
  // the development domain gets http instead of https.
  config::Set(config::keys::WebDomain, std::string("api.") + std::string(config::kDefaultAccountDevWebDomain));
  Graph dev = MustRead(R"({"access_keys":{"k":{"active":true}}})");
  // The compared 43 characters end right after "api.", so the check covers the scheme and the
  // empty height and width without spelling out the domain.
  EXPECT_EQ((*dev.AccessKeys)[0].GraphEmbed.substr(0, 43), "<iframe height=\"\" width=\"\" src=\"http://api.");
  EXPECT_EQ(Failure(R"({"access_keys":{"k":{"lock_range_start":"soon"}}})"),
            "invalid access_key lock_range_start: parsing time \"soon\": not an RFC 1123 time");
}

// Blanks the random ids so a document compares byte for byte.
std::string blankIDs(std::string text) {
  // The last prefix matches the first entry of the access_keys object only, so a document with
  // several access keys would keep random map keys after the first. The golden document has one.
  for (const std::string member : {"\"dp_id\":\"", "\"key\":\"", "\"access_keys\":{\""}) {
    for (auto at = text.find(member); at != std::string::npos; at = text.find(member, at + 1)) {
      // Blanks a value only if it is exactly six characters long, with its closing quote at offset
      // 6. The empty key of "editing_key" is therefore left alone. The size test comes first so
      // the index stays inside the text, and six dots replace six characters so later positions do
      // not move.
      if (text.size() > at + member.size() + 6 && text[at + member.size() + 6] == '"') {
        text.replace(at + member.size(), 6, "......");
      }
    }
  }
  return text;
}

TEST_F(DocumentTest, WriterGolden) {
  Graph g = Body(
      R"({"_cid":"/graph/9b3c1b9e-0c4e-4c8f-9d55-0a1b2c3d4e5f","title":"T <&>","description":"d","max_left_y":"10",)"
      R"("datapoints":[{"check_id":7,"metric_name":"duration","alpha":0.5,"stack":1,"derive":"gauge"},)"
      R"({"search":"tag:x","color":"#abcdef","derive":"counter"}],)"
      R"("composites":[{"data_formula":"=A","stack":1}],"guides":[{"name":""}],)"
      R"("metric_clusters":[{"metric_cluster":"42","aggregate_function":"none"}],)"
      R"("access_keys":[{"lock_mode":"range","lock_range_start":2,"lock_range_end":3.9,"key":"mine"}],)"
      R"("overlay_sets":{"a":{"overlays":{},"title":"t"}}})");
  // 31536000 seconds is one year of 365 days after the epoch, which the document shows as the date
  // 1971/01/01 and as a string in last_update_epoch.
  g.LastUpdate = 86400 * 365;
  auto row = graphToDB(Caller(1), g, &checks_, &clusters_);
  ASSERT_TRUE(row.has_value()) << row.error().Text();
  EXPECT_EQ(row->GraphID, std::string(kGraphID));
  // The body has no tags, and the row still gets an empty list rather than no value.
  EXPECT_EQ(row->Tags, std::optional<std::vector<std::string>>(std::vector<std::string>{}));
  // The lists are joined as datapoints, composites, guides, clusters, so the composite follows two
  // datapoints at position 2, and stack 1 becomes the group [0,2]. Lock times go from seconds to
  // milliseconds with the fraction cut first: 3.9 becomes 3, then 3000. The key "mine" is replaced
  // by a drawn one. Target, module, agent and display name come from check 7. The comparison is on
  // text, so the order of members and the escapes for <, & and > count too.
  EXPECT_EQ(
      blankIDs(*row->JSON),
      R"({"lines":{"fill":"0.3","radius":1,"LineWidth":1,"steps":true,"show":true},"yaxis":{"min":null,"max":"10"},)"
      R"("y2axis":{"min":null,"max":null},"overlays":null,"access_keys":{"......":{"height":300,"lock_range_end":3000,)"
      R"("lock_range_start":2000,"width":915,"key":"......","description":"sharing key","date_type":"range",)"
      R"("lock_mode":"range","nickname":"","overlays":[],"custom_zoom_levels":[],"active":false,"lock_show_times":false,)"
      R"("lock_date":false,"title":false,"legend":false,"x_labels":false,"y_labels":false}},)"
      R"("editing_key":{"user":"","key":""},"graphid":"9b3c1b9e-0c4e-4c8f-9d55-0a1b2c3d4e5f","last_update":"1971/01/01",)"
      R"("description":"d","title":"T \u003c\u0026\u003e","stacks":[[0,2]],"datapoints":[)"
      R"({"check_id":7,"alpha":"0.5","derive":"gauge","search":null,"metric_name":"duration","zelk":null,)"
      R"("legend_formula":null,"color":"#33aa33","data_formula":null,"lines":{"fill":"0.5","radius":1,"LineWidth":1,)"
      R"("steps":true,"show":true},"stack":1,"target":"example.org","id":"11111111-2222-4333-8444-555555555555",)"
      R"("dp_id":"......","axis":"l","metric_display_name":"duration","metric_type":"","module":"http",)"
      R"("mouse_title":"web`example.org`http`agent1`duration","name":"web`example.org`http`agent1`duration",)"
      R"("numeric_type":"average","agent":"agent1","hidden":false,"active":true},)"
      R"({"check_id":0,"alpha":null,"derive":"counter","search":"tag:x","metric_name":"tag:x","zelk":null,)"
      R"("legend_formula":null,"color":"#abcdef","data_formula":null,"lines":{"fill":"0.3","radius":1,"LineWidth":1,)"
      R"("steps":true,"show":true},"stack":null,"id":"00000000-0000-0000-0000-000000000000","dp_id":"......",)"
      R"("axis":"l","metric_display_name":"tag:x","metric_type":"","mouse_title":"Search: tag:x","name":"Search: tag:x",)"
      R"("numeric_type":"counter","hidden":false,"active":true},)"
      R"({"check_id":null,"alpha":null,"derive":null,"search":null,"metric_name":null,"zelk":null,"legend_formula":null,)"
      R"("color":"#33aa33","data_formula":null,"lines":{"fill":"0.3","radius":1,"LineWidth":1,"show":true},"stack":null,)"
      R"("math2":"=A","axis":"l","metric_type":"composite","mouse_title":"Composite 0","name":"Composite 0","hidden":false},)"
      R"({"check_id":null,"alpha":null,"derive":null,"search":null,"metric_name":null,"zelk":null,"legend_formula":null,)"
      R"("color":"#33aa33","data_formula":null,"lines":{"fill":"0.3","radius":1,"LineWidth":1,"show":true},"stack":null,)"
      R"("axis":"l","metric_type":"guide","name":"Guide 0","hidden":false},)"
      R"({"check_id":null,"alpha":null,"metric_cluster_id":42,"derive":null,"search":null,"metric_name":null,"zelk":null,)"
      R"("legend_formula":null,"color":"#33aa33","data_formula":null,"lines":{"fill":"0.3","radius":1,"LineWidth":1,)"
      R"("show":true},"stack":null,"axis":"l","metric_type":"cluster","mouse_title":"Metric Cluster 0",)"
      R"("name":"Metric Cluster 0","hidden":false}],"last_update_epoch":"31536000"})");
  // The cluster was looked up once, with an empty extra argument.
  EXPECT_EQ(clusters_.extras, std::vector<std::string>{""});

  // Read back: the stack set holds the datapoint and the composite; overlay sets were not stored.
  db::Graph stored = *row;
  auto back = graphFromDB(Caller(1), stored, &checks_);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  // The stack was 1 in the body and is 0 now: the document stores groups without their numbers,
  // and reading numbers them by position.
  EXPECT_EQ((*back->Datapoints)[0].Stack, std::optional<std::uint64_t>(0));
  EXPECT_EQ((*back->Datapoints)[0].CheckID, json::Value(std::int32_t{7}));
  EXPECT_EQ((*back->Datapoints)[0].Derive, json::Value("gauge"));
  EXPECT_EQ((*back->Datapoints)[1].Search, std::optional<std::string>("tag:x"));
  EXPECT_EQ((*back->Composites)[0].Stack, std::optional<std::uint64_t>(0));
  EXPECT_EQ((*back->AccessKeys)[0].LockRangeEnd, json::Value(std::int64_t{3}));
  EXPECT_FALSE(back->OverlaySets.has_value());
  EXPECT_EQ(back->Title, std::optional<std::string>("T <&>"));
}

TEST_F(DocumentTest, WriterRules) {
  // De-duplication by printed value, palette cursors per list, line style fills.
  Graph g = Body(
      R"({"title":"t","style":"line","datapoints":[{"check_id":7,"metric_name":"m"},{"check_id":"7","metric_name":"m","derive":""},)"
      R"({"search":"s"},{"search":"s","color":"#010203"},{"search":"s","data_formula":"x"},{"search":"u"}],)"
      R"("composites":[{"hidden":true},{}],"guides":[{}],)"
      R"("access_keys":[{"lock_mode":"zoom"},{"lock_mode":"zoom","custom_zoom_levels":["1d"],"lock_zoom":"4h"}]})");
  auto doc = Write(g);
  ASSERT_TRUE(doc.has_value()) << doc.error().Text();
  const auto& lines = (*doc)["datapoints"];
  // Seven lines are four datapoints, two composites and a guide. The second datapoint goes because
  // the number 7 and the string "7" print alike, and the fourth because a different color does not
  // make a search distinct. The data_formula "x" does, so that line stays.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0]["color"], "#33aa33");
  EXPECT_EQ(lines[0]["lines"]["fill"], false);
  // The second palette color, although a duplicate stood in between: a dropped datapoint does not
  // use up a color. Composites and guides each start again at #33aa33.
  EXPECT_EQ(lines[1]["color"], "#4a00dc");
  EXPECT_EQ(lines[2]["data_formula"], "x");
  EXPECT_EQ(lines[3]["color"], "#3377cc");
  EXPECT_EQ(lines[4]["color"], "#33aa33");
  EXPECT_EQ(lines[4]["lines"]["fill"], false);
  EXPECT_EQ(lines[4]["hidden"], true);
  EXPECT_EQ(lines[4]["lines"]["show"], false);
  EXPECT_EQ(lines[5]["color"], "#4a00dc");
  EXPECT_EQ(lines[6]["color"], "#33aa33");
  // The style "line" turns off the fill of datapoints and composites, but a guide keeps "0.3".
  EXPECT_EQ(lines[6]["lines"]["fill"], "0.3");
  std::set<std::string> dateTypes, tags;
  // The map keys are random, so the order of the two entries is not known and their values are
  // gathered in sets. "4h" comes from the second key's lock_zoom, which leaves "2w" as the value
  // for a key that names none.
  for (const auto& [key, k] : (*doc)["access_keys"].items()) {
    EXPECT_EQ(key.size(), 6u);
    dateTypes.insert(k["date_type"].get<std::string>());
    tags.insert(k["lock_zoom_tag"].get<std::string>());
  }
  EXPECT_EQ(dateTypes, (std::set<std::string>{"custom", "lock"}));
  EXPECT_EQ(tags, (std::set<std::string>{"2w", "4h"}));

  // Every save draws new datapoint ids and keys.
  Graph again = Body(R"({"title":"t","datapoints":[{"search":"s"}],"access_keys":[{}]})");
  // Copied before the first write, since Write takes the record by reference and both writes must
  // start from the same state.
  Graph copy = again;
  auto first = Write(again), second = Write(copy);
  ASSERT_TRUE(first && second);
  EXPECT_NE((*first)["datapoints"][0]["dp_id"], (*second)["datapoints"][0]["dp_id"]);
  EXPECT_NE((*first)["access_keys"].begin().key(), (*second)["access_keys"].begin().key());

  struct Case {
    std::string body;
    std::string failure;
  };
  // Check 8 exists but belongs to account 2, and check 9 is unknown to the fake; both give the
  // same message. The start 1e17 is a valid number of seconds, but times 1000 it is 1e20, beyond
  // the 64-bit limit of about 9.2e18.
  for (const auto& c : std::vector<Case>{
           {R"({"title":"t","datapoints":[{"check_id":8,"metric_name":"m"}]})", "not authorized for check: 8"},
           {R"({"title":"t","datapoints":[{"check_id":9,"metric_name":"m"}]})", "not authorized for check: 9"},
           {R"({"title":"t","datapoints":[{"search":"s"}],"metric_clusters":[{"metric_cluster":5}]})",
            "invalid metric_cluster metric_cluster: does not exist 5"},
           {R"({"title":"t","datapoints":[{"search":"s"}],"access_keys":[{"lock_mode":"range","lock_range_end":3}]})",
            "invalid access_key lock_range_start: <nil> is an invalid epoch time: <nil> cannot be converted to int64"},
           {R"({"title":"t","datapoints":[{"search":"s"}],"access_keys":[{"lock_mode":"range","lock_range_start":1e17,"lock_range_end":3}]})",
            "invalid access_key lock_range_start: 1e+17 is an invalid epoch time: 1e+17 is out of range in milliseconds"},
           {R"({"title":"t","datapoints":[]})", "invalid graph datapoints: graph datapoints not specified"},
       }) {
    Graph bad = Body(c.body);
    // A failed write must leave the JSON held by the record as it was.
    auto before = bad.JSON;
    auto out = Write(bad);
    ASSERT_FALSE(out.has_value()) << c.body;
    EXPECT_EQ(out.error().Msg, c.failure) << c.body;
    EXPECT_EQ(bad.JSON, before);
  }
  Graph other = Body(R"({"title":"t","datapoints":[{"check_id":8,"metric_name":"m"}]})");
  auto forbidden = Write(other);
  ASSERT_FALSE(forbidden.has_value());
  // Repeats the foreign check to pin the error code, which the cases above do not look at.
  EXPECT_EQ(forbidden.error().CodeName, "Forbidden");
}

TEST_F(DocumentTest, NoShortIDStoresNothing) {
  int calls = 0;
  // The first draw gives a real id and the second an empty one, which stands for a failed draw.
  // Each body needs two ids: two datapoints, or a datapoint and an access key.
  const ShortIDSource failsSecond = [&calls](int n) { return ++calls == 2 ? std::string() : GetShortID(n); };
  for (const auto* body : {R"({"title":"t","datapoints":[{"search":"a"},{"search":"b"}]})",
                           R"({"title":"t","datapoints":[{"search":"a"}],"access_keys":[{}]})"}) {
    // The lambda holds the counter by reference. Without the reset the second body would start
    // past 2 and no draw would fail.
    calls = 0;
    Graph g = Body(body);
    auto st = SaveDefinition(Caller(1), g, &checks_, &clusters_, failsSecond);
    ASSERT_FALSE(st.has_value()) << body;
    EXPECT_EQ(st.error().CodeName, "Server");
    EXPECT_EQ(st.error().Msg, "unable to generate short id");
    // One id had already been drawn when the failure came, yet the record must not show a
    // half-made document.
    EXPECT_FALSE(g.JSON.has_value());
  }
}

TEST(ShortIDTest, AlphabetAndLength) {
  EXPECT_EQ(GetShortID(0), "");
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz1234567890";
  const auto id = GetShortID(6);
  ASSERT_EQ(id.size(), 6u);
  for (char c : id) EXPECT_NE(alphabet.find(c), std::string::npos);
}

TEST(Int64InterfaceTest, Conversions) {
  // None of the expected values is 0, so the fallback of value_or makes a failed conversion show
  // up as a mismatch.
  EXPECT_EQ(getInt64Interface(json::Value("-12")).value_or(0), -12);
  EXPECT_EQ(getInt64Interface(json::Value(12.9)).value_or(0), 12);
  EXPECT_EQ(getInt64Interface(json::Value(std::int64_t{1} << 40)).value_or(0), std::int64_t{1} << 40);
  // A number with a fraction is truncated, 12.9 to 12, but a string with one is refused. 1e19
  // exceeds the 64-bit maximum of about 9.22e18, and null is printed as <nil>.
  for (const auto& [value, message] : std::vector<std::pair<json::Value, std::string>>{
           {json::Value("1.5"), "1.5 cannot be converted to int64"},
           {json::Value(), "<nil> cannot be converted to int64"},
           {json::Value(1e19), "1e+19 cannot be converted to int64"},
           {json::Value(true), "true cannot be converted to int64"}}) {
    auto n = getInt64Interface(value);
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error().Msg, message);
  }
}

}  // namespace
}  // namespace dravik::graph
