// The metric cluster routes through the public listener, the chain and the router, over a
// stand-in service.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "auth/stub_auth.h"
#include "server/health_fixture.h"
#include "server/routes/metric_cluster.h"

namespace dravik::server {
namespace {

using testing_support::RoutesServer;
using testing_support::Send;

// Sends HTTP requests to the metric cluster routes and checks both the answer and what reached the
// service behind them. FakeClusters records the ids, extra, raw queries and saved cluster it is
// given, and answers deletes and lists from fields a test sets beforehand. The fixture swaps the
// global factories for the service and for authentication, and restores them after each test.
// Where a recording stays unchanged, the request was refused before it got to the service.
class FakeClusters final : public MetricClusterService {
 public:
  errors::Result<std::int64_t> DeleteMetricCluster(const request::Context&, std::int32_t id) override {
    ids.push_back(id);
    return deleted;
  }
  errors::Result<metric::MetricCluster> GetMetricClusterByID(const request::Context&, std::int32_t id,
                                                             std::string_view e) override {
    ids.push_back(id);
    // Copies the text, because the view may not outlive the call and the test reads it after the
    // answer has come back.
    extra = std::string(e);
    // The angle brackets let a test see how the route escapes HTML characters in JSON.
    return metric::MetricCluster{.CID = "/metric_cluster/" + std::to_string(id), .Name = "<web>"};
  }
  errors::Result<metric::MetricClusters> GetMetricClusters(const request::Context&, std::string_view rawQuery) override {
    queries.emplace_back(rawQuery);
    return list;
  }
  errors::Result<metric::MetricCluster> SaveMetricCluster(const request::Context&, const metric::MetricCluster& c) override {
    saved = c;
    return c;
  }

  // One removed cluster by default; a test puts an error here to drive the failing path.
  errors::Result<std::int64_t> deleted = 1;
  metric::MetricClusters list;
  // Filled by deletes and single reads in call order. Saves leave it alone and show up in saved.
  std::vector<std::int32_t> ids;
  std::vector<std::string> queries;
  std::string extra;
  // Stays empty until a save arrives, so a save that never came differs from one with an empty
  // record.
  std::optional<metric::MetricCluster> saved;
};

class MetricClusterRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::ApplyBaseSettings();
    // Both factories are globals that outlive the test, so the old ones are kept for TearDown to
    // put back.
    saved_ = getMetricClusterService;
    savedAuth_ = getAuthService;
    // The lambda shares fake_, so the service the routes call is the same object the test
    // inspects.
    getMetricClusterService = [f = fake_](Server&) -> std::shared_ptr<MetricClusterService> { return f; };
    getAuthService = [](Server&) -> std::shared_ptr<AuthService> {
      // This token has to match the one Call puts in its header.
      return std::make_shared<auth::testing::StubAuthService>(
          "cluster-token", request::TokenClaims{.AccountID = 5, .UserID = 1, .Perm = request::PermSuper});
    };
  }
  void TearDown() override {
    getMetricClusterService = saved_;
    getAuthService = savedAuth_;
  }
  testing_support::Answer Call(const std::string& method, const std::string& path, const std::string& body = {}) {
    return Send(method, srv_.Public(path), body, {"X-Qorvanta-Auth-Token: cluster-token"});
  }

  std::shared_ptr<FakeClusters> fake_ = std::make_shared<FakeClusters>();
  MetricClusterServiceFactory saved_;
  AuthServiceFactory savedAuth_;
  // Declared before srv_, so it is built ahead of the server and destroyed after it.
  testing_support::BaseSettings settings_;
  RoutesServer srv_;
};

TEST_F(MetricClusterRoutesTest, IdsInThePath) {
  // The plus sign is accepted and the id reaches the service as 42. The two extra parameters
  // arrive as one text, joined by a comma in request order.
  auto plus = Call("GET", "/metric_cluster/+42?extra=_matching_metrics&extra=_matching_uuid_metrics");
  EXPECT_EQ(plus.status, 200);
  EXPECT_EQ(plus.body,
            "{\"_cid\":\"/metric_cluster/42\",\"description\":\"\",\"name\":\"\\u003cweb\\u003e\",\"queries\":null,"
            "\"tags\":null}\n");
  EXPECT_EQ(fake_->extra, "_matching_metrics,_matching_uuid_metrics");
  // Zero is too low, 2147483648 is one above the largest int32, and the slash in 42/ counts as
  // part of the id. The message repeats the id as it was sent.
  for (const std::string id : {"0", "2147483648", "42/", "x"}) {
    auto a = Call("GET", "/metric_cluster/" + id);
    EXPECT_EQ(a.status, 400) << id;
    EXPECT_NE(a.body.find("\"message\":\"invalid id value " + id + "\""), std::string::npos) << a.body;
    EXPECT_EQ(Call("DELETE", "/metric_cluster/" + id).status, 400) << id;
    EXPECT_EQ(Call("PUT", "/metric_cluster/" + id, "{}").status, 400) << id;
  }
  // Only the first GET was recorded; a refused GET or DELETE that got through would have added its
  // id.
  EXPECT_EQ(fake_->ids, (std::vector<std::int32_t>{42}));
}

TEST_F(MetricClusterRoutesTest, ListAndItsMoreHeader) {
  fake_->list = metric::MetricClusters{.List = {metric::MetricCluster{.CID = "/metric_cluster/1"}}, .More = true};
  auto a = Call("GET", "/metric_cluster?size=1&extra=_matching_metrics");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.Header("x-qorvanta-more-items"), "true");
  // The query string is handed on unparsed, so reading size and extra is left to the service.
  EXPECT_EQ(fake_->queries.back(), "size=1&extra=_matching_metrics");
  fake_->list = metric::MetricClusters{};
  auto empty = Call("GET", "/metric_cluster/");
  // An empty list is written as [], not null, and without More the header reads as empty.
  EXPECT_EQ(empty.body, "[]\n");
  EXPECT_EQ(empty.Header("x-qorvanta-more-items"), "");
}

TEST_F(MetricClusterRoutesTest, BodiesOfSaves) {
  auto post = Call("POST", "/metric_cluster", R"({"_cid":"/metric_cluster/7","name":"web","queries":[{"query":"cpu"}]})");
  EXPECT_EQ(post.status, 200);
  ASSERT_TRUE(fake_->saved.has_value());
  // A create drops the _cid of the body, so 7 never reaches the service.
  EXPECT_EQ(fake_->saved->CID, "");
  EXPECT_EQ(fake_->saved->Queries.size(), 1u);

  // The id in the path wins over the one in the body, and text after the first JSON value is
  // ignored.
  auto put = Call("PUT", "/metric_cluster/9", R"({"_cid":"/metric_cluster/7","name":"web"} trailing)");
  EXPECT_EQ(put.status, 200);
  EXPECT_EQ(fake_->saved->CID, "/metric_cluster/9");
  EXPECT_TRUE(fake_->saved->Queries.empty());

  for (const std::string body : {"null", "{", R"({"name":5})", "[]"}) {
    auto bad = Call("POST", "/metric_cluster/", body);
    EXPECT_EQ(bad.status, 400) << body;
    EXPECT_NE(bad.body.find("\"code\":\"InvalidValue\""), std::string::npos) << bad.body;
  }
  auto null = Call("PUT", "/metric_cluster/9", "null");
  EXPECT_NE(null.body.find("\"message\":\"invalid metric cluster\""), std::string::npos) << null.body;
}

TEST_F(MetricClusterRoutesTest, DeleteAnswersInKeyOrder) {
  auto a = Call("DELETE", "/metric_cluster/12");
  EXPECT_EQ(a.status, 200);
  // The keys come in alphabetical order; id is taken from the path and number is the count the
  // service returned.
  EXPECT_EQ(a.body, "{\"id\":12,\"message\":\"metric cluster deleted\",\"number\":1,\"type\":\"delete\"}\n");
  fake_->deleted = std::unexpected(errors::New(errors::ErrNotFound, "metric cluster not found"));
  auto gone = Call("DELETE", "/metric_cluster/12");
  EXPECT_EQ(gone.status, 404);
  EXPECT_NE(gone.body.find("metric cluster not found"), std::string::npos);
}

TEST_F(MetricClusterRoutesTest, OtherMethodsAndPathsAreNotFound) {
  // A known path with the wrong method answers 404, not 405. Creating takes no id, while updating
  // and deleting need one.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"PATCH", "/metric_cluster/1"}, {"POST", "/metric_cluster/1"}, {"PUT", "/metric_cluster"},
           {"DELETE", "/metric_cluster/"}, {"GET", "/metric_clusters"}}) {
    EXPECT_EQ(Call(method, path).status, 404) << method << " " << path;
  }
  // Replaced after the server was built and still in effect, so the factory is not consulted
  // before the request. A null service answers 503.
  getMetricClusterService = [](Server&) -> std::shared_ptr<MetricClusterService> { return nullptr; };
  EXPECT_EQ(Call("GET", "/metric_cluster/1").status, 503);
}

}  // namespace
}  // namespace dravik::server
