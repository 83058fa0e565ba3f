// PromQL-style queries through the gateway: validation before anything runs, the error records of
// each failure, the rebuilt data of instant and range answers, and answers read from the cache.
#include <thread>

#include <nlohmann/json.hpp>

#include "config/keys_lumbra.h"
#include "fakes/lumbra_cluster.h"
#include "gateway_fixture.h"

namespace dravik::lumbra {
namespace {

using namespace std::chrono_literals;
using testing::GatewayTest;
using testing::HostPort;

constexpr const char* kPath = "/extension/lua/public/zelk_v1";

// Puts a one-node fake cluster behind cluster 2 and prepares one instant query with its cache key.
// Tests script the node with Answer and then query through a gateway as account 10.
class PromQLTest : public GatewayTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(GatewayTest::SetUp());
    // The base set-up must have run first, since it opens the database and inserts the row updated
    // here. The host has to be in place before a gateway builds its client for cluster 2.
    Hosts(2, {HostPort(cluster.URL(0))});
    instant.AccountID = "10";
    // The fixture's address goes into the query text to make a clash with another run's entry in
    // the shared memcached unlikely.
    instant.Query = "up{job=\"" + std::to_string(reinterpret_cast<std::uintptr_t>(this)) + "\"}";
    // The key is derived from the query text, so a test that changes the query must derive it
    // again, or it would clear the wrong entry.
    key = cache::KeyLumbraPromQLInstantQuery("10", "", "", instant.Query);
    (void)mc->Delete(request::Context(), key);
  }
  void TearDown() override {
    (void)mc->Delete(request::Context(), key);
    GatewayTest::TearDown();
  }
  static request::Context Caller() { return Account(10).WithValue(request::CtxKeyTolvarClusterID, std::int32_t{2}); }
  void Answer(int status, std::string body, std::chrono::milliseconds delay = 0ms) {
    cluster.Node(0).Route("POST", kPath, fakes::LumbraAnswer{status, {}, std::move(body), false, delay});
  }
  // Valid just for failures of a query that was started: a validation failure holds the other
  // alternative, and std::get would throw. Callers check first that Err is set.
  static const PromQLError& Failure(const PromQLAnswer& a) { return std::get<PromQLError>(*a.Err); }

  fakes::LumbraCluster cluster{1};
  PromQLInstantQuery instant;
  std::string key;
};

// These failures are plain system errors, not PromQL error records. The null query is tested
// before the label name, so an empty name with a null query reports the null.
TEST_F(PromQLTest, ValidationComesFirst) {
  auto g = Gateway(true, true, true);
  PromQLLabelQuery label;
  PromQLSeriesQuery series;
  struct Case {
    PromQLAnswer got;
    std::string message;
  } cases[] = {
      {g->GetPromQLInstantQuery(Caller(), nullptr), "invalid PromQL instant query: null"},
      {g->GetPromQLRangeQuery(Caller(), nullptr), "invalid PromQL range query: null"},
      {g->GetPromQLSeriesQuery(Caller(), nullptr), "invalid PromQL series query: null"},
      {g->GetPromQLSeriesQuery(Caller(), &series), "invalid PromQL series query: missing match[]"},
      {g->GetPromQLLabelQuery(Caller(), nullptr), "invalid PromQL label query: null"},
      {g->GetPromQLLabelValuesQuery(Caller(), "", nullptr), "invalid PromQL label values query: null"},
      {g->GetPromQLLabelValuesQuery(Caller(), "", &label), "invalid PromQL label values query: missing label name"},
      {g->GetPromQLMetadataQuery(Caller(), nullptr), "invalid PromQL metadata query: null"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.got.Err) << c.message;
    const auto* e = std::get_if<errors::Error>(&*c.got.Err);
    ASSERT_NE(e, nullptr) << c.message;
    EXPECT_EQ(e->CodeName, "InvalidValue");
    EXPECT_EQ(e->Msg, c.message);
  }
  // All the calls ran while the table was built, so these two checks cover every case: no request
  // reached the node and no span was finished.
  EXPECT_EQ(cluster.Node(0).Hits(), 0u);
  EXPECT_TRUE(spans.Finished().empty());
}

TEST_F(PromQLTest, FailuresBecomeErrorRecords) {
  // The cache is off so that each query has to reach the node.
  auto g = Gateway(false, true, true);
  ASSERT_TRUE(g->client(Caller()));
  Answer(400, R"({"status":"error","user_error":{"message":"Query TIMEOUT"}})");
  auto refused = g->GetPromQLInstantQuery(Caller(), &instant);
  ASSERT_TRUE(refused.Err);
  EXPECT_EQ(Failure(refused), (PromQLError{"error", "", "zelk", "Query TIMEOUT", {}}));
  ASSERT_TRUE(refused.Response);  // the answer comes beside the error
  // The node's text has TIMEOUT in capitals and still counts as a timeout on the database's side.
  EXPECT_EQ(Counter("lumbra_timeouts", "promql_instant", "2", "lumbra"), 1u);

  Answer(500, "not json");
  auto other = g->GetPromQLInstantQuery(Caller(), &instant);
  ASSERT_TRUE(other.Err);
  EXPECT_EQ(Failure(other).ErrorType, "database");
  // When the body cannot be read as an answer, the record's error text is itself a JSON object
  // with the system error's code and message.
  auto inner = json::Read(Failure(other).Err);
  ASSERT_TRUE(inner) << Failure(other).Err;
  EXPECT_EQ((*inner)["code"], "Database");
  EXPECT_EQ((*inner)["message"], "unable to get PromQL instant query results");

  Answer(200, "{}", kLateAnswer);
  auto [ctx, cancel] = Caller().WithCancel();
  // The cancel comes from a second thread because the query blocks this one. The jthread joins at
  // the end of the test, so it cannot outlive it.
  std::jthread canceller([c = cancel] {
    std::this_thread::sleep_for(200ms);
    c();
  });
  const auto began = std::chrono::steady_clock::now();
  auto cancelled = g->GetPromQLInstantQuery(ctx, &instant);
  EXPECT_LT(Since(began), kEndsBefore);
  ASSERT_TRUE(cancelled.Err);
  // A cancelled call is worded and counted like an expired one, with "api" as the source, unlike
  // the database's own timeout above.
  EXPECT_EQ(Failure(cancelled), (PromQLError{"error", "", "context", "context timeout exceeded", {}}));
  EXPECT_EQ(Counter("lumbra_timeouts", "promql_instant", "2", "api"), 1u);

  // Account 11 is suspended, so no client can be made; the record names that step and not the 403
  // behind it.
  auto stranger = g->GetPromQLInstantQuery(Account(11), &instant);
  ASSERT_TRUE(stranger.Err);
  EXPECT_EQ(Failure(stranger), (PromQLError{"error", "", "database", "unable to create Lumbra client", {}}));
}

// The zero minimum execution time lets even the fake node's quick answers into the cache, which
// the second query of each case relies on.
TEST_F(PromQLTest, InstantDataIsRebuiltAndCachedAsStored) {
  config::SetInteger(config::keys::LumbraZELKCacheExpiration, 60);
  config::Set(config::keys::LumbraZELKCacheMinExecutionTime, "0s");
  auto g = Gateway(true, true, true);
  // An unknown field is dropped, and a lower-case resulttype is accepted as resultType. When
  // resultType is not a string the object is kept whole, with its keys in sorted order, and data
  // that is not an object passes through as it is.
  struct Case {
    std::string data;
    std::string want;
  } cases[] = {
      {R"({"resultType":"vector","result":[1],"extra":true})", R"({"resultType":"vector","result":[1]})"},
      {R"({"resulttype":"matrix","result":[]})", R"({"resultType":"matrix","result":[]})"},
      {R"({"resultType":5,"resulttype":"x","result":[]})", R"({"result":[],"resultType":5,"resulttype":"x"})"},
      {R"([1,2])", R"([1,2])"},
  };
  for (const auto& c : cases) {
    (void)mc->Delete(request::Context(), key);
    Answer(200, R"({"status":"success","data":)" + c.data + R"(,"warnings":["w"]})");
    auto fresh = g->GetPromQLInstantQuery(Caller(), &instant);
    ASSERT_FALSE(fresh.Err) << c.data;
    ASSERT_TRUE(fresh.Response && fresh.Response->Data);
    EXPECT_EQ(json::Write(*fresh.Response->Data), c.want) << c.data;
    // The entry must be stored before the second query looks for it. The gateway stays usable
    // after Close: the second query and the next case both go through it.
    g->Close();
    auto cached = g->GetPromQLInstantQuery(Caller(), &instant);
    EXPECT_TRUE(cached.Cached) << c.data;
    ASSERT_TRUE(cached.Response && cached.Response->Data);
    EXPECT_EQ(json::Write(*cached.Response->Data), c.want) << c.data;
  }
  // Eight queries ran, two for each case, but answers from the cache count neither as requests nor
  // as warnings.
  EXPECT_EQ(Counter("lumbra_requests", "promql_instant", "2"), 4u);
  EXPECT_EQ(Counter("promql_warning", "promql_instant", "2", "", "operations"), 4u);
}

}  // namespace
}  // namespace dravik::lumbra
