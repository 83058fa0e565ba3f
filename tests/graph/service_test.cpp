// The graph service over real PostgreSQL, the real document reader and writer, and recording
// stand-ins of the check and metric-cluster services: the merge of a save, title clashes,
// deletes, permissions and what the log lines show.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/keys_auth.h"
#include "config/store.h"
#include "fake_views.h"
#include "graph/service.h"
#include "request/context_keys.h"
#include "request/jwt.h"
#include "support/recording_log.h"
#include "support/store_fixture.h"
#include "support/token_caller.h"

namespace dravik::graph {
namespace {

using testing::FakeChecks;
using testing::FakeClusters;

class GraphServiceTest : public testsupport::DatabaseTest {
 protected:
  void SetUp() override {
    // A fatal failure inside a helper ends only that helper. Without this wrapper SetUp would go
    // on to build the service with no database opened.
    ASSERT_NO_FATAL_FAILURE(OpenDatabase());
    config::Set(config::keys::TokenSigningMethod, "HS512");
    config::Set(config::keys::TokenHMACKey, "graph-service-test-key");
    // Becomes the host of the share links, which the first test compares in full.
    config::Set(config::keys::WebDomain, "app.example.net");
    service_ = NewService(log_, conn_, checks_, clusters_);
    ASSERT_NE(service_, nullptr);
  }
  // The user is the same for all callers; tests vary the account and the permission.
  static request::Context Caller(std::int32_t account, request::Permissions perm = request::PermSuper) {
    return testsupport::TokenCaller({.AccountID = account, .UserID = 3, .Perm = perm});
  }
  static Graph Body(const std::string& text) {
    auto g = Graph::FromJSON(*json::Read(text));
    EXPECT_TRUE(g.has_value()) << text;
    return g.value_or(Graph{});
  }
  // A refused save marks the test as failed but returns an empty graph, in which the optional
  // lists are unset. Tests therefore assert on the result before they dereference such a list.
  Graph Save(const std::string& text, std::int32_t account = 1) {
    auto g = service_->SaveGraph(Caller(account), Body(text));
    EXPECT_TRUE(g.has_value()) << text << " " << (g ? "" : g.error().Text());
    return g.value_or(Graph{});
  }
  // An empty result means that the save succeeded, in which case the graph has been stored.
  std::string Failure(const std::string& text, std::int32_t account = 1) {
    auto g = service_->SaveGraph(Caller(account), Body(text));
    return g ? "" : g.error().Msg;
  }

  // These members exist before SetUp runs, which passes them to the service.
  std::shared_ptr<testsupport::RecordingLog> log_ = std::make_shared<testsupport::RecordingLog>();
  std::shared_ptr<FakeChecks> checks_ = std::make_shared<FakeChecks>();
  std::shared_ptr<FakeClusters> clusters_ = std::make_shared<FakeClusters>();
  std::shared_ptr<Service> service_;
};

constexpr std::string_view kFull =
    R"({"title":"cpu","notes":"n","tags":["a:b"],"style":"line","max_left_y":"10","description":"d",)"
    R"("datapoints":[{"check_id":7,"metric_name":"duration","stack":0}],"composites":[{"data_formula":"=A"}],)"
    R"("guides":[{"name":"g"}],"metric_clusters":[{"metric_cluster":42}],)"
    R"("access_keys":[{"nickname":"wall","active":true,"lock_mode":"zoom","lock_zoom":"1d"}]})";

TEST_F(GraphServiceTest, SaveMergesTheStoredGraph) {
  Graph created = Save(std::string(kFull));
  // Stops here if the save was refused, because the next line dereferences the access keys.
  ASSERT_FALSE(created.CID.empty());
  ASSERT_EQ(created.AccessKeys->size(), 1u);
  // The request carried no key; the save made one, and the link below must end in it.
  const std::string firstKey = (*created.AccessKeys)[0].Key;
  EXPECT_EQ((*created.AccessKeys)[0].GraphLink,
            "https://app.example.net/shared/graphs/" + graphIDOf(created.CID) + "/" + firstKey);

  // Only the id and a new title are sent, so everything else compared below has to come from the
  // stored graph.
  Graph renamed = Save(R"({"_cid":")" + created.CID + R"(","title":"cpu2"})");
  EXPECT_EQ(renamed.CID, created.CID);
  EXPECT_EQ(renamed.Title, std::optional<std::string>("cpu2"));
  EXPECT_EQ(renamed.Notes, std::optional<std::string>("n"));
  EXPECT_EQ(renamed.Tags, created.Tags);
  EXPECT_EQ(renamed.Style, std::optional<std::string>("line"));
  EXPECT_EQ(renamed.MaxLeftY, std::optional<std::string>("10"));
  ASSERT_EQ(renamed.Datapoints->size(), 1u);
  EXPECT_EQ((*renamed.Datapoints)[0].CheckID, json::Value(std::int32_t{7}));
  // A stored 0 must come back as 0 and not as an absent value.
  EXPECT_EQ((*renamed.Datapoints)[0].Stack, std::optional<std::uint64_t>(0));
  EXPECT_EQ(renamed.Composites->size(), 1u);
  EXPECT_EQ(renamed.Guides->size(), 1u);
  EXPECT_EQ(renamed.MetricClusters->size(), 1u);
  ASSERT_EQ(renamed.AccessKeys->size(), 1u);
  EXPECT_EQ((*renamed.AccessKeys)[0].Nickname, "wall");
  EXPECT_EQ((*renamed.AccessKeys)[0].LockZoom, "1d");
  // The merged access key keeps its nickname and lock but gets a new key, so a share link from
  // before the update holds a key that the returned graph no longer has.
  EXPECT_NE((*renamed.AccessKeys)[0].Key, firstKey);

  // An empty list counts as given: it replaces the stored datapoints and then fails the rule that
  // a graph needs some.
  EXPECT_EQ(Failure(R"({"_cid":")" + created.CID + R"(","datapoints":[]})"),
            "invalid graph datapoints: graph datapoints not specified");
  // The two ways of sending nothing differ: [] clears the tags, while null reads as absent and
  // keeps the notes "n". An empty string, sent next, does replace them.
  Graph cleared = Save(R"({"_cid":")" + created.CID + R"(","tags":[],"notes":null})");
  EXPECT_EQ(cleared.Tags, std::optional<std::vector<std::string>>(std::vector<std::string>{}));
  EXPECT_EQ(cleared.Notes, std::optional<std::string>("n"));
  Graph emptied = Save(R"({"_cid":")" + created.CID + R"(","notes":""})");
  EXPECT_EQ(emptied.Notes, std::optional<std::string>(""));

  // An id that no graph of the account has merges nothing.
  const std::string unknown = "/graph/00000000-0000-4000-8000-00000000abcd";
  // With nothing to merge, the missing title is not filled in, and the graph fails as an
  // incomplete new one would.
  EXPECT_EQ(Failure(R"({"_cid":")" + unknown + R"(","notes":"x"})"), "invalid graph title: graph must contain a title");
  Graph fresh = Save(R"({"_cid":")" + unknown + R"(","title":"new","datapoints":[{"search":"s"}]})");
  EXPECT_NE(fresh.CID, unknown);
  // Absent notes confirm that neither a stored graph nor the refused request before it left
  // anything behind.
  EXPECT_EQ(fresh.Notes, std::nullopt);
  EXPECT_TRUE(service_->GetGraphByID(Caller(1), graphIDOf(fresh.CID)).has_value());
  // Another account's graph is unknown to this one.
  EXPECT_EQ(Failure(R"({"_cid":")" + created.CID + R"(","notes":"x"})", 2),
            "invalid graph title: graph must contain a title");
}

TEST_F(GraphServiceTest, TitlesListsAndDeletes) {
  Graph a = Save(R"({"title":"a","datapoints":[{"search":"s"}],"notes":"first"})");
  Graph b = Save(R"({"title":"b","datapoints":[{"search":"s"}]})");
  // Without an id, a title that the account already uses selects that graph for updating instead
  // of causing an error.
  Graph again = Save(R"({"title":"a","datapoints":[{"search":"t"}]})");
  EXPECT_EQ(again.CID, a.CID);
  EXPECT_EQ((*again.Datapoints)[0].Search, std::optional<std::string>("t"));

  // With the id of b given, the same title is a clash and is refused: the fallback by title
  // applies to creates only.
  auto clash = service_->SaveGraph(Caller(1), Body(R"({"_cid":")" + b.CID + R"(","title":"a"})"));
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(clash.error().Msg, "duplicate graph value already exists");
  EXPECT_EQ(service_->GetGraphByID(Caller(1), graphIDOf(b.CID))->Title, std::optional<std::string>("b"));
  ASSERT_TRUE(log_->Find("unable to save graph"));

  // The account now has three graphs, a, b and c, because the second save of "a" made no new one.
  // A page of two therefore leaves one over.
  Save(R"({"title":"c","datapoints":[{"search":"s"}]})");
  auto list = service_->GetGraphs(Caller(1), "size=2");
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  EXPECT_EQ(list->List.size(), 2u);
  EXPECT_TRUE(list->More);
  // An account without graphs gets an empty list and no error.
  auto none = service_->GetGraphs(Caller(2), "");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->List.empty());

  // Deleting another account's graph reports it as not found, and the owner's delete just below
  // shows that it was still there.
  auto foreign = service_->DeleteGraph(Caller(2), graphIDOf(a.CID));
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().Msg, "graph not found");
  EXPECT_EQ(service_->DeleteGraph(Caller(1), graphIDOf(a.CID)).value_or(0), 1);
  auto gone = service_->GetGraphByID(Caller(1), graphIDOf(a.CID));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Msg, "graph not found");
}

TEST_F(GraphServiceTest, PermissionsChecksAndLogs) {
  const auto before = log_->Lines().size();
  // The id "x" is no valid graph id, yet the answer is Forbidden, so permission is checked before
  // the arguments are looked at.
  for (auto result : {service_->SaveGraph(Caller(1, request::PermRead), Body(std::string(kFull))).error(),
                      service_->DeleteGraph(Caller(1, request::PermRead), "x").error()}) {
    EXPECT_EQ(result.CodeName, "Forbidden");
  }
  // Calls refused for lack of permission write nothing to the log.
  EXPECT_EQ(log_->Lines().size(), before);

  // Both ids satisfy the record's own rules; it is the lookups in the check and cluster views that
  // refuse them while saving.
  EXPECT_EQ(Failure(R"({"title":"t","datapoints":[{"check_id":8,"metric_name":"m"}]})"), "not authorized for check: 8");
  EXPECT_EQ(Failure(R"({"title":"t","datapoints":[{"search":"s"}],"metric_clusters":[{"metric_cluster":"5"}]})"),
            "invalid metric_cluster metric_cluster: does not exist 5");

  Graph g = Save(std::string(kFull));
  const std::string key = (*g.AccessKeys)[0].Key;
  // This save has to read the stored graph, whose access key holds the first key, so the merge
  // path's log lines are searched as well.
  Save(R"({"_cid":")" + g.CID + R"(","title":"renamed"})");
  bool sawRequest = false;
  for (const auto& line : log_->Lines()) {
    for (const auto& [name, value] : line.data) {
      // Searches the whole written value, so the key is also found inside a link or a nested
      // object.
      EXPECT_EQ(json::Write(value).find(key), std::string::npos) << line.message;
      sawRequest = sawRequest || name == "req";
    }
  }
  // Guards against an empty success: without a logged request the search above would prove little.
  EXPECT_TRUE(sawRequest);

  // A service built without its check view fails only where a check must be read.
  auto bare = NewService(nullptr, conn_, nullptr, nullptr);
  // Datapoints that only search need no check view, so the save works although the log and both
  // views are null.
  auto searchOnly = bare->SaveGraph(Caller(1), Body(R"({"title":"s","datapoints":[{"search":"s"}]})"));
  EXPECT_TRUE(searchOnly.has_value());
  // Check 7 is accepted elsewhere in these tests, so the refusal comes from the absent view alone,
  // and as an error the caller can handle.
  auto needsCheck = bare->SaveGraph(Caller(1), Body(R"({"title":"c","datapoints":[{"check_id":7,"metric_name":"m"}]})"));
  ASSERT_FALSE(needsCheck.has_value());
  EXPECT_EQ(needsCheck.error().CodeName, "Unavailable");
}

}  // namespace
}  // namespace dravik::graph
