// Stream reads, fetches, tag searches and check tags through the gateway: the database's refusals
// in the system's codes, the counters of each outcome, and the context's own end.
#include <thread>

#include "config/keys_lumbra.h"
#include "fakes/lumbra_cluster.h"
#include "gateway_fixture.h"
#include "support/wait.h"

namespace dravik::lumbra {
namespace {

using namespace std::chrono_literals;
using testing::GatewayTest;
using testing::HostPort;

// The letters are lower case on purpose: a later test sends the same id back in capitals and
// expects no match.
constexpr const char* kUUID = "abcdef01-2222-4333-8444-555555555555";

// Points cluster 2 at one fake node and fixes the time range and period that the expected request
// paths are written from.
class ReadsTest : public GatewayTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(GatewayTest::SetUp());
    Hosts(2, {HostPort(cluster.URL(0))});
  }
  // Account 10 of cluster 2, as the authentication stage leaves the context.
  static request::Context Caller() { return Account(10).WithValue(request::CtxKeyTolvarClusterID, std::int32_t{2}); }
  // An empty method lets the route answer whatever method the call uses, as the refusal table
  // needs: it covers tag reads, which are GET, and tag updates, which are POST.
  void Answer(std::string method, std::string prefix, int status, std::string body,
              fakes::HeaderFields headers = {}) {
    cluster.Node(0).Route(std::move(method), std::move(prefix),
                          fakes::LumbraAnswer{status, std::move(headers), std::move(body)});
  }

  fakes::LumbraCluster cluster{1};
  const ValueTime start = ValueTime(std::chrono::seconds(1700000000));
  const ValueTime end = start + 3600s;
  // The half second is there to show that spans go out in whole seconds: 90.5 s becomes 90 in the
  // request paths.
  const std::chrono::nanoseconds period = 90s + 500ms;
};

struct Expected {
  std::string code;
  int status;
  std::string message;
};

// The checks are non-fatal, so one run shows the code, status and message of a wrong row, and the
// label tells which row it was.
void expectError(const errors::Error& err, const Expected& want, const std::string& label) {
  EXPECT_EQ(err.CodeName, want.code) << label << ": " << err.Text();
  EXPECT_EQ(err.Status, want.status) << label;
  EXPECT_EQ(err.Msg, want.message) << label;
}

// A body that says the query could not be parsed becomes the caller's 400, naming the refused
// request; other bodies become a 500 with a fixed text. Tag reads are the exception: even "could
// not parse" stays a 500 there.
TEST_F(ReadsTest, DatabaseRefusalsOfStreamReadsAndSearches) {
  auto g = Gateway(true, true, true);
  // The expected messages quote the path without the node's address. The type comes last so that
  // each row can append its own.
  const std::string rollup = std::string("/rollup/") + kUUID + "/cpu?start_ts=1700000000&end_ts=1700003600&rollup_span=90&type=";
  const std::string histogram = std::string("/histogram/1700000000/1700003600/90/") + kUUID + "/cpu";
  const std::string text = std::string("/read/1700000000/1700003600/") + kUUID + "/cpu";
  // The type is captured by value because the returned closure runs after this parameter is gone;
  // the rest are locals of the test and outlive the table.
  auto rollupOf = [&](std::string type) {
    return [&, type] { return g->GetRollupData(Caller(), kUUID, "cpu", period, start, end, type).error(); };
  };
  // Like its neighbours it takes error() at once, so it fits just those rows where the call fails.
  auto all = [&] { return g->GetRollupAllData(Caller(), kUUID, "cpu", period, start, end).error(); };
  auto hist = [&] { return g->GetHistogramData(Caller(), kUUID, "cpu", period, start, end).error(); };
  auto texts = [&] { return g->GetTextData(Caller(), kUUID, "cpu", start, end).error(); };
  auto find = [&] { return g->FindTags(Caller(), 10, "and(a:b)", nullptr).error(); };
  auto get = [&] { return g->GetCheckTags(Caller(), kUUID).error(); };
  auto update = [&] { return g->UpdateCheckTags(Caller(), kUUID, {"a:b"}).error(); };

  // The calls are stored, not made, while the table is built, because each needs its row's route
  // in place first. The match on the tag-query text is case-sensitive: "Cannot parse tag query"
  // gives the v3 hint, while the same words with a small c fall through to the 500.
  struct Case {
    std::string label;
    std::string prefix;  // the node's route; empty: the library refuses before sending
    std::string body;
    std::function<errors::Error()> call;
    Expected want;
  } cases[] = {
      {"rollup type", "", "", rollupOf("bogus"), {"InvalidValue", 400, "invalid rollup data type: " + rollup + "bogus"}},
      {"rollup parse", "/rollup/", "could not parse span", rollupOf("count"),
       {"InvalidValue", 400, "invalid rollup query: " + rollup + "count"}},
      {"rollup other", "/rollup/", "disk on fire", rollupOf("count"), {"Database", 500, "unable to read rollup data"}},
      {"all parse", "/rollup/", "could not parse", all, {"InvalidValue", 400, "invalid rollup query: " + rollup + "all"}},
      {"all other", "/rollup/", "x", all, {"Database", 500, "unable to read all rollup data"}},
      {"histogram parse", "/histogram/", "could not parse", hist, {"InvalidValue", 400, "invalid histogram query: " + histogram}},
      {"histogram other", "/histogram/", "x", hist, {"Database", 500, "unable to read histogram data"}},
      {"text parse", "/read/", "could not parse", texts, {"InvalidValue", 400, "invalid text query: " + text}},
      {"text other", "/read/", "x", texts, {"Database", 500, "unable to read text data"}},
      {"find format", "/find/", "parse error format", find, {"InvalidValue", 400, "invalid query parameters"}},
      {"find v3", "/find/", "Cannot parse tag query", find,
       {"InvalidValue", 400, "invalid Lumbra tag query: make sure the query is a valid v3 syntax query"}},
      {"find syntax", "/find/", "Unable to parse tag query", find,
       {"InvalidValue", 400, "invalid Lumbra tag query: make sure the query is a valid syntax"}},
      {"find other", "/find/", "cannot parse tag query", find, {"Database", 500, "unable to find tags"}},
      {"get tags", "/meta/check/tag/", "could not parse", get, {"Database", 500, "unable to get check tags data"}},
      {"update tags", "/meta/check/tag/", "x", update, {"Database", 500, "unable to update check tags data"}},
  };
  for (const auto& c : cases) {
    // Without this an earlier row's route could answer. The bogus type's row sets none, as that
    // call never reaches the node.
    cluster.Node(0).ClearRoutes();
    if (!c.prefix.empty()) Answer("", c.prefix, 500, c.body);
    expectError(c.call(), c.want, c.label);
  }
  // Refused reads are not counted as requests but are still timed: three rollup rows and two for
  // all types make 5, since both calls share one operation name. The type refused before sending
  // is among them.
  EXPECT_EQ(Counter("lumbra_requests", "rollup", "2"), 0u);
  EXPECT_EQ(LatencySamples("rollup", "2"), 5u);
}

// The status decides whose error it is, and the JSON in the body supplies the detail. A status in
// brackets inside the body overrides the outer one: the 500 that quotes [404] is reported as the
// user's error.
TEST_F(ReadsTest, FetchRefusalsFromTheAnswerBody) {
  auto g = Gateway(true, true, true);
  FetchQuery q;
  q.Start = start;
  q.Period = 60s;
  q.Count = 2;
  q.Streams.push_back({kUUID, "cpu", "numeric", "a", "average", {}});
  struct Case {
    int status;
    std::string body;
    Expected want;
  } cases[] = {
      {400, R"({"error":"bad stream"})", {"InvalidValue", 400, "Lumbra user error: bad stream"}},
      {500, R"({"error":"bad stream"})", {"Database", 500, "Lumbra database error: bad stream"}},
      {500, "no braces here", {"Database", 500, "Lumbra database error"}},
      {404, "gone", {"InvalidValue", 400, "Lumbra user error"}},
      {500, R"(upstream [404] {"error":"missing"})", {"InvalidValue", 400, "Lumbra user error: missing"}},
      {500, R"({"error":"query timeout"})", {"Database", 500, "Lumbra database error: query timeout"}},
      {500, "error returned from Lumbra: [520] no such metric", {"InvalidValue", 400, "invalid fetch request: " + q.String()}},
  };
  for (const auto& c : cases) {
    cluster.Node(0).ClearRoutes();
    Answer("POST", "/fetch", c.status, c.body);
    auto got = g->FetchData(Caller(), 10, &q);
    ASSERT_FALSE(got) << c.body;
    expectError(got.error(), c.want, c.body);
  }
  // Of the seven rows, just the one whose message says "query timeout" counts here.
  EXPECT_EQ(Counter("lumbra_timeouts", "fetch", "2", "lumbra"), 1u);

  cluster.Node(0).ClearRoutes();
  // The braces make this look like a JSON message, so failing to parse it is an error of its own,
  // where the body without braces above gave just the plain database error.
  Answer("POST", "/fetch", 500, "{not json}");
  auto bad = g->FetchData(Caller(), 10, &q);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().CodeName, "Database");
  // The start and the end are checked separately because the text between them is not fixed by
  // this test.
  EXPECT_TRUE(bad.error().Msg.starts_with("unable to parse Lumbra error message JSON: error returned from Lumbra ("))
      << bad.error().Msg;
  EXPECT_TRUE(bad.error().Msg.ends_with("[500] {not json}")) << bad.error().Msg;

  // The context carries no account, yet the error is about the request, so the null check comes
  // before the client is looked up.
  auto none = g->FetchData(request::Context(), 10, nullptr);
  ASSERT_FALSE(none);
  expectError(none.error(), {"InvalidValue", 400, "invalid nil fetch request"}, "nil");
}

TEST_F(ReadsTest, FetchQueryTextAndAnswer) {
  FetchQuery q;
  // The 250 ms show that the fraction is written without trailing zeros, as .25.
  q.Start = start + 250ms;
  q.Period = 60s;
  q.Count = 3;
  // The period is written in nanoseconds, so 60 s is 60000000000, and lists left unset are written
  // as null, not as empty arrays.
  EXPECT_EQ(q.String(),
            R"({"start":"2023-11-14T22:13:20.25Z","period":60000000000,"count":3,"streams":null,"reduce":null})");

  auto g = Gateway(true, true, true);
  Answer("POST", "/fetch", 200,
         R"({"version":"DF4","head":{"count":1,"start":1700000000,"period":60},"meta":[{"kind":"numeric","label":"a"}],"data":[[1.5]]})");
  auto got = g->FetchData(Caller(), 10, &q);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Ver, "DF4");
  // The count is the one in the node's head, 1, although the query asked for 3.
  EXPECT_EQ(got->Head.Count, 1);
  ASSERT_EQ(got->Data.size(), 1u);
  EXPECT_EQ(Counter("lumbra_requests", "fetch", "2"), 1u);
}

// Each part sets a route, makes one call and then checks that operation's counters, which add up
// over the whole test.
TEST_F(ReadsTest, SuccessfulReadsAndTheirCounters) {
  auto g = Gateway(true, true, true);
  Answer("GET", "/rollup/", 200, "[[1700000000, 1.5], [1700000090, null]]");
  auto rollups = g->GetRollupData(Caller(), kUUID, "cpu", period, start, end, "count");
  ASSERT_TRUE(rollups) << rollups.error().Text();
  ASSERT_EQ(rollups->size(), 2u);
  EXPECT_EQ((*rollups)[0], (RollupValue{start, 1.5}));
  // A null in the answer is a period without data and must stay distinct from a value of 0.
  EXPECT_FALSE((*rollups)[1].Value.has_value());
  EXPECT_EQ(Counter("lumbra_requests", "rollup", "2"), 1u);

  Answer("GET", "/find/", 200, "[]",
         {{"X-Tolvar-Search-Result-Count", "7"}, {"X-Tolvar-Search-Result-Count-Is-Estimate", "true"}});
  auto found = g->FindTags(Caller(), 10, "and(a:b)", nullptr);
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_TRUE(found->Estimate);
  // The body is an empty list, so the 7 can come just from the header.
  EXPECT_EQ(found->Count, 7);
  EXPECT_EQ(Counter("lumbra_requests", "find", "2"), 1u);
  // An estimated count is taken as a search that ran out of time: it adds a database timeout
  // although the call succeeds and also counts as a request.
  EXPECT_EQ(Counter("lumbra_timeouts", "find", "2", "lumbra"), 1u);

  Answer("GET", "/meta/check/tag/", 200, std::string("{\"") + kUUID + "\":[\"__account:10\",\"__check_id:4\"]}");
  auto tags = g->GetCheckTags(Caller(), kUUID);
  ASSERT_TRUE(tags) << tags.error().Text();
  EXPECT_EQ(*tags, (std::vector<std::string>{"__account:10", "__check_id:4"}));
  // The GET route on the same prefix stays in place, as the two differ in method.
  Answer("POST", "/meta/check/tag/", 200, "{}");
  auto updated = g->UpdateCheckTags(Caller(), kUUID, {"__account:10", "env:prod"});
  ASSERT_TRUE(updated) << updated.error().Text();
  EXPECT_EQ(*updated, 3);
  EXPECT_EQ(Counter("lumbra_requests", "update_check_tags", "2"), 1u);

  // The entry is looked up under the caller's text exactly.
  std::string upper = kUUID;
  // The cast to unsigned char is needed because toupper is undefined for negative values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Answer("GET", "/meta/check/tag/", 200, "{\"" + upper + "\":[]}");
  auto missing = g->GetCheckTags(Caller(), kUUID);
  ASSERT_FALSE(missing) << missing->size();
  expectError(missing.error(), {"NotFound", 404, "check tags data not found"}, "missing");
  // The 1 is from the first, successful read: an answer without the caller's id adds nothing, even
  // though the node replied with 200.
  EXPECT_EQ(Counter("lumbra_requests", "get_check_tags", "2"), 1u);
}

// The same slow read is ended first by the caller's deadline and then by the library's own limit.
// The caller's end gives ContextTimeout and the library's the general 500, but both are counted
// under "api".
TEST_F(ReadsTest, TheRequestsEndAgainstATimeLimitInsideTheLibrary) {
  Answer("GET", "/read/", 200, "[]");
  // Takes the place of the quick answer just set for the same method and prefix; were that one
  // still served, neither read would fail.
  cluster.Node(0).Route("GET", "/read/", fakes::LumbraAnswer{200, {}, "[]", false, kLateAnswer});
  {
    auto g = Gateway(true, true, true);
    // The client is built before the 300 ms start to run, so that they measure the read and not
    // the wait for an active node.
    ASSERT_TRUE(g->client(Caller()));
    auto [ctx, cancel] = Caller().WithTimeout(300ms);
    const auto began = std::chrono::steady_clock::now();
    auto late = g->GetTextData(ctx, kUUID, "cpu", start, end);
    EXPECT_LT(Since(began), kEndsBefore);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().CodeName, "ContextTimeout") << late.error().Text();
    EXPECT_EQ(Counter("lumbra_timeouts", "text", "2", "api"), 1u);
  }
  // Set before the second gateway exists, so that its client is built with this limit.
  config::Set(config::keys::LumbraTimeout, "300ms");
  auto g = Gateway(true, true, true);
  // The library's first look at its node has the same 300 ms, which a busy machine may miss, and
  // a build that missed it waits for the caller's end: each try is bounded, until one makes it.
  ASSERT_TRUE(testsupport::WaitFor(
      [&] {
        auto [bounded, cancel] = Caller().WithTimeout(2s);
        return g->client(bounded).has_value();
      },
      60s));
  // The caller's own deadline is 60 s away here, so the library's limit is the one that ends the
  // read.
  auto inner = g->GetTextData(Caller(), kUUID, "cpu", start, end);
  ASSERT_FALSE(inner);
  expectError(inner.error(), {"Database", 500, "unable to read text data"}, "inner");
  // Both gateways report to the fixture's telemetry, so this is one timeout from each half.
  EXPECT_EQ(Counter("lumbra_timeouts", "text", "2", "api"), 2u);
}

// The suspended account is refused while the client is looked up, before the operation begins; the
// 403 reaches the caller unchanged, and no span is left for a read that never started.
TEST_F(ReadsTest, NoClientNoSpanNoCount) {
  auto g = Gateway(true, true, true);
  auto refused = g->GetTextData(Account(11), kUUID, "cpu", start, end);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Status, 403);
  EXPECT_TRUE(spans.Named("text").empty());
}

}  // namespace
}  // namespace dravik::lumbra
