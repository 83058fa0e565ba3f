// The graph routes: the dispatch table, ids, bodies and answers with a recording service in the
// factory's place, then one round over the real service.
#include <gtest/gtest.h>

#include "alert/routes/alerting_routes_fixture.h"
#include "server/routes/graph.h"
#include "worksheet/routes/call_recorder.h"

namespace dravik::server {
namespace {

// Notes each call as one line of method name and arguments and returns a fixed answer, so a test
// sees which route ran and what it decoded from the request.
class RecordingGraphs final : public GraphService, public testing_routes::CallRecorder {
 public:
  errors::Result<std::int64_t> DeleteGraph(const request::Context&, std::string_view id) override {
    record("DeleteGraph " + std::string(id));
    // A count that deleting one graph would not give, so finding 3 in the answer proves that the
    // handler passes on the service's number.
    return 3;
  }
  errors::Result<graph::Graph> GetGraphByID(const request::Context&, std::string_view id) override {
    record("GetGraphByID " + std::string(id));
    return graph::Graph{.CID = "/graph/" + std::string(id)};
  }
  errors::Result<graph::Graphs> GetGraphs(const request::Context&, std::string_view q) override {
    record("GetGraphs " + std::string(q));
    // More is set for the query "more" alone, which lets a test switch the header on from the URL.
    return graph::Graphs{.More = q == "more"};
  }
  errors::Result<graph::Graph> SaveGraph(const request::Context&, const graph::Graph& g) override {
    // An empty CID leaves two blanks in a row, as in "SaveGraph  t", and a missing title is
    // written as a dash.
    record("SaveGraph " + g.CID + " " + g.Title.value_or("-"));
    return g;
  }
};

class GraphRoutesTest : public testing_alerting_routes::AlertingRoutesTest {};

TEST_F(GraphRoutesTest, DispatchIdsAndBodies) {
  auto recorder = std::make_shared<RecordingGraphs>();
  // The factory is shared by the whole test program, so the real one is kept here and put back at
  // the end; later tests would otherwise run against the recorder.
  const auto real = getGraphService;
  // The lambda holds its own shared pointer, so the server and the test work on the same recorder.
  getGraphService = [recorder](Server&) { return recorder; };
  Start();
  // The _cid names a different graph on purpose: PUT must replace it with the id from the path,
  // and POST must drop it.
  const std::string body = R"({"title":"t","_cid":"/graph/other"})";
  // An empty call means that the service must not be reached, and an empty message means that the
  // message is not compared.
  struct Case {
    std::string method, path, body;
    long status;
    // Ids are decoded twice: %2541 arrives as %41 and then becomes A, while %25zz arrives as %zz,
    // which the second step refuses. Queries reach the service undecoded. A body of null is
    // refused before the service is called. PUT and DELETE without an id, and POST with one, match
    // no route and give 404.
    std::string call, message;
  } cases[] = {
      {"GET", "/graph/", "", 200, "GetGraphs ", ""},
      {"GET", "/graph?size=3&search=a%20b", "", 200, "GetGraphs size=3&search=a%20b", ""},
      {"GET", "/graph/abc", "", 200, "GetGraphByID abc", ""},
      {"GET", "/graph/%2541", "", 200, "GetGraphByID A", ""},
      {"GET", "/graph/%25zz", "", 400, "", "invalid path /graph/%zz"},
      {"PUT", "/graph/xyz", body, 200, "SaveGraph /graph/xyz t", ""},
      {"PUT", "/graph/xyz", "null", 400, "", "unable to decode request JSON: null"},
      {"POST", "/graph", body, 200, "SaveGraph  t", ""},
      {"POST", "/graph/", body, 200, "SaveGraph  t", ""},
      {"POST", "/graph", "null", 400, "", "unable to decode request JSON: null"},
      {"POST", "/graph", R"({"title":5})", 400, "",
       "unable to decode request JSON: cannot read number into graph.title of type string"},
      {"DELETE", "/graph/abc", "", 200, "DeleteGraph abc", ""},
      {"PUT", "/graph", body, 404, "", ""},
      {"DELETE", "/graph/", "", 404, "", ""},
      {"POST", "/graph/abc", body, 404, "", ""},
      {"GET", "/graphs", "", 404, "", ""},
      {"PATCH", "/graph/abc", body, 404, "", ""},
  };
  for (const auto& c : cases) {
    auto a = Call(c.method, c.path, writerToken_, c.body);
    // Failures here do not end the test, so the remaining rows still run and the factory is
    // restored in any case.
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << ": " << a.body;
    EXPECT_EQ(recorder->Take(), c.call) << c.method << " " << c.path;
    if (!c.message.empty()) {
      EXPECT_EQ(Message(a), c.message) << c.method << " " << c.path;
    }
  }
  auto more = Call("GET", "/graph?more", readerToken_);
  // An empty list is written as [] and not as null; whether more graphs follow is told in a header
  // and not in the body.
  EXPECT_EQ(more.body, "[]\n");
  EXPECT_EQ(more.Header("x-qorvanta-more-items"), "true");
  EXPECT_EQ(Call("DELETE", "/graph/abc", writerToken_).body,
            R"({"id":"abc","message":"graph deleted","number":3,"type":"delete"})" "\n");
  (void)recorder->Take();
  getGraphService = real;
}

// The factory is left alone here, so requests run through the real service and its database. The
// steps build on one another: create, read, merge, delete.
TEST_F(GraphRoutesTest, AGraphOverTheRealService) {
  Start();
  auto created = Call("POST", "/graph", writerToken_,
                      R"({"title":"load","_cid":"/graph/00000000-0000-4000-8000-000000000001",)"
                      R"("datapoints":[{"search":"service:web"}],"access_keys":[{"active":true}]})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string cid = Body(created)["_cid"];
  // A create ignores the id in its body and gives the graph a new one.
  EXPECT_NE(cid, "/graph/00000000-0000-4000-8000-000000000001");
  EXPECT_EQ(Body(Call("GET", cid, readerToken_))["title"], "load");
  // To another account the graph does not exist, hence 404 and not 403. The id "abc" on the next
  // line is malformed, so it gets 400 instead.
  EXPECT_EQ(Call("GET", cid, strangerToken_).status, 404);
  EXPECT_EQ(Call("GET", "/graph/abc", readerToken_).status, 400);

  auto other = Call("POST", "/graph", writerToken_, R"({"title":"other","datapoints":[{"search":"x"}]})");
  ASSERT_EQ(other.status, 200) << other.body;
  const std::string otherCID = Body(other)["_cid"];
  // The body names the other graph and leaves out title and datapoints. The path decides which
  // graph is changed, and the missing fields come from the stored one.
  auto put = Call("PUT", cid, writerToken_, R"({"_cid":")" + otherCID + R"(","notes":"kept"})");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(Body(put)["_cid"], cid);
  EXPECT_EQ(Body(put)["title"], "load");
  EXPECT_EQ(Body(put)["notes"], "kept");
  // The other graph still has no notes, so the id in the body had no effect.
  EXPECT_EQ(Body(Call("GET", otherCID, readerToken_))["notes"], nullptr);

  // Reading rights are not enough to delete. The graph must survive this call, or the delete after
  // it would find nothing.
  EXPECT_EQ(Call("DELETE", cid, readerToken_).status, 403);
  auto removed = Call("DELETE", cid, writerToken_);
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(Body(removed)["number"], 1);
  // Drops the seven characters of "/graph/", since the answer gives the bare id.
  EXPECT_EQ(Body(removed)["id"], cid.substr(7));
  EXPECT_EQ(Call("DELETE", cid, writerToken_).status, 404);
}

TEST_F(GraphRoutesTest, ClashesWithStoredValuesAreTheCallersToMend) {
  Start();
  auto mine = Call("POST", "/graph", writerToken_, R"({"title":"mine","datapoints":[{"search":"a"}]})");
  auto second = Call("POST", "/graph", writerToken_, R"({"title":"second","datapoints":[{"search":"b"}]})");
  auto theirs = Call("POST", "/graph", strangerToken_, R"({"title":"theirs","datapoints":[{"search":"c"}]})");
  for (const auto* a : {&mine, &second, &theirs}) ASSERT_EQ(a->status, 200) << a->body;
  const std::string secondCID = Body(second)["_cid"];
  const std::string theirCID = Body(theirs)["_cid"];
  // Reads the table directly, other accounts' rows included, in a fixed order, so two calls give
  // equal text exactly when the selected columns did not change.
  const auto stored = [this] { return Side("SELECT graphid, title, notes, json FROM saved_graphs ORDER BY graphid"); };
  const std::string before = stored();

  // Another graph's title of the same account: refused, both graphs as they were.
  auto clash = Call("PUT", secondCID, writerToken_, R"({"title":"mine","notes":"n"})");
  EXPECT_EQ(clash.status, 400) << clash.body;
  EXPECT_EQ(Body(clash)["code"], "InvalidValue");
  EXPECT_EQ(Message(clash), "duplicate graph value already exists");
  // The refused request also carried notes, which would show here if part of it had been stored.
  EXPECT_EQ(stored(), before);

  // Another account's graph id: a graph of the caller's own under a new id; theirs unchanged.
  auto foreign = Call("PUT", theirCID, writerToken_, R"({"title":"taken","datapoints":[{"search":"d"}]})");
  // Nothing is merged from the other account's graph, so this body has to bring a title and
  // datapoints of its own to be accepted.
  ASSERT_EQ(foreign.status, 200) << foreign.body;
  EXPECT_NE(Body(foreign)["_cid"], theirCID);
  EXPECT_EQ(Body(Call("GET", theirCID, strangerToken_))["title"], "theirs");
  // The owner of the requested id cannot read the new graph, which shows that it was stored for
  // the caller.
  EXPECT_EQ(Call("GET", Body(foreign)["_cid"].get<std::string>(), strangerToken_).status, 404);
}

}  // namespace
}  // namespace dravik::server
