// Metric clusters over real PostgreSQL: the store's saves, reads, list pages and deletes, the part
// rules, the API record's conversions, and the matching metrics searched through a stand-in for
// the gateway's tag search.
#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "fixture.h"
#include "metric/db/metric_db.h"
#include "metric/service.h"
#include "support/recording_log.h"
#include "support/wait.h"
#include "tolvarkit/base64.h"

namespace dravik::metric::testing_metric {
namespace {

class ClusterTest : public MetricTest {
 protected:
  void SetUp() override {
    // A fatal failure in the base SetUp only returns from that function. This stops here as well,
    // so the store is not built on a connection that was never made ready.
    ASSERT_NO_FATAL_FAILURE(MetricTest::SetUp());
    store_ = db::NewMetricDB(conn_);
    service_ = std::make_shared<Service>(store_, lumbra_, log_);
  }

  // Reports a failed save without stopping the test and returns an empty cluster in its place. The
  // text after << is evaluated only on failure, so error() is not read from a good result.
  db::MetricCluster Saved(const request::Context& ctx, db::MetricCluster c, std::vector<db::MetricClusterPart> parts) {
    auto saved = store_->SaveMetricCluster(ctx, nullptr, c, parts);
    EXPECT_TRUE(saved.has_value()) << saved.error().Text();
    return saved.value_or(db::MetricCluster{});
  }
  // Lists the parts in id order as query/type/version, with - for a null, so that null and the
  // empty string can be told apart: mem//3 has an empty type, not a null one. A cluster without
  // parts reads as an empty string.
  std::string Parts(std::int32_t id) {
    return Side(fmt::format("SELECT string_agg(coalesce(query, '-') || '/' || coalesce(type, '-') || '/' || "
                            "coalesce(search_version::text, '-'), ',' ORDER BY metric_cluster_part_id) "
                            "FROM metric_cluster_parts WHERE metric_cluster_id = {}",
                            id));
  }
  static db::MetricClusterPart Part(std::string query, std::string type = "", std::optional<std::int32_t> ver = {}) {
    db::MetricClusterPart p;
    p.Query = std::move(query);
    // An empty type leaves PartType unset, which lets a test save a part without one.
    if (!type.empty()) p.PartType = std::move(type);
    p.SearchVersion = ver;
    return p;
  }

  std::shared_ptr<testsupport::RecordingLog> log_ = std::make_shared<testsupport::RecordingLog>();
  std::shared_ptr<db::MetricDB> store_;
  std::shared_ptr<FakeLumbra> lumbra_ = std::make_shared<FakeLumbra>();
  std::shared_ptr<Service> service_;
};

TEST_F(ClusterTest, SavesInsertAndReplace) {
  const auto ctx = Caller(1);
  auto first = Saved(ctx, db::MetricCluster{.Name = "web", .Description = "d", .Tags = {"a:b"}},
                     {Part("cpu", "average"), Part("mem", "", 3), db::MetricClusterPart{}});
  ASSERT_GT(first.MetricClusterID, 0);
  EXPECT_EQ(first.Name, std::optional<std::string>("web"));
  EXPECT_EQ(first.AccountID, std::optional<std::int32_t>(1));
  EXPECT_EQ(first.LastModifiedBy, std::optional<std::int32_t>(1));
  EXPECT_TRUE(first.LastModifiedOnEpoch.has_value());
  // Fields left unset are stored with defaults: an empty query, an empty type and search version
  // 2. The wholly empty part therefore reads //2.
  EXPECT_EQ(Parts(first.MetricClusterID), "cpu/average/2,mem//3,//2");

  // Absent name and description and empty tags keep the stored ones; the parts are replaced.
  for (int i = 0; i < 2; ++i) {
    // The second pass replaces parts the first one wrote. A save that added to them would leave
    // four parts instead of two.
    auto again = Saved(ctx, db::MetricCluster{.MetricClusterID = first.MetricClusterID},
                       {Part("disk", "count", 2), Part("net")});
    EXPECT_EQ(again.MetricClusterID, first.MetricClusterID);
    EXPECT_EQ(again.Name, std::optional<std::string>("web"));
    EXPECT_EQ(again.Description, std::optional<std::string>("d"));
    EXPECT_EQ(again.Tags, (std::vector<std::string>{"a:b"}));
  }
  EXPECT_EQ(Parts(first.MetricClusterID), "disk/count/2,net//2");
  // An empty list of parts is a replacement too, so it removes them all, while the name that was
  // given overwrites the old one.
  auto cleared = Saved(ctx, db::MetricCluster{.MetricClusterID = first.MetricClusterID, .Name = "web2"}, {});
  EXPECT_EQ(cleared.Name, std::optional<std::string>("web2"));
  EXPECT_EQ(Parts(first.MetricClusterID), "");

  // An id the account does not have: a new cluster when named, else refused.
  auto other = Saved(Caller(2), db::MetricCluster{.Name = "theirs"}, {Part("x")});
  auto fresh = Saved(ctx, db::MetricCluster{.MetricClusterID = other.MetricClusterID, .Name = "mine"}, {});
  EXPECT_NE(fresh.MetricClusterID, other.MetricClusterID);
  EXPECT_GT(fresh.MetricClusterID, 0);
  auto unnamed = store_->SaveMetricCluster(ctx, nullptr, db::MetricCluster{.MetricClusterID = other.MetricClusterID}, {});
  ASSERT_FALSE(unnamed.has_value());
  EXPECT_EQ(unnamed.error().Msg, "invalid metric_cluster name: value must not be nil or empty");
  // Reads the other account's row directly: neither the save that made a new cluster nor the
  // refused one changed its name or its part.
  EXPECT_EQ(Side(fmt::format("SELECT name FROM metric_clusters WHERE metric_cluster_id = {}", other.MetricClusterID)),
            "theirs");
  EXPECT_EQ(Parts(other.MetricClusterID), "x//2");

  // A negative id is refused even with a name, unlike the unknown positive id above, which led to
  // a new cluster.
  auto negative = store_->SaveMetricCluster(ctx, nullptr, db::MetricCluster{.MetricClusterID = -1, .Name = "n"}, {});
  ASSERT_FALSE(negative.has_value());
  EXPECT_EQ(negative.error().Msg, "invalid metric_cluster metric_cluster_id: -1");
}

TEST_F(ClusterTest, ReadsListsAndDeletesOfTheAccount) {
  const auto ctx = Caller(1);
  auto theirs = Saved(Caller(2), db::MetricCluster{.Name = "theirs"}, {Part("x")});
  auto missing = store_->GetMetricClusterByID(ctx, nullptr, theirs.MetricClusterID);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Msg, "metric cluster not found");
  auto notMine = service_->DeleteMetricCluster(ctx, theirs.MetricClusterID);
  ASSERT_FALSE(notMine.has_value());
  EXPECT_EQ(notMine.error().Msg, "metric cluster not found");
  // The store answers 0 for a delete that matched nothing; the service turned the same case into
  // not found above. The part still being there shows that nothing was removed.
  auto zero = store_->DeleteMetricCluster(ctx, nullptr, theirs.MetricClusterID);
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(*zero, 0);
  EXPECT_EQ(Parts(theirs.MetricClusterID), "x//2");

  // 21 is one more than a page of 20, so one page is full and the next holds a single cluster. The
  // two-digit padding makes text order equal number order, c00 to c20.
  for (int i = 0; i < 21; ++i) Saved(ctx, db::MetricCluster{.Name = fmt::format("c{:02}", i)}, {});
  auto one = service_->GetMetricClusters(ctx, "size=1");
  ASSERT_TRUE(one.has_value()) << one.error().Text();
  EXPECT_EQ(one->List.size(), 1u);
  // With size=1 the answer holds one cluster and More is false, even though 21 are stored.
  EXPECT_FALSE(one->More);
  auto page = service_->GetMetricClusters(ctx, "size=20&order=name&dir=desc");
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->List.size(), 20u);
  EXPECT_TRUE(page->More);
  EXPECT_EQ(page->List.front().Name, "c20");  // page order
  // from counts clusters to skip: 21 less 20 leaves one, and nothing follows it.
  auto last = service_->GetMetricClusters(ctx, "size=20&from=20&order=name");
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->List.size(), 1u);
  EXPECT_FALSE(last->More);
  auto bad = service_->GetMetricClusters(ctx, "order=bogus");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Msg, "unable to parse query order value: bogus");

  // "/metric_cluster/" has 16 characters, so substr(16) leaves the id. The test for an empty CID
  // matters because substr would throw on a text shorter than that.
  auto deleted = service_->DeleteMetricCluster(ctx, page->List.front().CID == "" ? 0 :
                                               std::stoi(page->List.front().CID.substr(16)));
  ASSERT_TRUE(deleted.has_value()) << deleted.error().Text();
  EXPECT_EQ(*deleted, 1);
}

TEST_F(ClusterTest, PartRules) {
  // An empty message means the part is valid. The tag group (host:web01) is refused at version 3
  // but passes at 2 and with no version set, and the unclosed and(a:b passes at 0, so the check on
  // the query depends on the version.
  const std::vector<std::pair<db::MetricClusterPart, std::string>> cases{
      {Part("cpu", "average", 3), ""},
      {Part("cpu", "avg"), "invalid metric_cluster_part part_type: avg"},
      {Part("cpu", "", 4), "invalid metric_cluster_part search_version: 4"},
      {Part("(host:web01)", "", 2), ""},
      {Part("(host:web01)", "", 3), "invalid v3 metric cluster query (host:web01)"},
      {Part("and(a:b", "", 0), ""},
      {Part("(host:web01)"), ""},
      {db::MetricClusterPart{.MetricClusterPartID = -1}, "invalid metric_cluster_part metric_cluster_part_id: -1"},
  };
  for (const auto& [part, message] : cases) {
    auto st = part.Validate();
    EXPECT_EQ(st ? "" : st.error().Msg, message) << part.Query.value_or("");
  }
}

TEST_F(ClusterTest, RecordRoundTrips) {
  const auto ctx = Caller(1);
  // Mixes the spellings of search_version with keys that must not survive: _matching_metrics and
  // other are accepted here and are absent from the saved answer.
  auto body = MetricCluster::FromJSON(*json::Read(
      R"({"_cid":"/metric_cluster/9","name":"web","description":"","queries":[{"query":"a","type":"t","search_version":"v3"},)"
      R"({"query":"b","search_version":"V3"},{"query":"c","search_version":"3"},{"query":"d","search_version":"v2"}],)"
      R"("tags":null,"_matching_metrics":["x"],"other":1})"));
  ASSERT_TRUE(body.has_value()) << body.error().Text();
  // Clears the id so that the save creates a cluster instead of asking for number 9.
  body->CID.clear();
  auto saved = service_->SaveMetricCluster(ctx, *body);
  ASSERT_TRUE(saved.has_value()) << saved.error().Text();
  std::vector<std::string> versions;
  for (const auto& q : saved->Queries) versions.push_back(q.Ver);
  // Only the exact text v3 selects version 3. V3 and 3 are not refused but fall back to v2.
  EXPECT_EQ(versions, (std::vector<std::string>{"v3", "v2", "v2", "v2"}));
  json::WriteOptions plain;
  plain.escapeHTML = false;
  // The cluster's keys are in alphabetical order, but those of a query are not: query, type,
  // search_version. A type that was left out is written as an empty string.
  EXPECT_EQ(json::Write(saved->ToJSON(), plain),
            "{\"_cid\":\"" + saved->CID + "\",\"description\":\"\",\"name\":\"web\",\"queries\":["
            "{\"query\":\"a\",\"type\":\"t\",\"search_version\":\"v3\"},{\"query\":\"b\",\"type\":\"\",\"search_version\":\"v2\"},"
            "{\"query\":\"c\",\"type\":\"\",\"search_version\":\"v2\"},{\"query\":\"d\",\"type\":\"\",\"search_version\":\"v2\"}],"
            "\"tags\":null}");
  // A record with nothing but its id still writes every regular key, using null for the empty
  // lists, and leaves out the matching metrics.
  EXPECT_EQ(json::Write(MetricCluster{.CID = "/metric_cluster/1"}.ToJSON(), plain),
            "{\"_cid\":\"/metric_cluster/1\",\"description\":\"\",\"name\":\"\",\"queries\":null,\"tags\":null}");

  auto badCID = service_->SaveMetricCluster(ctx, MetricCluster{.CID = "/metric_cluster/x", .Name = "n"});
  ASSERT_FALSE(badCID.has_value());
  EXPECT_EQ(badCID.error().Msg, "invalid metric_cluster _cid: /metric_cluster/x");
  auto readOnly = service_->SaveMetricCluster(Caller(1, request::PermRead), MetricCluster{.Name = "n"});
  ASSERT_FALSE(readOnly.has_value());
  EXPECT_EQ(readOnly.error().Status, 403);
  // A wrong type inside one query fails the whole record.
  EXPECT_FALSE(MetricCluster::FromJSON(*json::Read(R"({"queries":[{"query":5}]})")).has_value());
}

// Each search answers the items of the query it was asked for.
void AnswerPerQuery(FakeLumbra& lumbra) {
  lumbra.answer = [](const FakeLumbra::Call& call) -> errors::Result<tolvarkit::FindTagsResult> {
    tolvarkit::FindTagsResult r;
    // The term is looked for in its base64 form, so these answers depend on the service sending
    // metric names encoded that way.
    if (call.Query.find(tolvarkit::EncodeBase64("cpu")) != std::string::npos) {
      // Only the first item carries a check id and stream tags. The two items thus cover both ways
      // of naming a match: by check number and by UUID.
      r.Items = {Item(kU9, "cpu|ST[env:prod]", {"__check_id:9"}), Item(kU10, "cpu")};
    } else if (call.Query.find(tolvarkit::EncodeBase64("broken")) != std::string::npos) {
      // The tag list is never closed, so the search succeeds but the name it returns cannot be
      // parsed.
      r.Items = {Item(kU9, "broken|ST[")};
    } else if (call.Query.find(tolvarkit::EncodeBase64("fails")) != std::string::npos) {
      // Here the search itself fails, unlike the broken name above.
      return std::unexpected(errors::New(errors::ErrDatabase, "unable to find tags"));
    }
    // A term that matches no branch gets an empty result with a count of 0, not an error.
    r.Count = static_cast<std::int64_t>(r.Items.size());
    return r;
  };
}

TEST_F(ClusterTest, MatchingMetrics) {
  const auto ctx = Caller(1);
  AnswerPerQuery(*lumbra_);
  // cpu is asked for twice, the second time as v3, to show that repeated matches are kept; none
  // finds nothing.
  auto twice = service_->SaveMetricCluster(
      ctx, MetricCluster{.Name = "two", .Queries = {{.Query = "cpu"}, {.Query = "cpu", .Ver = "v3"}, {.Query = "none"}}});
  ASSERT_TRUE(twice.has_value()) << twice.error().Text();
  EXPECT_TRUE(lumbra_->calls.empty());  // a save lists no matches
  const std::int32_t id = std::stoi(twice->CID.substr(16));

  auto both = service_->GetMetricClusterByID(ctx, id, "_matching_uuid_metrics,_matching_metrics");
  ASSERT_TRUE(both.has_value()) << both.error().Text();
  // Sorts a copy, so the check does not rest on the order in which the searches finish.
  auto sorted = both->MatchingMetrics;
  std::sort(sorted.begin(), sorted.end());
  // The item tagged with check id 9 is named 9_ plus its full metric name, and the untagged one
  // uses its UUID. Two cpu queries with two items each, and nothing for the third, make four
  // names.
  EXPECT_EQ(sorted, (std::vector<std::string>{kU10 + "_cpu", kU10 + "_cpu", "9_cpu|ST[env:prod]",
                                              "9_cpu|ST[env:prod]"}));
  // In this form names are grouped by UUID and lose their stream tags: cpu|ST[env:prod] is listed
  // as cpu.
  EXPECT_EQ(both->MatchingUUIDMetrics.at(kU9), (std::vector<std::string>{"cpu", "cpu"}));
  EXPECT_EQ(both->MatchingUUIDMetrics.at(kU10), (std::vector<std::string>{"cpu", "cpu"}));
  // Three queries cost three searches although both forms were requested, so one search serves
  // both.
  EXPECT_EQ(lumbra_->calls.size(), 3u);
  EXPECT_TRUE(lumbra_->Last().Options.StartStr.empty());
  EXPECT_EQ(lumbra_->Last().Options.Limit, 0);

  auto cids = service_->GetMetricClusterByID(ctx, id, "_matching_metrics");
  ASSERT_TRUE(cids.has_value());
  EXPECT_EQ(cids->MatchingMetrics.size(), 4u);
  EXPECT_TRUE(cids->MatchingUUIDMetrics.empty());
  auto uuids = service_->GetMetricClusterByID(ctx, id, "_matching_uuid_metrics");
  ASSERT_TRUE(uuids.has_value());
  EXPECT_TRUE(uuids->MatchingMetrics.empty());
  EXPECT_EQ(uuids->MatchingUUIDMetrics.size(), 2u);
  auto none = service_->GetMetricClusterByID(ctx, id, "");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->MatchingMetrics.empty());

  auto bare = service_->SaveMetricCluster(ctx, MetricCluster{.Name = "bare"});
  ASSERT_TRUE(bare.has_value());
  // Counted before the read, so the comparison below shows that a cluster without queries starts
  // no search.
  const auto calls = lumbra_->calls.size();
  auto empty = service_->GetMetricClusterByID(ctx, std::stoi(bare->CID.substr(16)), "_matching_metrics");
  ASSERT_TRUE(empty.has_value());
  // An empty set of matches is left out of the JSON altogether, not written as null or [].
  EXPECT_EQ(json::Write(empty->ToJSON()).find("_matching"), std::string::npos);
  EXPECT_EQ(lumbra_->calls.size(), calls);

  // The list collects for every cluster of the page.
  auto list = service_->GetMetricClusters(ctx, "extra=_matching_metrics&order=name&dir=desc");
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  ASSERT_EQ(list->List.size(), 2u);
  // In descending name order two comes before bare, so the first entry is the cluster with the
  // four matches.
  EXPECT_EQ(list->List[0].MatchingMetrics.size(), 4u);
}

TEST_F(ClusterTest, FailingQueriesAndNames) {
  const auto ctx = Caller(1);
  AnswerPerQuery(*lumbra_);
  auto failing = service_->SaveMetricCluster(ctx, MetricCluster{.Name = "f", .Queries = {{.Query = "fails"}, {.Query = "cpu"}}});
  ASSERT_TRUE(failing.has_value());
  auto read = service_->GetMetricClusterByID(ctx, std::stoi(failing->CID.substr(16)), "_matching_metrics");
  ASSERT_TRUE(read.has_value()) << read.error().Text();
  // The failed query costs only its own matches: the read succeeds and still holds the two names
  // from cpu.
  EXPECT_EQ(read->MatchingMetrics.size(), 2u);
  int warnings = 0;
  for (const auto& line : log_->Lines()) {
    if (line.level == logger::LvlWarn && line.message == "unable to retrieve matching metrics") ++warnings;
  }
  // Only the query fails returns an error, so all three warnings belong to it. A change in how
  // often a failed search is tried or logged shows up here.
  EXPECT_EQ(warnings, 3);

  auto broken = service_->SaveMetricCluster(ctx, MetricCluster{.Name = "b", .Queries = {{.Query = "broken"}}});
  ASSERT_TRUE(broken.has_value());
  const std::int32_t id = std::stoi(broken->CID.substr(16));
  auto byCID = service_->GetMetricClusterByID(ctx, id, "_matching_metrics");
  ASSERT_TRUE(byCID.has_value());
  auto byName = service_->GetMetricClusterByID(ctx, id, "_matching_uuid_metrics");
  // Grouping by UUID has to take the name apart to drop its tags, so a malformed name fails the
  // whole read. The check form above keeps the name as it stands and succeeds.
  ASSERT_FALSE(byName.has_value());
  EXPECT_EQ(byName.error().Msg, "unable to parse metric name broken|ST[");
}

TEST_F(ClusterTest, RequestEndingMidCollection) {
  // Atomic because the searches and the canceller use it from different threads. It is declared
  // before them, so it outlives them.
  std::atomic<int> inFlight{0};
  lumbra_->answer = nullptr;
  // Each search waits for the request to end, or a minute at most: a collection that missed the
  // cancellation, or did not hand it to its searches, would wait that long, far beyond the bound
  // below. The stand-in records that none is left running.
  static constexpr auto kSearchWait = std::chrono::seconds(60);
  struct Waiting final : Lumbra {
    std::atomic<int>& inFlight;
    explicit Waiting(std::atomic<int>& n) : inFlight(n) {}
    void Close() override {}
    errors::Result<tolvarkit::FindTagsResult> FindTags(const request::Context& ctx, std::int32_t, std::string_view,
                                                       const tolvarkit::FindTagsOptions&) override {
      // Raised before the wait and lowered after it, so 3 means that all three searches are
      // waiting at once and 0 that each one has returned.
      ++inFlight;
      ctx.Sleep(kSearchWait);
      --inFlight;
      // Passes on the error of an ended context, and otherwise an error of its own, so running out
      // of time here cannot be mistaken for a cancellation.
      return std::unexpected(errors::Context(ctx).value_or(errors::New(errors::ErrDatabase, "search ran out")));
    }
  };
  // A second service over the same store whose searches block. The save below still returns
  // promptly because it searches nothing.
  Service waiting(store_, std::make_shared<Waiting>(inFlight), log_);
  const auto caller = Caller(1);
  auto saved = waiting.SaveMetricCluster(caller, MetricCluster{.Name = "w", .Queries = {{.Query = "a"}, {.Query = "b"}, {.Query = "c"}}});
  ASSERT_TRUE(saved.has_value()) << saved.error().Text();
  const std::int32_t id = std::stoi(saved->CID.substr(16));

  auto [ctx, cancel] = caller.WithCancel();
  // The read below blocks the test's thread, so the cancel has to come from another one. It waits
  // until all three searches are running, to strike in the middle of the collection, and cancels
  // after 30 seconds in any case. The jthread joins when the test ends.
  std::jthread canceller([&inFlight, cancel = cancel] {
    testsupport::WaitFor([&] { return inFlight.load() == 3; }, std::chrono::seconds(30));
    cancel();
  });
  const auto began = std::chrono::steady_clock::now();
  auto read = waiting.GetMetricClusterByID(ctx, id, "_matching_metrics");
  ASSERT_FALSE(read.has_value());
  // A cancelled request fails with 499 instead of returning the matches gathered so far.
  EXPECT_EQ(read.error().Status, 499);
  // Checked as soon as the read is back, so the read must wait for its searches to end and not
  // leave them running.
  EXPECT_EQ(inFlight.load(), 0);
  // The bound lies below both the 60 seconds of a search and the 30 of the canceller. Searches run
  // one after another would never bring the count to 3, so the cancel would come at 30 seconds and
  // fail this check.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));

  // Derived from caller and not from ctx, which is already cancelled. This time the request ends
  // by its deadline of 200 milliseconds, which has a code name of its own.
  auto [deadline, stop] = caller.WithTimeout(std::chrono::milliseconds(200));
  auto late = waiting.GetMetricClusterByID(deadline, id, "_matching_uuid_metrics");
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().CodeName, "ContextTimeout");
  EXPECT_EQ(inFlight.load(), 0);
  stop();
}

}  // namespace
}  // namespace dravik::metric::testing_metric
