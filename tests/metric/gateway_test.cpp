// The metric service through the server's gateway object and the real gateway, against a fake
// time-series node: the tag search as the node receives it and its answer joined with the stored
// rows, and one metric by id.
#include "fakes/lumbra_cluster.h"
#include "fixture.h"
#include "lumbra/client.h"
#include "lumbra/db.h"
#include "metric/service.h"
#include "server/lumbra_views.h"
#include "toolkit/url_query.h"
#include "tolvarkit/base64.h"

namespace dravik::metric::testing_metric {
namespace {

class GatewayTest : public MetricTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MetricTest::SetUp());
    const std::string host = cluster_.URL(0).substr(std::string_view("http://").size());
    db_->Exec(fmt::format(
        "INSERT INTO tolvar_clusters (tolvar_cluster_id, owner_account_id, hosts, description) VALUES "
        "(2, 1, '{{\"{}\"}}', 'two');"
        "INSERT INTO accounts (account_id, status, tolvar_cluster_id) VALUES (1, 'active', 2);",
        host));
    views_ = std::make_shared<server::LumbraViews>(lumbra::NewClient(nullptr, nullptr, nullptr, lumbra::NarrowSQL(conn_)));
    service_ = NewService(nullptr, conn_, std::dynamic_pointer_cast<Lumbra>(std::shared_ptr<server::LumbraGateway>(views_)));
    ASSERT_NE(service_, nullptr);
  }
  void TearDown() override {
    views_->Close();
    MetricTest::TearDown();
  }
  // Its deadline bounds the gateway's calls to the node, the build of its client among them, which
  // waits for the caller's end while no node answers.
  request::Context Caller1() const {
    auto [bounded, cancel] = Caller(1).WithTimeout(std::chrono::seconds(60));
    return bounded.WithValue(request::CtxKeyTolvarClusterID, std::int32_t{2});
  }
  void Answer(std::string body, std::string count) {
    cluster_.Node(0).Route("GET", "/find/",
                           fakes::LumbraAnswer{200, {{"Content-Type", "application/json"},
                                                     {"X-Tolvar-Search-Result-Count", std::move(count)}},
                                               std::move(body)});
  }

  fakes::LumbraCluster cluster_{1};
  std::shared_ptr<server::LumbraViews> views_;
  std::shared_ptr<Service> service_;
};

TEST_F(GatewayTest, SearchAndLookupThroughTheGateway) {
  Answer(fmt::format(R"([{{"uuid":"{0}","check_tags":["__check_id:9","env:prod"],"metric_name":"cpu","type":"numeric",)"
                     R"("account_id":1,"activity":[[1,2]]}},{{"uuid":"{1}","metric_name":"cpu","type":"numeric",)"
                     R"("account_id":1}}])",
                     kU9, kU10),
         "40");
  auto page = service_->GetMetricSearch(Caller1(), "search=cpu&size=1&order=uuid&start=now-1d");
  ASSERT_TRUE(page.has_value()) << page.error().Text();
  EXPECT_EQ(page->Total, 40);
  EXPECT_TRUE(page->More);
  ASSERT_EQ(page->Metrics.size(), 1u);
  EXPECT_EQ(page->Metrics[0].CID, "/metric/9_cpu");
  EXPECT_EQ(page->Metrics[0].Units, std::optional<std::string>("%"));
  EXPECT_EQ(page->Metrics[0].BrokerName, "grp-a");

  auto requests = cluster_.Node(0).Requests("/find/");
  ASSERT_EQ(requests.size(), 1u);
  const std::string& target = requests[0].Target;
  EXPECT_TRUE(target.starts_with("/find/1/tags?query=")) << target;
  auto values = toolkit::ParseQuery(target.substr(target.find('?') + 1));
  ASSERT_TRUE(values.has_value());
  EXPECT_EQ(values->at("query").front(), "and(b\"X19uYW1l\":b\"Y3B1\")");
  EXPECT_EQ(values->at("activity_start_secs").front(), "now-1d");
  EXPECT_EQ(values->at("activity_end_secs").front(), "now");

  IDRequest req{.CheckUUID = kU10, .MetricName = "cpu"};
  auto one = service_->GetMetricByID(Caller1(), req);
  ASSERT_TRUE(one.has_value()) << one.error().Text();
  // The node answers every search alike: the first item of the name is taken.
  EXPECT_EQ(one->CID, "/metric/9_cpu");
  EXPECT_EQ(one->Status, "active");
  const std::string lookup = cluster_.Node(0).Requests("/find/").back().Target;
  auto asked = toolkit::ParseQuery(lookup.substr(lookup.find('?') + 1));
  ASSERT_TRUE(asked.has_value());
  EXPECT_NE(asked->at("query").front().find(tolvarkit::EncodeBase64(kU10)), std::string::npos);
  EXPECT_EQ(asked->count("activity_start_secs"), 0u);
}

}  // namespace
}  // namespace dravik::metric::testing_metric
