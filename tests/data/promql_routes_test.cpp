// The PromQL routes through the listener, the chain and the router, over the real data service
// factory and a fake gateway view: the route table, the GET and POST readings, the answers and
// the failures in their own forms.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "auth/stub_auth.h"
#include "config/keys_service.h"
#include "data/fake_lumbra.h"
#include "server/health_fixture.h"
#include "server/routes/auth.h"

namespace dravik::server {
namespace {

using testing_support::RoutesServer;
using testing_support::Send;

// The server's gateway as the routes find it: the data view is the fake, and every account has a
// cluster, so the chain lets callers through.
class ViewsGateway final : public LumbraGateway, public data::testing::FakeLumbra {
 public:
  // The fake holds no connection, so there is nothing to release, and the test can go on reading
  // it through its own shared pointer.
  void Close() override {}
  errors::Result<std::int32_t> GetLumbraClusterID(const request::Context&, std::int32_t) override { return 1; }
};

// The data is given as JSON text. The warning contains "<" on purpose, so that the answers show
// whether text outside the data is escaped too.
std::shared_ptr<const lumbra::PromQLResponse> Envelope(const std::string& data) {
  auto r = std::make_shared<lumbra::PromQLResponse>();
  r->Status = "success";
  r->Data = std::make_shared<const json::Value>(json::Read(data).value());
  r->Warnings = {"a<b"};
  return r;
}

// Runs the server with two global factories replaced: one signs in a fixed token, the other hands
// out the gateway that the test holds. A test sets gateway_->promql as the next outcome, sends a
// request, and then reads from the gateway which operation was reached and with which parameters.
// Those records stay until the next call overwrites them, so tests that expect no call reset them
// first.
class PromQLRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_support::ApplyBaseSettings();
    // Both factories are globals shared with other suites, so the old ones are kept for TearDown.
    // The replacements must be in place before ConnectLumbra, which calls the gateway factory.
    savedAuth_ = getAuthService;
    savedGateway_ = newLumbraClient;
    // The caller is account 5 with read permission. Tests send account_id=99 to prove that the
    // account is taken from these claims and not from the request.
    getAuthService = [](Server&) -> std::shared_ptr<AuthService> {
      return std::make_shared<auth::testing::StubAuthService>(
          "promql-token", request::TokenClaims{.AccountID = 5, .UserID = 1, .Perm = request::PermRead});
    };
    // The lambda keeps its own reference to gateway_, so the server works on the same object that
    // the tests inspect.
    newLumbraClient = [g = gateway_](Server&) -> std::shared_ptr<LumbraGateway> { return g; };
    srv_ = std::make_unique<RoutesServer>();
    ASSERT_TRUE(srv_->Get().ConnectLumbra());
    // The outcome is a response, a flag for a cached result and an optional failure. This default
    // is a plain success that did not come from the cache.
    gateway_->promql = {Envelope(R"({"resultType":"vector","result":[]})"), false, std::nullopt};
  }
  void TearDown() override {
    // The server goes first, while the factories it was built with are still installed; only then
    // are the globals put back.
    srv_.reset();
    getAuthService = savedAuth_;
    newLumbraClient = savedGateway_;
  }
  testing_support::Answer Call(const std::string& method, const std::string& target, const std::string& body = {},
                               const std::string& contentType = "application/x-www-form-urlencoded") {
    return Send(method, srv_->Public(target), body,
                {"X-Qorvanta-Auth-Token: promql-token", "Content-Type: " + contentType});
  }
  testing_support::Answer PostJSON(const std::string& target, const std::string& body) {
    return Call("POST", target, body, "application/json");
  }
  // Without a "message" member the whole body is returned, so a failed comparison shows what was
  // really answered.
  static std::string Message(const testing_support::Answer& a) {
    auto doc = json::Read(a.body);
    return doc && doc->is_object() && doc->contains("message") ? (*doc)["message"].get<std::string>() : a.body;
  }

  std::shared_ptr<ViewsGateway> gateway_ = std::make_shared<ViewsGateway>();
  AuthServiceFactory savedAuth_;
  LumbraClientFactory savedGateway_;
  std::unique_ptr<RoutesServer> srv_;
};

TEST_F(PromQLRoutesTest, RouteTableUnderBothPrefixes) {
  // Each operation is tried under the short and the /api/v1 prefix, with one trailing slash
  // allowed. A second slash, an extra segment or an empty label name matches nothing. A wrong
  // method gives 404 as well, not 405, and HEAD is not served by the GET route.
  struct Case {
    std::string method, target;
    long status;
    std::string operation;  // the gateway operation reached, empty when none
  } cases[] = {
      {"GET", "/promql/query?query=up", 200, "instant"},
      {"GET", "/promql/api/v1/query/?query=up", 200, "instant"},
      {"POST", "/promql/api/v1/query_range/", 200, "range"},
      {"GET", "/promql/query_range", 200, "range"},
      {"GET", "/promql/series/?match[]=up", 200, "series"},
      {"POST", "/promql/api/v1/series", 200, "series"},
      {"GET", "/promql/labels", 200, "labels"},
      {"POST", "/promql/api/v1/labels/", 200, "labels"},
      {"GET", "/promql/metadata/", 200, "metadata"},
      {"POST", "/promql/api/v1/metadata", 200, "metadata"},
      {"GET", "/promql/label/job/values", 200, "label values"},
      {"POST", "/promql/api/v1/label/job/values/", 200, "label values"},
      {"GET", "/promql/status/buildinfo", 200, ""},
      {"GET", "/promql/api/v1/status/buildinfo/", 200, ""},
      {"POST", "/promql/status/buildinfo", 404, ""},
      {"HEAD", "/promql/query", 404, ""},
      {"PUT", "/promql/api/v1/query", 404, ""},
      {"DELETE", "/promql/labels", 404, ""},
      {"GET", "/promql", 404, ""},
      {"GET", "/promql/api/v1", 404, ""},
      {"GET", "/promql/query//", 404, ""},
      {"GET", "/promql/api/v1/query/more", 404, ""},
      {"GET", "/promql/querying", 404, ""},
      {"GET", "/promql/label//values", 404, ""},
      {"GET", "/promql/api/v1/label//values/", 404, ""},
      {"GET", "/promql/label/job/value", 404, ""},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so that an operation left over from the case before cannot make this
    // one pass.
    gateway_->lastOperation.clear();
    // One body serves every POST route: the expression for queries and a selector for series.
    const std::string body = c.method == "POST" ? "query=up&match[]=up" : "";
    auto a = Call(c.method, c.target, body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target << ": " << a.body;
    EXPECT_EQ(gateway_->lastOperation, c.operation) << c.method << " " << c.target;
  }
  // The refused label paths come after the valid ones in the table, so "job" also shows that none
  // of them reached the gateway with another name.
  EXPECT_EQ(gateway_->label, "job");
}

TEST_F(PromQLRoutesTest, LabelNameFromThePath) {
  // An encoded slash does not split the path. The second target is decoded twice, from a%252Fb to
  // a%2Fb to a/b. A plus sign stays a plus, unlike in a query string, and a label that is itself
  // called "label" is not confused with the route's own segment.
  for (const auto& [target, want] : std::vector<std::pair<std::string, std::string>>{
           {"/promql/label/a%2Fb/values", "a/b"},
           {"/promql/api/v1/label/a%252Fb/values/", "a/b"},  // decoded once more
           {"/promql/label/a+b/values", "a+b"},
           {"/promql/label/label/values", "label"},
       }) {
    auto a = Call("GET", target);
    EXPECT_EQ(a.status, 200) << target << ": " << a.body;
    EXPECT_EQ(gateway_->label, want) << target;
  }
  // A bad escape is refused before anything else, for POST before the body is read.
  gateway_->promqlCalls = 0;
  for (const auto& method : {"GET", "POST"}) {
    // "%25zz" becomes "%zz" in the first decoding, and the second one fails on it. The body is
    // broken JSON, so an error about the body would show that it had been read too early.
    auto bad = Call(method, "/promql/label/a%25zz/values", "{", "application/json");
    EXPECT_EQ(bad.status, 400) << method;
    // The message shows the path as it stands after the first decoding.
    EXPECT_EQ(Message(bad), "invalid path /promql/label/a%zz/values") << method;
  }
  EXPECT_EQ(gateway_->promqlCalls, 0);
}

TEST_F(PromQLRoutesTest, GetReadsNamesInAnyCaseAndStampsTheCallersAccount) {
  // "_timeout" is accepted for the time limit, and the account_id in the query has no effect.
  ASSERT_EQ(Call("GET", "/promql/api/v1/query/?QUERY=up%7Bjob%3D%22a%22%7D&Time=5.5&_timeout=3s&account_id=99").status,
            200);
  EXPECT_EQ(gateway_->instant->Query, "up{job=\"a\"}");
  EXPECT_EQ(gateway_->instant->Time, "5.5");
  EXPECT_EQ(gateway_->instant->Timeout, "3s");
  EXPECT_EQ(gateway_->instant->AccountID, "5");

  // "q" stands for the expression and "Period" for the step. In a query string the plus sign means
  // a space, so "x+y" arrives as "x y".
  ASSERT_EQ(Call("GET", "/promql/query_range?q=x+y&START=1&end=2&Period=15").status, 200);
  EXPECT_EQ(gateway_->range->Query, "x y");
  EXPECT_EQ(gateway_->range->Start, "1");
  EXPECT_EQ(gateway_->range->End, "2");
  EXPECT_EQ(gateway_->range->Step, "15");

  // The brackets may be escaped or not; both spellings name the same parameter. Selectors keep the
  // order of the request and are not sorted.
  ASSERT_EQ(Call("GET", "/promql/series?match[]=b&match%5B%5D=a&start=1&start=2").status, 200);
  EXPECT_EQ(gateway_->series->Match, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(gateway_->series->Start, "1");  // the first value of a name

  ASSERT_EQ(Call("GET", "/promql/metadata?LIMIT=3&metric=up").status, 200);
  EXPECT_EQ(gateway_->metadata->Limit, "3");
  EXPECT_EQ(gateway_->metadata->Metric, "up");

  // GET refuses no empty field: the expression is the gateway's to refuse.
  ASSERT_EQ(Call("GET", "/promql/query").status, 200);
  EXPECT_EQ(gateway_->instant->Query, "");

  gateway_->promqlCalls = 0;
  // A semicolon or a broken escape refuses the whole query string, rather than dropping the bad
  // pair and running with the rest. The message repeats the string as it was sent.
  for (const std::string query : {"query=up&a=b;c", "query=%zz"}) {
    auto a = Call("GET", "/promql/query?" + query);
    EXPECT_EQ(a.status, 400) << query;
    EXPECT_EQ(Message(a), "invalid query: " + query);
  }
  EXPECT_EQ(gateway_->promqlCalls, 0);
}

TEST_F(PromQLRoutesTest, PostJSONScalarsAndSelectors) {
  // The time limit takes no default, so an empty text shows.
  struct Scalar {
    // Numbers and booleans become text, with 1e3 written out as "1000". Null, arrays and objects
    // have no text form and count as empty instead of failing the request.
    std::string json, text;
  } scalars[] = {
      {"1.5", "1.5"}, {"1e3", "1000"}, {"0.5", "0.5"},   {"12.25", "12.25"}, {"-3", "-3"},
      {"true", "true"}, {"false", "false"}, {"null", ""}, {"[1]", ""},        {"{\"a\":1}", ""},
      {"\"2026-01-01T00:00:00Z\"", "2026-01-01T00:00:00Z"},
  };
  for (const auto& c : scalars) {
    // Member names match in any case, as in a query string, and an account_id in the body is
    // ignored too.
    auto a = PostJSON("/promql/query", R"({"Query":"up","TIMEOUT":)" + c.json + R"(,"account_id":"99"})");
    ASSERT_EQ(a.status, 200) << c.json << ": " << a.body;
    EXPECT_EQ(gateway_->instant->Timeout, c.text) << c.json;
    EXPECT_EQ(gateway_->instant->AccountID, "5");
  }

  // JSON numbers are turned into the same texts that a form would carry, and the short names "q"
  // and "_timeout" work here as well.
  ASSERT_EQ(PostJSON("/promql/query_range", R"({"q":"up","start":1,"end":2.25,"step":30,"_timeout":"5s"})").status, 200);
  EXPECT_EQ(gateway_->range->Start, "1");
  EXPECT_EQ(gateway_->range->End, "2.25");
  EXPECT_EQ(gateway_->range->Step, "30");
  EXPECT_EQ(gateway_->range->Timeout, "5s");

  // Elements that are not strings are skipped without an error, and the others keep their order.
  ASSERT_EQ(PostJSON("/promql/series", R"({"match[]":["a",1,"b",null,{"c":1}],"start":"9"})").status, 200);
  EXPECT_EQ(gateway_->series->Match, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(gateway_->series->Start, "9");
  ASSERT_EQ(PostJSON("/promql/series", R"({"match[]":"up"})").status, 200);  // a single string adds nothing
  EXPECT_TRUE(gateway_->series->Match.empty());
  ASSERT_EQ(PostJSON("/promql/labels", "null").status, 200);  // an object without members
  EXPECT_TRUE(gateway_->labels->Match.empty());
  // Reading stops after the first JSON value, so the text behind it is ignored.
  ASSERT_EQ(PostJSON("/promql/metadata", R"({"limit":10,"metric":"up"} trailing)").status, 200);
  EXPECT_EQ(gateway_->metadata->Limit, "10");
}

TEST_F(PromQLRoutesTest, PostBodiesAndTheirRefusals) {
  // A form body: every selector in body order, the first value of a field.
  ASSERT_EQ(Call("POST", "/promql/series", "match[]=b&match[]=a&end=1&end=2").status, 200);
  EXPECT_EQ(gateway_->series->Match, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(gateway_->series->End, "1");
  ASSERT_EQ(Call("POST", "/promql/query", "query=up&time=3").status, 200);
  EXPECT_EQ(gateway_->instant->Time, "3");
  // Without a content type the body is a form too.
  ASSERT_EQ(Send("POST", srv_->Public("/promql/query"), "query=down", {"X-Qorvanta-Auth-Token: promql-token"}).status,
            200);
  EXPECT_EQ(gateway_->instant->Query, "down");

  gateway_->promqlCalls = 0;
  // A bare "invalid query" means that the expression is missing or is no scalar, while one
  // followed by text means that the body could not be split into pairs. In the encoding cases, %C3
  // opens a two-byte character that %28 cannot complete, and %FF never occurs in UTF-8. A bad name
  // is reported without repeating it.
  struct Case {
    std::string target, body, contentType, message;
  } cases[] = {
      {"/promql/query", R"({"query":["up"]})", "application/json", "invalid query"},
      {"/promql/query_range", R"({"query":null})", "application/json", "invalid query"},
      {"/promql/query", "time=1", "application/x-www-form-urlencoded", "invalid query"},
      // A JSON body with a parameter in its type is a form, which holds no query.
      {"/promql/query", R"({"query":"up"})", "application/json; charset=utf-8", "invalid query"},
      {"/promql/query", R"({"query":"up"})", "Application/JSON", "invalid query"},
      {"/promql/query", "query=up;x", "application/x-www-form-urlencoded", "invalid query: query=up;x"},
      {"/promql/series", "match[]=%zz", "application/x-www-form-urlencoded", "invalid query: match[]=%zz"},
      // The body's text meets the rules of a query string, each refusal naming its parameter.
      {"/promql/query", "query=up&time=1%002", "application/x-www-form-urlencoded",
       "invalid form parameter \"time\": text holds a NUL byte"},
      {"/promql/query", "query=%C3%28", "application/x-www-form-urlencoded",
       "invalid form parameter \"query\": text is not valid UTF-8"},
      {"/promql/query", "query=up&t%FFme=1", "application/x-www-form-urlencoded",
       "invalid form parameter name: text is not valid UTF-8"},
      {"/promql/query", "query=up&ti%00me=1", "application/x-www-form-urlencoded",
       "invalid form parameter name: text holds a NUL byte"},
  };
  // Messages are compared whole, so a refusal that names the wrong parameter fails here.
  for (const auto& c : cases) {
    auto a = Call("POST", c.target, c.body, c.contentType);
    EXPECT_EQ(a.status, 400) << c.body;
    EXPECT_EQ(Message(a), c.message) << c.body;
  }
  // The body has to be an object. An empty body, an array, a string and broken text are refused,
  // although "null" is accepted as an object without members. Just the start of the message is
  // checked, as the rest depends on what went wrong.
  for (const std::string body : {"", "[1]", "\"up\"", "{"}) {
    auto a = PostJSON("/promql/labels", body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_TRUE(Message(a).starts_with("unable to decode request JSON: ")) << body << ": " << a.body;
  }
  // None of the refused bodies may have reached the gateway.
  EXPECT_EQ(gateway_->promqlCalls, 0);
}

TEST_F(PromQLRoutesTest, AnswersAndFailures) {
  // The data holds all three characters that the writer has to escape, and the flag marks the
  // result as cached.
  gateway_->promql = {Envelope(R"({"resultType":"vector","result":[{"metric":{"a":"<&>"}}]})"), true, std::nullopt};
  const std::string want =
      "{\"status\":\"success\",\"data\":{\"resultType\":\"vector\",\"result\":[{\"metric\":{\"a\":\"\\u003c\\u0026"
      "\\u003e\"}}]},\"warnings\":[\"a\\u003cb\"]}\n";
  for (const auto& method : {"GET", "POST"}) {
    // The form body is sent with both methods; a GET takes its expression from the target.
    auto a = Call(method, "/promql/query?query=up", "query=up");
    EXPECT_EQ(a.status, 200) << method;
    EXPECT_EQ(a.body, want) << method;
    EXPECT_EQ(a.Header("x-qorvanta-cached-result"), "true") << method;
  }

  // No response and no failure is still a success: the body is an empty array without the
  // envelope, and the cache header is left out.
  gateway_->promql = {nullptr, false, std::nullopt};
  for (const auto& method : {"GET", "POST"}) {
    auto none = Call(method, "/promql/labels");
    EXPECT_EQ(none.status, 200) << method;
    EXPECT_EQ(none.body, "[]\n") << method;
    EXPECT_EQ(none.Header("x-qorvanta-cached-result"), "") << method;
  }

  // The status follows the error type: "context" gives 400 and "database" gives 500. The data text
  // is inserted as JSON, so "[1]" comes out as an array, and empty data or warnings are left out
  // of the body. An ordinary error takes the server's own error form.
  struct Failure {
    lumbra::PromQLFailure err;
    long status;
    std::string body;  // empty: an own error record is answered
  } failures[] = {
      {lumbra::PromQLError{"error", "", "context", "context timeout exceeded", {}}, 400,
       "{\"status\":\"error\",\"errorType\":\"context\",\"error\":\"context timeout exceeded\"}\n"},
      {lumbra::PromQLError{"error", "[1]", "database", "a<b", {"w"}}, 500,
       "{\"status\":\"error\",\"data\":[1],\"errorType\":\"database\",\"error\":\"a\\u003cb\",\"warnings\":[\"w\"]}\n"},
      {errors::New(errors::ErrInvalidValue, "invalid PromQL series query: missing match[]"), 400, ""},
  };
  for (const auto& f : failures) {
    // A response and a cached flag are set next to the failure on purpose: the failure must win,
    // and the cache header must not appear.
    gateway_->promql = {Envelope("[]"), true, f.err};
    auto a = Call("GET", "/promql/series");
    EXPECT_EQ(a.status, f.status) << a.body;
    if (!f.body.empty()) EXPECT_EQ(a.body, f.body);
    else EXPECT_EQ(Message(a), "invalid PromQL series query: missing match[]");
    EXPECT_EQ(a.Header("x-qorvanta-cached-result"), "");
  }
}

TEST_F(PromQLRoutesTest, BuildInformation) {
  // These are set after the server has started and still show in the answer, so they are not fixed
  // at startup.
  config::Set(config::keys::ServiceVersion, "9.9.9");
  config::Set(config::keys::ServiceCommitID, "");
  config::Set(config::keys::ServiceBuildTime, "2026-12-15T08:00:00Z");
  auto a = Call("GET", "/promql/status/buildinfo");
  EXPECT_EQ(a.status, 200);
  // The service's own version goes under "dravikVersion"; "version" is a separate value that these
  // settings do not touch. The empty commit still appears, as an empty "revision".
  EXPECT_EQ(a.body,
            "{\"status\":\"success\",\"data\":{\"buildTime\":\"2026-12-15T08:00:00Z\",\"dravikVersion\":\"9.9.9\","
            "\"revision\":\"\",\"version\":\"2.43.0\"}}\n");
  // It needs a caller like every route.
  EXPECT_EQ(Send("GET", srv_->Public("/promql/status/buildinfo")).status, 401);
}

TEST_F(PromQLRoutesTest, WithoutAGatewayEveryQueryIsUnavailable) {
  newLumbraClient = [](Server&) -> std::shared_ptr<LumbraGateway> { return nullptr; };
  // SetUp already connected the fake, so connecting again is what replaces it with nothing. A
  // factory that returns null is not a connection error; the lack of a client shows per request,
  // as a 503.
  ASSERT_TRUE(srv_->Get().ConnectLumbra());
  auto a = Call("GET", "/promql/query?query=up");
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(Message(a), "server Lumbra client is not available");
}

}  // namespace
}  // namespace dravik::server
