// The metric service over real PostgreSQL and a stand-in for the gateway's tag search: the join,
// the ordering and paging, the two views, one metric by id and the units update.
#include <nlohmann/json.hpp>

#include "fixture.h"
#include "metric/db/metric_db.h"
#include "metric/service.h"
#include "tolvarkit/base64.h"

namespace dravik::metric::testing_metric {
namespace {

// Runs the real service and store on the fixture's connection, with only the gateway's answers
// prepared. Database rows come from MetricTest; each test sets what the gateway finds before it
// calls the service.
class ServiceTest : public MetricTest {
 protected:
  void SetUp() override {
    // A fatal assertion in the base SetUp returns from that function alone. The macro ends this
    // SetUp as well, so no service is built on a connection that failed to open.
    ASSERT_NO_FATAL_FAILURE(MetricTest::SetUp());
    service_ = std::make_shared<Service>(db::NewMetricDB(conn_), lumbra_, nullptr);
  }

  // The items of a search of account 1, in the database's order.
  void Answer(std::vector<tolvarkit::FindTagsItem> items, std::int64_t count = -1) {
    tolvarkit::FindTagsResult result;
    // A negative count means "as many as there are items". It has to be read before the move
    // below, which leaves items without dependable contents.
    result.Count = count < 0 ? static_cast<std::int64_t>(items.size()) : count;
    result.Items = std::move(items);
    lumbra_->result = std::move(result);
  }

  // "<last two digits of the check UUID>:<name>" of each metric.
  static std::vector<std::string> Labels(const std::vector<Metric>& metrics) {
    std::vector<std::string> out;
    // A UUID has 36 characters, so substr(34) keeps the last two. A text shorter than 34
    // characters would throw here.
    for (const auto& m : metrics) out.push_back(m.CheckUUID.substr(34) + ":" + m.MetricName);
    return out;
  }
  // The pointer leads into the caller's vector and is valid only while that vector lives
  // unchanged. It is null when the label is missing.
  static const Metric* Find(const std::vector<Metric>& metrics, const std::string& label) {
    for (const auto& m : metrics) {
      if (m.CheckUUID.substr(34) + ":" + m.MetricName == label) return &m;
    }
    return nullptr;
  }

  std::shared_ptr<FakeLumbra> lumbra_ = std::make_shared<FakeLumbra>();
  std::shared_ptr<Service> service_;
};

// The list is deliberately out of order, so that sorting shows. Checks 9 and 10 belong to account
// 1, check 20 to another account, and the last UUID has no check id at all. The activity entries
// are single times such as 1000, or a range from 1500 to 3000.
std::vector<tolvarkit::FindTagsItem> sixItems() {
  return {Item(kU9, "cpu", {"__check_id:9"}, {{1000}}),
          Item(kU9, "mem", {}, {{500}}),
          Item(kU20, "cpu", {"__check_id:20", "__check_target:tagged", "env:prod"}),
          Item(kU9, "disk", {}, {{2000}}),
          Item(kU10, "cpu", {"__check_id:10"}, {{1500, 3000}}),
          Item(kUnknown, "cpu", {}, {})};
}

TEST_F(ServiceTest, JoinFillsCheckFactsStatusAndUnits) {
  auto items = sixItems();
  items.push_back(Item(kU9, "cpu", {"__check_id:9"}, {{1001}}));  // the same metric again: the last stays
  Answer(items);
  auto page = service_->GetMetricSearch(Caller(1), "search=cpu&size=0");
  ASSERT_TRUE(page.has_value()) << page.error().Text();
  // With size=0 the page is not cut to nothing. The first "09:cpu" is dropped and the repeated one
  // keeps its own place at the end, so seven items give six metrics.
  EXPECT_EQ(Labels(page->Metrics), (std::vector<std::string>{"09:mem", "20:cpu", "09:disk", "10:cpu", "ff:cpu", "09:cpu"}));
  // The total is the gateway's count of 7, taken before the repeated metric is dropped.
  EXPECT_EQ(page->Total, 7);

  const Metric* cpu9 = Find(page->Metrics, "09:cpu");
  ASSERT_NE(cpu9, nullptr);
  // 1001 and not 1000 shows that the later copy is the one that survived.
  EXPECT_EQ(cpu9->Activity, (Activity{{1001}}));
  EXPECT_EQ(cpu9->Status, "active");
  EXPECT_EQ(cpu9->Units, std::optional<std::string>("%"));
  EXPECT_EQ(cpu9->CheckCID, "/check/9");
  // The bundle has its own id, 10, which differs from the check id 9.
  EXPECT_EQ(cpu9->CheckBundleCID, "/check_bundle/10");
  EXPECT_EQ(cpu9->CheckBundleName, "Bundle A");
  EXPECT_EQ(cpu9->BrokerName, "grp-a");
  EXPECT_EQ(cpu9->CheckTarget, "t9");
  EXPECT_EQ(cpu9->CheckModule, "http");
  EXPECT_TRUE(cpu9->CheckActive);

  const Metric* mem9 = Find(page->Metrics, "09:mem");  // inactive without units: not joined
  EXPECT_EQ(mem9->Status, "available");
  EXPECT_FALSE(mem9->Units.has_value());
  // This item has no tags and its metric has no joined row, yet the check is known: check facts
  // are joined by check, status and units by metric.
  EXPECT_EQ(mem9->CheckCID, "/check/9");
  const Metric* disk9 = Find(page->Metrics, "09:disk");
  EXPECT_EQ(disk9->Status, "available");
  EXPECT_EQ(disk9->Units, std::optional<std::string>("B"));
  const Metric* cpu10 = Find(page->Metrics, "10:cpu");
  // The metric's status and its check's state are independent: the metric is active although the
  // check is not.
  EXPECT_EQ(cpu10->Status, "active");
  EXPECT_FALSE(cpu10->Units.has_value());
  EXPECT_FALSE(cpu10->CheckActive);
  EXPECT_EQ(cpu10->CheckTarget, "");
  // Another account's check keeps what its tags say.
  const Metric* cpu20 = Find(page->Metrics, "20:cpu");
  EXPECT_EQ(cpu20->Status, "available");
  // The other account's row does hold units, "ms", as the units test below reads. They must not
  // show up in this account's result.
  EXPECT_FALSE(cpu20->Units.has_value());
  EXPECT_EQ(cpu20->CheckCID, "/check/20");
  EXPECT_EQ(cpu20->CheckTarget, "tagged");
  // A bundle could only come from the database row, which is closed to this account, so it stays
  // empty.
  EXPECT_EQ(cpu20->CheckBundleCID, "");
  EXPECT_EQ(Find(page->Metrics, "ff:cpu")->Status, "available");
}

TEST_F(ServiceTest, OrdersByEachNameGroup) {
  Answer(sixItems());
  // Descending order turns the comparison round, not the list: the four cpu entries keep their
  // order 09, 20, 10, ff in both directions. Activity sorts by the start of the first range, so
  // 1500..3000 comes before 2000, and metrics without activity drop out. Empty texts sort first.
  // An unknown key such as "Name" is no error and leaves the database's order.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
      // Each pass is stable: equal names keep the database's order.
      {"order=name", {"09:cpu", "20:cpu", "10:cpu", "ff:cpu", "09:disk", "09:mem"}},
      {"order=name&dir=desc", {"09:mem", "09:disk", "09:cpu", "20:cpu", "10:cpu", "ff:cpu"}},
      {"order=name,uuid", {"09:cpu", "10:cpu", "20:cpu", "ff:cpu", "09:disk", "09:mem"}},
      {"order=status", {"09:cpu", "10:cpu", "09:mem", "20:cpu", "09:disk", "ff:cpu"}},
      // Texts: "/check/10" before "/check/20" before "/check/9"; no check id sorts first.
      {"order=check_id", {"ff:cpu", "10:cpu", "20:cpu", "09:cpu", "09:mem", "09:disk"}},
      {"order=activity", {"09:mem", "09:cpu", "10:cpu", "09:disk"}},
      {"order=activity&dir=DESC", {"09:disk", "10:cpu", "09:cpu", "09:mem"}},
      {"order=display_name,target", {"ff:cpu", "20:cpu", "10:cpu", "09:cpu", "09:mem", "09:disk"}},
      {"order=check_bundle_id", {"20:cpu", "ff:cpu", "09:cpu", "09:mem", "09:disk", "10:cpu"}},
      {"order=Name", {"09:cpu", "09:mem", "20:cpu", "09:disk", "10:cpu", "ff:cpu"}},
  };
  for (const auto& [query, labels] : cases) {
    // The prepared answer stays in place between calls, so each query sorts the same six items.
    auto page = service_->GetMetricSearch(Caller(1), "search=cpu&size=0&" + query);
    ASSERT_TRUE(page.has_value()) << query << ": " << page.error().Text();
    EXPECT_EQ(Labels(page->Metrics), labels) << query;
  }
}

TEST_F(ServiceTest, PagesAndTheMoreFlag) {
  // The count of 500 is far above the six items given, as when the gateway returns just a part of
  // what it found.
  Answer(sixItems(), 500);
  auto page = service_->GetMetricSearch(Caller(1), "search=cpu&size=2&order=name");
  ASSERT_TRUE(page.has_value()) << page.error().Text();
  EXPECT_EQ(Labels(page->Metrics), (std::vector<std::string>{"09:cpu", "20:cpu"}));
  EXPECT_EQ(page->Total, 500);
  EXPECT_TRUE(page->More);
  const auto call = lumbra_->Last();
  EXPECT_EQ(call.Account, 1);
  // The gateway is asked for one item more than the page holds: size 2 gives a limit of 3.
  EXPECT_EQ(call.Options.Limit, 3);
  // The query sets neither a time range nor activity, so these three are the service's defaults.
  EXPECT_EQ(call.Options.StartStr, "now-30d");
  EXPECT_EQ(call.Options.EndStr, "now");
  EXPECT_EQ(call.Options.Activity, 1);
  // The bare search word does not go out as typed; it is turned into a tag query first.
  EXPECT_EQ(call.Query, "and(b\"X19uYW1l\":b\"Y3B1\")");

  // Sorted by name, the six metrics have positions 0 to 5. Starting at 4 leaves two of them,
  // although the size would allow four.
  auto second = service_->GetMetricSearch(Caller(1), "search=cpu&size=4&from=4&order=name");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(Labels(second->Metrics), (std::vector<std::string>{"09:disk", "09:mem"}));
  // An offset beyond the last item gives an empty page and no error.
  auto past = service_->GetMetricSearch(Caller(1), "search=cpu&size=2&from=10");
  ASSERT_TRUE(past.has_value());
  EXPECT_TRUE(past->Metrics.empty());
  EXPECT_TRUE(past->More);

  Answer({});
  auto none = service_->GetMetricSearch(Caller(1), "search=nothing");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->Metrics.empty());
  EXPECT_EQ(none->Total, 0);
  EXPECT_FALSE(none->More);

  // Without a search text the service answers an empty page by itself; the unchanged number of
  // calls proves that the gateway was not asked.
  const auto calls = lumbra_->calls.size();
  auto empty = service_->GetMetricSearch(Caller(1), "size=5");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->Metrics.empty());
  EXPECT_EQ(lumbra_->calls.size(), calls);
}

TEST_F(ServiceTest, ActiveWindowAndCountOnly) {
  // The window is 150 to 160. The range 100..200 encloses it without a start or end inside, while
  // 155 lies within it.
  Answer({Item(kU9, "disk", {}, {{100, 200}}), Item(kU9, "cpu", {}, {{155}})});
  auto page = service_->GetMetricSearch(Caller(1), "search=cpu&active_start=150&active_end=160&order=name");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(Labels(page->Metrics), (std::vector<std::string>{"09:cpu", "09:disk"}));
  EXPECT_TRUE(page->Metrics[0].Active);
  // A range around the window is not activity in it; the stored row's state does not decide.
  EXPECT_FALSE(page->Metrics[1].Active);
  // The stored disk metric is inactive, so Status stays "available" while Active turns true:
  // Active follows the window, Status the stored row.
  Answer({Item(kU9, "disk", {}, {{155}})});
  auto stored = service_->GetMetricSearch(Caller(1), "search=cpu&active_start=150&active_end=160");
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->Metrics[0].Active);
  EXPECT_EQ(stored->Metrics[0].Status, "available");

  // Built by hand because Answer cannot set Estimate. The result has a count and no items.
  tolvarkit::FindTagsResult counted;
  counted.Count = 42;
  counted.Estimate = true;
  lumbra_->result = counted;
  auto count = service_->GetMetricSearch(Caller(1), "search=cpu&count_only=1");
  ASSERT_TRUE(count.has_value());
  ASSERT_TRUE(count->Count.has_value());
  EXPECT_EQ(count->Count->Count, 42);
  EXPECT_TRUE(count->Count->Estimate);
  // The total is 1 for the single count result, not the 42 metrics that were counted; that number
  // is in Count.
  EXPECT_EQ(count->Total, 1);
  EXPECT_TRUE(count->Metrics.empty());
  EXPECT_EQ(lumbra_->Last().Options.CountOnly, 1);

  // The search view has no list entry for a count, so its data stays empty and just the total of 1
  // remains.
  auto view = service_->GetSearch(Caller(1), "search=cpu&count_only=1");
  ASSERT_TRUE(view.has_value());
  EXPECT_TRUE(view->Data.empty());
  EXPECT_EQ(view->Total, 1);
}

TEST_F(ServiceTest, SearchAndQueryViews) {
  // The count of 3 is below the six items, so that the total has to be corrected further down.
  Answer(sixItems(), 3);
  auto view = service_->GetSearch(Caller(1), "search=cpu&start=now-1d&size=0&order=name");
  ASSERT_TRUE(view.has_value()) << view.error().Text();
  EXPECT_EQ(view->Query, "cpu");
  EXPECT_EQ(view->LumbraQuery, "and(b\"X19uYW1l\":b\"Y3B1\")");
  EXPECT_EQ(view->ActivityStart, "now-1d");
  // The view repeats the bounds as the caller typed them. A missing end stays empty here, even
  // though a search asks the gateway with "now".
  EXPECT_EQ(view->ActivityEnd, "");
  // The total is raised to the number of items.
  EXPECT_EQ(view->Total, 6);
  ASSERT_EQ(view->Data.size(), 6u);
  EXPECT_EQ(view->Data[0].CheckID, 9);
  const std::string& ts = view->Timestamp;
  // The form is date (10), T, time (8), a dot, six digits and Z: 10 + 1 + 8 + 1 + 6 + 1 = 27. The
  // size is asserted first because the lines below index into the text.
  ASSERT_EQ(ts.size(), 27u) << ts;
  EXPECT_EQ(ts[10], 'T');
  EXPECT_EQ(ts[19], '.');
  EXPECT_EQ(ts.back(), 'Z');
  const auto json = view->ToJSON();
  // Sorted keys would put the activity_ ones first, so "data" in front shows that ToJSON keeps the
  // order in which it writes them.
  EXPECT_EQ(json.begin().key(), "data");

  // A search only the version-2 grammar reads passes the view's parse and fails the search.
  auto v2 = service_->GetSearch(Caller(1), "search=(host:web01)");
  ASSERT_FALSE(v2.has_value());
  EXPECT_EQ(v2.error().Msg, "unable to parse v3 Lumbra query syntax tree");

  // Parsing works without an account in the context, since it reads nothing that belongs to one.
  auto q = service_->GetQuery(request::Context(), "search=and(__name:cpu,__check_target:web01)");
  ASSERT_TRUE(q.has_value()) << q.error().Text();
  EXPECT_TRUE(q->Filter.has_value());
  auto named = service_->GetQuery(request::Context(), "search=cpu");
  ASSERT_TRUE(named.has_value());
  // A single plain word becomes the metric name. An expression becomes a filter instead.
  EXPECT_EQ(named->Metric, "cpu");
  EXPECT_FALSE(named->Filter.has_value());
  // The same text that fails as a search above is accepted here, because this view also reads the
  // version-2 grammar.
  auto v2q = service_->GetQuery(request::Context(), "search=(host:web01)");
  ASSERT_TRUE(v2q.has_value());
  EXPECT_TRUE(v2q->Filter.has_value());
}

TEST_F(ServiceTest, FailuresOfTheSearch) {
  // The check id tag must hold a number. One bad item fails the whole search rather than being
  // skipped.
  Answer({Item(kU9, "cpu", {"__check_id:x"})});
  auto bad = service_->GetMetricSearch(Caller(1), "search=cpu");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Msg, "unable to create metric value from Lumbra result");
  EXPECT_EQ(bad.error().Status, 400);

  // An error from the gateway reaches the caller with its message unchanged.
  lumbra_->result = std::unexpected(errors::New(errors::ErrDatabase, "unable to find tags"));
  auto failed = service_->GetMetricSearch(Caller(1), "search=cpu");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Msg, "unable to find tags");

  Answer(sixItems());
  // The context is cancelled before the call. The search must end with 499 even though a full
  // answer is ready.
  auto [ctx, cancel] = Caller(1).WithCancel();
  cancel();
  auto ended = service_->GetMetricSearch(ctx, "search=cpu");
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().Status, 499);

  // The constructor accepts a missing gateway client and the search reports it as 503. NewService,
  // by contrast, gives no service when the client or the connection is missing.
  Service blind(db::NewMetricDB(conn_), nullptr, nullptr);
  auto unavailable = blind.GetMetricSearch(Caller(1), "search=cpu");
  ASSERT_FALSE(unavailable.has_value());
  EXPECT_EQ(unavailable.error().Msg, "server Lumbra client is not available");
  EXPECT_EQ(unavailable.error().Status, 503);
  EXPECT_EQ(NewService(nullptr, conn_, nullptr), nullptr);
  EXPECT_EQ(NewService(nullptr, nullptr, lumbra_), nullptr);
}

TEST_F(ServiceTest, MetricByID) {
  // Both names have the base "cpu" and differ in their stream tags. A request for plain "cpu" fits
  // both, and the first one in the gateway's order is returned.
  Answer({Item(kU9, "cpu|ST[env:prod]", {"__check_id:9"}), Item(kU9, "cpu", {"__check_id:9"})});
  IDRequest base{.CheckUUID = kU9, .MetricName = "cpu"};
  auto first = service_->GetMetricByID(Caller(1), base);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(first->MetricName, "cpu|ST[env:prod]");
  EXPECT_EQ(first->CheckBundleName, "Bundle A");
  EXPECT_EQ(first->Status, "available");
  // The request is passed by reference and the service fills in a missing start time, so the
  // caller's object changes.
  EXPECT_GT(base.ActiveStart, 0);
  const auto call = lumbra_->Last();
  // A lookup does not use the relative time texts that a search sends by default.
  EXPECT_TRUE(call.Options.StartStr.empty());
  EXPECT_TRUE(call.Options.EndStr.empty());

  IDRequest full{.CheckID = 9, .MetricName = "cpu|ST[env:prod]", .Latest = 1};
  auto tagged = service_->GetMetricByID(Caller(1), full);
  ASSERT_TRUE(tagged.has_value()) << tagged.error().Text();
  // With tags in the request, the whole name has to fit. The CID repeats the numeric check id that
  // the request used.
  EXPECT_EQ(tagged->CID, "/metric/9_cpu|ST[env:prod]");
  EXPECT_EQ(lumbra_->Last().Options.Latest, 1);

  // The check is tested before the name, so an empty request reports the missing check, and a
  // negative id counts as missing. The gateway still answers with the same two items, so the
  // service itself must turn down "env:dev" and "mem".
  const std::vector<std::pair<IDRequest, std::string>> refused{
      {IDRequest{}, "no check id or check uuid"},
      {IDRequest{.CheckID = -1, .MetricName = "cpu"}, "no check id or check uuid"},
      {IDRequest{.CheckID = 9}, "no metric name"},
      {IDRequest{.CheckUUID = "xyz", .MetricName = "cpu"}, "invalid check UUID"},
      {IDRequest{.CheckID = 9, .MetricName = "cpu|ST[env"}, "unable to parse metric name"},
      {IDRequest{.CheckID = 9, .MetricName = "cpu|ST[env:dev]"}, "metric not found"},
      {IDRequest{.CheckID = 9, .MetricName = "mem"}, "metric not found"},
  };
  // The pairs are copied rather than bound by const reference, because GetMetricByID needs a
  // request that it may change.
  for (auto [req, message] : refused) {
    auto bad = service_->GetMetricByID(Caller(1), req);
    ASSERT_FALSE(bad.has_value()) << message;
    EXPECT_EQ(bad.error().Msg, message);
  }

  // A lookup needs an item. A count of 1 with no items is still "not found".
  tolvarkit::FindTagsResult counted;
  counted.Count = 1;
  lumbra_->result = counted;
  IDRequest countOnly{.CheckID = 9, .MetricName = "cpu", .CountOnly = 1};
  auto count = service_->GetMetricByID(Caller(1), countOnly);
  ASSERT_FALSE(count.has_value());
  EXPECT_EQ(count.error().Msg, "metric not found");
  EXPECT_EQ(count.error().Status, 404);

  // This time the unreadable name comes from the gateway and not from the caller, so the status is
  // 500.
  Answer({Item(kU9, "cpu|ST[", {})});
  IDRequest broken{.CheckID = 9, .MetricName = "cpu"};
  auto unparsable = service_->GetMetricByID(Caller(1), broken);
  ASSERT_FALSE(unparsable.has_value());
  EXPECT_EQ(unparsable.error().Msg, "unable to parse metric name");
  EXPECT_EQ(unparsable.error().Status, 500);
}

TEST_F(ServiceTest, UnitsUpdate) {
  // A function replaces the fixed result because one update leads to a read-back whose answer must
  // fit the check it asks about.
  lumbra_->answer = [](const FakeLumbra::Call& call) -> errors::Result<tolvarkit::FindTagsResult> {
    tolvarkit::FindTagsResult result;
    // The read-back names the check by its UUID.
    const bool u10 = call.Query.find(tolvarkit::EncodeBase64(kU10)) != std::string::npos;
    // The query holds the UUID in Base64, so searching for the encoded kU10 tells the checks
    // apart; anything else is answered as check 9.
    result.Items = {Item(u10 ? kU10 : kU9, "cpu", {}, {{1}})};
    result.Count = 1;
    return result;
  };
  auto same = service_->SaveMetric(Caller(1), Metric{.CID = "/metric/9_cpu", .Units = "%"});
  ASSERT_TRUE(same.has_value()) << same.error().Text();
  EXPECT_EQ(same->Units, std::optional<std::string>("%"));
  auto empty = service_->SaveMetric(Caller(1), Metric{.CID = "/metric/9_cpu", .Units = ""});
  ASSERT_TRUE(empty.has_value());
  // Units equal to the stored ones, and empty units, must cause no write. Empty does not clear the
  // stored value either.
  EXPECT_EQ(UnitsWrites(), "0");

  auto byID = service_->SaveMetric(Caller(1), Metric{.CID = "/metric/9_cpu", .Units = "ms"});
  ASSERT_TRUE(byID.has_value()) << byID.error().Text();
  EXPECT_EQ(byID->Units, std::optional<std::string>("ms"));
  EXPECT_FALSE(byID->Active);
  // The update named the check by its id, 9, yet the CID carries the UUID, since the returned
  // metric comes from the read-back.
  EXPECT_EQ(byID->CID, "/metric/" + kU9 + "_cpu");
  auto byUUID = service_->SaveMetric(Caller(1), Metric{.CID = "/metric/" + kU10 + "_cpu", .Units = "s"});
  ASSERT_TRUE(byUUID.has_value()) << byUUID.error().Text();
  EXPECT_EQ(byUUID->Units, std::optional<std::string>("s"));
  EXPECT_EQ(Units(kU10, "cpu"), "s");
  // The counter runs through the whole test: one write for "ms" and one for "s".
  EXPECT_EQ(UnitsWrites(), "2");

  // Another account's check looks like a missing one, with 404 and not 403, and its units stay as
  // they were.
  auto other = service_->SaveMetric(Caller(1), Metric{.CID = "/metric/20_cpu", .Units = "x"});
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().Status, 404);
  EXPECT_EQ(Units(kU20, "cpu"), "ms");
  // Reading rights on the caller's own metric are not enough to change it, which gives 403.
  auto readOnly = service_->SaveMetric(Caller(1, request::PermRead), Metric{.CID = "/metric/9_cpu", .Units = "x"});
  ASSERT_FALSE(readOnly.has_value());
  EXPECT_EQ(readOnly.error().Status, 403);
  // The CID has a check but no underscore and name, so it is refused as malformed.
  auto badCID = service_->SaveMetric(Caller(1), Metric{.CID = "/metric/9", .Units = "x"});
  ASSERT_FALSE(badCID.has_value());
  EXPECT_EQ(badCID.error().Msg, "invalid metric cid: /metric/9");
  // Still 2, so none of the three refused updates wrote anything.
  EXPECT_EQ(UnitsWrites(), "2");
}

}  // namespace
}  // namespace dravik::metric::testing_metric
