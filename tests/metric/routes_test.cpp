// The metric routes through the public listener, the chain and the router, over a stand-in
// service.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "auth/stub_auth.h"
#include "server/health_fixture.h"
#include "server/routes/metric.h"

namespace dravik::server {
namespace {

using testing_support::RoutesServer;
using testing_support::Send;

const std::string kUUID = "00000000-0000-4000-8000-000000000009";

// Each override copies its input into a member and gives back a prepared value, so a test can set
// the answer before a call and check afterwards what the router parsed. The member that changed
// shows which branch the router took.
class FakeMetrics final : public MetricService {
 public:
  errors::Result<metric::MetricPage> GetMetricSearch(const request::Context&, std::string_view rawQuery) override {
    // The query is stored as an owned string because a string_view need not stay valid after the
    // call. GetSearch appends to the same list, so an entry here does not tell the two apart.
    raw.emplace_back(rawQuery);
    return page;
  }
  errors::Result<metric::MetricPage> GetMetrics(const request::Context&, metric::QueryRequest& req) override {
    searched = req;
    // The same page answers the GET search, so setting page once drives both list routes.
    return page;
  }
  errors::Result<metric::SearchResult> GetSearch(const request::Context&, std::string_view rawQuery) override {
    raw.emplace_back(rawQuery);
    return search;
  }
  errors::Result<metric::QueryResult> GetQuery(const request::Context&, std::string_view rawQuery) override {
    parsed.emplace_back(rawQuery);
    // The fixed name makes the body {"metric":"cpu"} a sign that the parse branch answered.
    return metric::QueryResult{.Metric = "cpu"};
  }
  errors::Result<metric::Metric> GetMetricByID(const request::Context&, metric::IDRequest& req) override {
    looked = req;
    return one;
  }
  errors::Result<metric::Metric> SaveMetric(const request::Context&, const metric::Metric& m) override {
    saved = m;
    return one;
  }

  // It starts as a successful empty page, so a test that sets nothing sees "[]" and a count of 0.
  errors::Result<metric::MetricPage> page = metric::MetricPage{};
  metric::SearchResult search;
  // These are the three fields that the short form prints, so its whole body can be compared as
  // text.
  metric::Metric one{.CID = "/metric/9_cpu", .MetricName = "cpu", .MetricType = "numeric"};
  std::vector<std::string> raw, parsed;
  // These optionals stay empty until their method runs, which tells "not called" apart from
  // "called with default values".
  std::optional<metric::QueryRequest> searched;
  std::optional<metric::IDRequest> looked;
  std::optional<metric::Metric> saved;
};

class MetricRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::ApplyBaseSettings();
    // The factories are shared by the whole process, so the old ones must be saved before they are
    // replaced. srv_ is a member and already built at this point; the replacements count for
    // lookups made from here on.
    saved_ = getMetricService;
    savedAuth_ = getAuthService;
    // The lambda holds its own shared_ptr to the same object as fake_, so whatever a test later
    // sets on fake_ is what the server sees.
    getMetricService = [f = fake_](Server&) -> std::shared_ptr<MetricService> { return f; };
    getAuthService = [](Server&) -> std::shared_ptr<AuthService> {
      return std::make_shared<auth::testing::StubAuthService>(
          "metric-token", request::TokenClaims{.AccountID = 5, .UserID = 1, .Perm = request::PermSuper});
    };
  }
  void TearDown() override {
    // Without this, later tests in the process would keep getting this fixture's services.
    // GoogleTest destroys the fixture's members after TearDown, so srv_ still exists here.
    getMetricService = saved_;
    getAuthService = savedAuth_;
  }
  testing_support::Answer Call(const std::string& method, const std::string& path, const std::string& body = {}) {
    // Sends the token that the stub knows, so the call runs with its claims: account 5, user 1,
    // super permission. A test that wants no caller uses Send directly.
    return Send(method, srv_.Public(path), body, {"X-Qorvanta-Auth-Token: metric-token"});
  }
  static bool Holds(const testing_support::Answer& a, const std::string& text) {
    return a.body.find(text) != std::string::npos;
  }

  // Members are destroyed in reverse order, so srv_ goes first, while settings_ and the fake still
  // exist.
  std::shared_ptr<FakeMetrics> fake_ = std::make_shared<FakeMetrics>();
  MetricServiceFactory saved_;
  AuthServiceFactory savedAuth_;
  testing_support::BaseSettings settings_;
  RoutesServer srv_;
};

TEST_F(MetricRoutesTest, SearchListWithItsHeadersAndForms) {
  auto empty = Call("GET", "/metric");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "[]\n");
  EXPECT_EQ(empty.Header("x-tolvar-search-result-count"), "0");
  EXPECT_EQ(empty.Header("x-qorvanta-more-items"), "");

  // Total is 40 with a single metric in the list, so the count header must come from Total and not
  // from the list's length.
  fake_->page = metric::MetricPage{.Metrics = {fake_->one}, .Total = 40, .More = true};
  // The value of format is matched without regard to case, unlike its name.
  auto min = Call("GET", "/v3/metrics/api/?search=cpu&format=MIN");
  EXPECT_EQ(min.status, 200);
  EXPECT_EQ(min.body, "[{\"_cid\":\"/metric/9_cpu\",\"_metric_name\":\"cpu\",\"_metric_type\":\"numeric\"}]\n");
  EXPECT_EQ(min.Header("x-tolvar-search-result-count"), "40");
  EXPECT_EQ(min.Header("x-qorvanta-more-items"), "true");
  // The service gets the query text as sent, without the question mark and with the format
  // parameter still in it.
  EXPECT_EQ(fake_->raw.back(), "search=cpu&format=MIN");
  // Only the lower-case name selects the short form.
  auto full = Call("GET", "/metric/?search=cpu&Format=min");
  EXPECT_TRUE(Holds(full, "\"_check_tags\":null")) << full.body;

  // Once Count is set, the body is the count object and no longer a list.
  fake_->page = metric::MetricPage{.Total = 1, .Count = metric::FindTagsCount{.Count = 7, .Estimate = true}};
  auto count = Call("GET", "/metric?search=cpu&count_only=1");
  EXPECT_EQ(count.body, "{\"count\":7,\"estimate\":true}\n");

  // Parsing is on when the lower-case name is present with a value other than "false" in either
  // case. So "0" and a bare name turn it on, while Parse_Only=1 is a different parameter and
  // leaves it off.
  for (const auto& [query, parses] : std::vector<std::pair<std::string, bool>>{
           {"parse_only=false&search=cpu", false}, {"parse_only=FALSE", false}, {"parse_only=0", true},
           {"parse_only", true}, {"Parse_Only=1", false}}) {
    // The list grows across the loop, so the size is compared per query: "parse_only=0" takes it
    // from 0 to 1, the bare name from 1 to 2.
    const auto before = fake_->parsed.size();
    auto a = Call("GET", "/metric?" + query);
    EXPECT_EQ(a.status, 200) << query;
    EXPECT_EQ(fake_->parsed.size() > before, parses) << query;
    if (parses) {
      EXPECT_EQ(a.body, "{\"metric\":\"cpu\"}\n");
    }
  }
}

TEST_F(MetricRoutesTest, OneMetricByPath) {
  // The last path part is split into check and metric name at the underscore. The upper-case A
  // that ends the UUID must reach the service as a lower-case a.
  auto byUUID = Call("GET", "/metric/" + std::string("00000000-0000-4000-8000-00000000000A") + "_cpu?format=Min&latest=1");
  EXPECT_EQ(byUUID.status, 200);
  EXPECT_EQ(byUUID.Header("x-tolvar-search-result-count"), "1");
  EXPECT_EQ(byUUID.body, "{\"_cid\":\"/metric/9_cpu\",\"_metric_name\":\"cpu\",\"_metric_type\":\"numeric\"}\n");
  ASSERT_TRUE(fake_->looked.has_value());
  EXPECT_EQ(fake_->looked->CheckUUID, "00000000-0000-4000-8000-00000000000a");
  EXPECT_EQ(fake_->looked->Latest, 1);

  // The path is decoded and the name trimmed: "9_%20cpu|ST[env:prod]%20" gives check id 9 and the
  // name "cpu|ST[env:prod]". A negative active_start is accepted.
  auto byID = Call("GET", "/v3/metrics/api/9_%20cpu|ST[env:prod]%20?active_start=-5&limit=3&account_id=2");
  EXPECT_EQ(byID.status, 200) << byID.body;
  EXPECT_EQ(fake_->looked->CheckID, 9);
  // A numeric check part fills CheckID and leaves the UUID empty; the service receives one or the
  // other.
  EXPECT_EQ(fake_->looked->CheckUUID, "");
  EXPECT_EQ(fake_->looked->MetricName, "cpu|ST[env:prod]");
  EXPECT_EQ(fake_->looked->ActiveStart, -5);
  EXPECT_EQ(fake_->looked->Limit, 3);

  // Id 0 is a valid number for the route, which passes it on and leaves the judgement to the
  // service.
  auto zero = Call("GET", "/metric/0_cpu");
  EXPECT_EQ(zero.status, 200);
  EXPECT_EQ(fake_->looked->CheckID, 0);

  // Without an underscore the whole part is reported as the id; "x1" is neither a number nor a
  // UUID. "%20" trims to an empty name, so that message ends right after its space. The query
  // values must be integers, which 1.5 is not.
  const std::vector<std::pair<std::string, std::string>> refused{
      {"/metric/search", "invalid id value search"},
      {"/metric/x1_cpu", "invalid id value check part x1"},
      {"/metric/9_%20", "invalid metric name "},
      {"/metric/9_cpu?activity=x", "invalid activity value"},
      {"/metric/9_cpu?active_start=1.5", "invalid active_start value"},
  };
  for (const auto& [path, message] : refused) {
    auto a = Call("GET", path);
    EXPECT_EQ(a.status, 400) << path;
    EXPECT_TRUE(Holds(a, "\"message\":\"" + message + "\"")) << path << ": " << a.body;
  }
}

TEST_F(MetricRoutesTest, UnitsUpdateTakesTheMetricOfThePath) {
  // The body names another metric, /metric/1_other, and the path wins. A null _check_tags is
  // accepted.
  auto a = Call("PUT", "/metric/9_cpu", R"({"_cid":"/metric/1_other","units":"ms","_check_tags":null})");
  EXPECT_EQ(a.status, 200) << a.body;
  ASSERT_TRUE(fake_->saved.has_value());
  EXPECT_EQ(fake_->saved->CID, "/metric/9_cpu");
  EXPECT_EQ(fake_->saved->Units, std::optional<std::string>("ms"));
  auto v3 = Call("PUT", "/v3/metrics/api/" + kUUID + "_cpu", "{}");
  EXPECT_EQ(v3.status, 200);
  // Both path prefixes end in the same CID form, "/metric/" followed by the last path part, so the
  // service never sees the v3 prefix in this update.
  EXPECT_EQ(fake_->saved->CID, "/metric/" + kUUID + "_cpu");

  auto latest = Call("PUT", "/metric/9_cpu", R"({"latest":{"numeric":[[1,"x"]]}})");
  EXPECT_EQ(latest.status, 400);
  // The message quotes the refused pair as JSON. Inside the JSON response its quotes are escaped
  // once more, hence the backslashes in the expected text.
  EXPECT_TRUE(Holds(latest, "invalid latest numeric value: [1,\\\"x\\\"]")) << latest.body;
  // The bodies are a cut-off object, a wrong field type and a null. The last is valid JSON but no
  // object, and it gets the same decode error.
  for (const std::string body : {"{", R"({"units":5})", "null"}) {
    auto bad = Call("PUT", "/metric/9_cpu", body);
    EXPECT_EQ(bad.status, 400) << body;
    EXPECT_TRUE(Holds(bad, "unable to decode request JSON: ")) << bad.body;
  }
}

TEST_F(MetricRoutesTest, SearchView) {
  // Total 3 against one data entry makes the more-items header "true". With Total lowered to 1
  // below, nothing is left over and the header is empty.
  fake_->search = metric::SearchResult{.Data = {metric::SearchData{.MetricName = "cpu"}}, .Total = 3, .Query = "cpu"};
  auto a = Call("GET", "/v3/metrics?search=cpu");
  EXPECT_EQ(a.status, 200);
  // Comparing the full text also pins the key order. The timestamp and the Lumbra query are unset
  // here and do not appear.
  EXPECT_EQ(a.body, "{\"data\":[{\"metric_name\":\"cpu\"}],\"total\":3,\"query\":\"cpu\",\"activity_start_secs\":\"\","
                    "\"activity_end_secs\":\"\"}\n");
  EXPECT_EQ(a.Header("x-tolvar-search-result-count"), "3");
  EXPECT_EQ(a.Header("x-qorvanta-more-items"), "true");
  fake_->search.Total = 1;
  auto all = Call("GET", "/v3/metrics/?search=cpu");
  EXPECT_EQ(all.Header("x-qorvanta-more-items"), "");
  // An empty value after the equals sign still turns parsing on, just like the bare name.
  auto parse = Call("GET", "/v3/metrics?parse_only=");
  EXPECT_EQ(parse.body, "{\"metric\":\"cpu\"}\n");
}

TEST_F(MetricRoutesTest, PostSplitsLookupsFromSearches) {
  // A check UUID together with a metric name makes the body a lookup, so the answer is a single
  // object with count 1 and not a list.
  auto lookup = Call("POST", "/metric/search", R"({"check_uuid":")" + kUUID + R"(","metric_name":"cpu","format":"MIN"})");
  EXPECT_EQ(lookup.status, 200);
  EXPECT_EQ(lookup.Header("x-tolvar-search-result-count"), "1");
  EXPECT_EQ(lookup.body, "{\"_cid\":\"/metric/9_cpu\",\"_metric_name\":\"cpu\",\"_metric_type\":\"numeric\"}\n");
  EXPECT_EQ(fake_->looked->CheckUUID, kUUID);
  // Still empty, which proves that the lookup did not also run a search.
  EXPECT_FALSE(fake_->searched.has_value());

  // A check id given as text is no lookup: the body is a search, taken as given.
  auto text = Call("POST", "/v3/metrics/api/search/", R"({"check_id":"12","search":"cpu","ver":"v2"})");
  EXPECT_EQ(text.status, 200);
  EXPECT_EQ(text.body, "[]\n");
  ASSERT_TRUE(fake_->searched.has_value());
  EXPECT_EQ(fake_->searched->Search, "cpu");
  EXPECT_EQ(fake_->searched->Ver, "v2");
  // Fields left out of the body arrive as 0; the route puts in no defaults of its own.
  EXPECT_EQ(fake_->searched->Size, 0);
  EXPECT_EQ(fake_->searched->Limit, 0);
  EXPECT_EQ(fake_->searched->Activity, 0);

  fake_->page = metric::MetricPage{.Metrics = {fake_->one}, .Total = 1};
  auto min = Call("POST", "/metric/search/", R"({"search":"cpu","format":"min"})");
  EXPECT_EQ(min.body, "[{\"_cid\":\"/metric/9_cpu\",\"_metric_name\":\"cpu\",\"_metric_type\":\"numeric\"}]\n");

  // Broken JSON, JSON that is no object and a number given as text all end in the same error code,
  // so a client sees one kind of refusal.
  for (const std::string body : {"null", "[1]", R"({"size":"5"})", "{"}) {
    auto bad = Call("POST", "/metric/search", body);
    EXPECT_EQ(bad.status, 400) << body;
    EXPECT_TRUE(Holds(bad, "\"code\":\"InvalidValue\"")) << bad.body;
  }
}

TEST_F(MetricRoutesTest, OtherPathsAndMethodsAreNotFound) {
  // Near misses: longer or mixed-up prefixes, an update without a metric in the path, a POST
  // without /search, and methods that have no route.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/metrics"}, {"GET", "/metric_old"}, {"GET", "/v3/metric"}, {"PUT", "/metric/"},
           {"POST", "/metric"}, {"DELETE", "/metric/9_cpu"}, {"PATCH", "/metric/9_cpu"}, {"POST", "/v3/metrics"},
           {"GET", "/v3/metrics/other"}}) {
    auto a = Call(method, path);
    EXPECT_EQ(a.status, 404) << method << " " << path;
  }
  // A 404 must come from the router itself, before a lookup reaches the service.
  EXPECT_FALSE(fake_->looked.has_value());
}

TEST_F(MetricRoutesTest, NoServiceAndNoCaller) {
  // Replaces the factory set by SetUp; TearDown still restores the one saved before that.
  getMetricService = [](Server&) -> std::shared_ptr<MetricService> { return nullptr; };
  auto a = Call("GET", "/metric?search=cpu");
  EXPECT_EQ(a.status, 503);
  auto anonymous = Send("GET", srv_.Public("/metric?search=cpu"));
  // Integer division accepts the whole 4xx range, for example 401 / 100 = 4. The service is still
  // null here, so getting no 503 shows that the caller is checked first.
  EXPECT_EQ(anonymous.status / 100, 4);
}

}  // namespace
}  // namespace dravik::server
