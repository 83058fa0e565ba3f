/*
 * Checks how the client carries out a single request: passes, moves to other nodes, deadlines,
 * headers, tracing and what it learns from answers. Most tests use a fixture with three nodes
 * answering on /x; they set the answer, set the retry counts, send through DoRequest or
 * DoRequestContext, then compare how many requests reached which node. The client and its retry
 * settings live for one test, so a later step in a test inherits the counts set before it unless
 * it sets them again. The remaining tests build smaller clusters or call the curl layer directly.
 */
#include <cstdlib>

#include "client_fixture.h"
#include "tolvarkit/detail/curl_time_limit.h"

namespace tolvarkit {
namespace {

using namespace std::chrono_literals;
using dravik::fakes::LumbraAnswer;
using dravik::fakes::LumbraCluster;
using testing::ClientOf;
using testing::Eventually;
using testing::NodeAt;
using testing::RecordingLogger;
using testing::Within;

class RequestPasses : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, so tests may use client_ and first_
  // unchecked. first_ is the client's own object for node 0, which makes index 0 of hits() the
  // starting node.
  void SetUp() override {
    client_ = ClientOf(cluster_, {}, log_);
    ASSERT_TRUE(client_);
    first_ = NodeAt(*client_, cluster_.Node(0));
  }
  // The empty method lets one route serve GET and POST alike. Requests are cleared too, so hits()
  // and total() count from the latest call of this helper.
  void answerAll(const LumbraAnswer& answer) {
    for (std::size_t i = 0; i < 3; ++i) {
      cluster_.Node(i).Route("", "/x", answer);
      cluster_.Node(i).ClearRequests();
    }
  }
  std::vector<std::size_t> hits() {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < 3; ++i) out.push_back(cluster_.Node(i).Requests("/x").size());
    return out;
  }
  std::size_t total() {
    auto h = hits();
    return h[0] + h[1] + h[2];
  }

  // Declared before client_, so it is destroyed after it: the nodes outlive the client that talks
  // to them.
  LumbraCluster cluster_{3};
  std::shared_ptr<RecordingLogger> log_ = std::make_shared<RecordingLogger>();
  std::shared_ptr<TolvarClient> client_;
  NodePtr first_;
};

TEST_F(RequestPasses, OneAttemptWithoutRetries) {
  answerAll({503, {}, "busy", false});
  // A failed request still returns the body and status of the answer next to the error, so callers
  // can inspect both.
  auto r = client_->DoRequest(first_, "GET", "/x");
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Text(), fmt::format("error returned from Lumbra ({}): [503] busy", first_->GetURL().Host));
  EXPECT_EQ(r.Body, "busy");
  EXPECT_EQ(r.Status, 503);
  EXPECT_EQ(hits(), (std::vector<std::size_t>{1, 0, 0}));
}

TEST_F(RequestPasses, PassesStartAtTheChosenNodeWithPauses) {
  answerAll({503, {}, "busy", false});
  client_->SetRetries(2);
  const auto started = std::chrono::steady_clock::now();
  auto r = client_->DoRequest(first_, "GET", "/x");
  // Three passes have two pauses between them, which together must take at least 401 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 401ms);
  ASSERT_TRUE(r.Err);
  // With no connect retries a pass stays on its starting node, so two retries give three requests
  // to node 0 and none to the others.
  EXPECT_EQ(hits(), (std::vector<std::size_t>{3, 0, 0}));
  EXPECT_EQ(log_->Count('W', "tolvarkit request error [retry: 2, connRetry: 0]: GET " + cluster_.URL(0) + "/x"), 1u);
  EXPECT_EQ(log_->Count('D', "tolvarkit attempting request"), 3u);

  // Negative retries make one pass.
  answerAll({503, {}, "busy", false});
  client_->SetRetries(-3);
  client_->DoRequest(first_, "GET", "/x");
  EXPECT_EQ(total(), 1u);
}

TEST_F(RequestPasses, ConnectRetriesTryOtherNodes) {
  answerAll({500, {}, "down", false});
  // Connect retries count further nodes within one pass, whereas SetRetries counts further passes.
  client_->SetConnectRetries(1);
  client_->DoRequest(first_, "GET", "/x");
  auto h = hits();
  EXPECT_EQ(h[0], 1u);
  // Which of the other nodes comes next is not fixed, so their hits are summed.
  EXPECT_EQ(h[1] + h[2], 1u);
  EXPECT_EQ(log_->Count('D', "tolvarkit retrying request"), 1u);

  answerAll({500, {}, "down", false});
  // A negative value means all nodes in a pass. With one retry that is 2 passes over 3 nodes, 6
  // requests, two on each node.
  client_->SetConnectRetries(-1);
  client_->SetRetries(1);
  client_->DoRequest(first_, "GET", "/x");
  EXPECT_EQ(hits(), (std::vector<std::size_t>{2, 2, 2}));

  // The other nodes answer once the first fails; a refused connection counts as a failure too.
  answerAll({200, {}, "fine", false});
  client_->SetRetries(0);
  client_->SetConnectRetries(5);
  // This node is made outside the client and refuses connections, so the pass must move on to the
  // nodes the client knows.
  auto dead = std::make_shared<TolvarNode>(*ParseURL(dravik::fakes::RefusingNodeURL()));
  auto r = client_->DoRequest(dead, "GET", "/x");
  EXPECT_FALSE(r.Err);
  EXPECT_EQ(r.Body, "fine");
  // Five further nodes were allowed, but the first success ends the request.
  EXPECT_EQ(total(), 1u);
  EXPECT_EQ(log_->Count('W', "failed to perform request: "), 1u);
}

TEST_F(RequestPasses, StopRules) {
  // Two retries over all nodes allow up to 3 x 3 = 9 attempts, so a count of 1 below means that
  // the answer itself ended the request.
  client_->SetRetries(2);
  client_->SetConnectRetries(-1);
  // A 404 is final, and so is a 500 whose text says the query is at fault, since asking again
  // would give the same answer. A 204 counts as a failure but not a final one, so it uses up all 9
  // attempts.
  const std::pair<LumbraAnswer, std::size_t> cases[] = {
      {{404, {}, "missing", false}, 1},
      {{500, {}, "x cannot parse y", false}, 1},
      {{500, {}, "User facing error: z", false}, 1},
      {{204, {}, "", false}, 9},
  };
  for (const auto& [answer, attempts] : cases) {
    answerAll(answer);
    auto r = client_->DoRequest(first_, "GET", "/x");
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(total(), attempts) << answer.Status << " " << answer.Body;
    EXPECT_EQ(r.Status, answer.Status);
  }
}

TEST_F(RequestPasses, ContextEndsTheRequest) {
  answerAll({500, {}, "down", false});
  // Five retries would mean six passes, but the 100 ms run out during the pauses, so no more than
  // two requests get out. The caller then hears of the deadline, not of the last 500.
  client_->SetRetries(5);
  auto r = client_->DoRequestContext(Within(100ms), first_, "GET", "/x");
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(r.Err->IsDeadlineExceeded());
  EXPECT_EQ(r.Err->Text(), "context deadline exceeded");
  EXPECT_LE(total(), 2u);

  answerAll({200, {}, "late", false, 0ms});
  // Node 0 now holds its answer back, so the deadline falls in the middle of a transfer instead of
  // between passes.
  cluster_.Node(0).Route("", "/x", LumbraAnswer{200, {}, "", true});
  client_->SetRetries(0);
  r = client_->DoRequestContext(Within(200ms), first_, "GET", "/x");
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(r.Err->IsDeadlineExceeded());

  auto [ctx, cancel] = Context().WithCancel();
  // Cancelled before the call, which must report cancellation as something distinct from a passed
  // deadline.
  cancel();
  r = client_->DoRequestContext(ctx, first_, "GET", "/x");
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(r.Err->IsCanceled());
  EXPECT_EQ(r.Err->Text(), "context canceled");
}

// libcurl may give a transfer up most of a millisecond before the rest of the caller's deadline it
// was given: the end is then the caller's, told only once the caller's context has passed it.
TEST(CurlTimeLimit, TheCallersDeadlineOnlyOnceItCame) {
  const std::string cause = "Get \"http://127.0.0.1:1/x\": Operation timed out after 299 milliseconds";
  const struct Case {
    std::string label;
    std::optional<std::chrono::microseconds> left;  // of the caller's deadline; none: no deadline
    bool callers;
  } cases[] = {
      {"within the slack", 400us, true},
      {"at the slack", kCurlTimeSlack, true},
      {"far from the deadline: the dial or the client's own limit", 60s, false},
      {"no deadline", std::nullopt, false},
  };
  for (const auto& c : cases) {
    Context ctx;
    // Made right before the call, because with 400 us to go any work in between would eat into the
    // time being tested.
    if (c.left) ctx = Context().WithTimeout(*c.left).first;
    const Error err = curlTimeLimit(ctx, cause);
    // Read directly after the call: curlTimeLimit has to wait out what is left of a near deadline,
    // so that a caller told of it finds its context done.
    const bool came = ctx.Done();
    // Holds in all the cases: a limit of the client's own is a deadline error too, and only the
    // text tells them apart.
    EXPECT_TRUE(err.IsDeadlineExceeded()) << c.label;
    EXPECT_EQ(came, c.callers) << c.label;
    EXPECT_EQ(err.Text(), c.callers ? "context deadline exceeded" : cause) << c.label;
  }

  // Through libcurl: the client's own limit of 50 ms ends the transfer a millisecond or less before
  // the caller's deadline, which is what a caller hears of.
  dravik::fakes::LumbraNode node;
  node.SetAnswer({200, {}, "", true});
  auto client = newCurlHTTPClient({5s, 50ms});
  // The two limits lie 1 ms apart and which is noticed first varies, so the transfer is repeated.
  for (int i = 0; i < 5; ++i) {
    HTTPRequest req;
    req.Method = "GET";
    req.URL = node.URL() + "/x";
    // Each round needs a fresh context; a shared one would have expired by the second.
    req.Ctx = Context().WithTimeout(51ms).first;
    auto got = client->Do(req);
    // Taken before the assertions, so the time they need cannot turn a false into a true.
    const bool came = req.Ctx.Done();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "context deadline exceeded");
    EXPECT_TRUE(came);
  }
}

TEST_F(RequestPasses, BodyCutShortAndBadPaths) {
  // The node breaks off the 1000-byte body early. The status was 200, yet an incomplete body must
  // come back as an error, not as a short result.
  answerAll({200, {}, std::string(1000, 'x'), false, 0ms, 10});
  auto r = client_->DoRequest(first_, "GET", "/x");
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(r.Err->Text().starts_with("unable to read response body: ")) << r.Err->Text();

  r = client_->DoRequest(first_, "GET", "/x\x01");
  ASSERT_TRUE(r.Err);
  // Still the one request of the step above: a control character in the path stops the request
  // before it is sent.
  EXPECT_EQ(total(), 1u);
  r = client_->DoRequest(first_, "BAD METHOD", "/x");
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Text(), "failed to create request: net/http: invalid method \"BAD METHOD\"");
}

TEST_F(RequestPasses, HeadersTimeoutAndHook) {
  answerAll({200, {}, "ok", false});
  Headers headers;
  AddHeader(headers, "x-custom", "a");
  // Adding keeps both values, and they arrive as two header lines under the canonical name
  // X-Custom.
  AddHeader(headers, "x-custom", "b");
  // The client's own timeout overrides this one: 9s is what the hook sees and what the node
  // receives.
  AddHeader(headers, "x-tolvar-timeout", "99s");
  std::atomic<int> hooked = 0;
  // The hook runs once the headers are set and before sending, so it sees their final values and
  // can still change them. It returns nullopt to let the request go on.
  client_->SetRequestFunc([&](HTTPRequest& req) -> std::optional<Error> {
    ++hooked;
    SetHeader(req.Header, "Content-Type", "application/json");
    EXPECT_EQ(HeaderValue(req.Header, "X-Tolvar-Timeout"), "9s");
    EXPECT_TRUE(req.Close);
    return std::nullopt;
  });
  auto r = client_->DoRequest(first_, "POST", "/x?a=1", std::string_view("body"), &headers);
  ASSERT_FALSE(r.Err) << r.Err->Text();
  auto sent = cluster_.Node(0).Requests("/x").back();
  EXPECT_EQ(sent.Target, "/x?a=1");
  EXPECT_EQ(sent.Body, "body");
  EXPECT_EQ(sent.Header("X-Tolvar-Timeout"), "9s");
  EXPECT_EQ(sent.Header("Content-Type"), "application/json");
  EXPECT_EQ(sent.Header("Connection"), "close");
  // libcurl can add an Expect header to a POST on its own; the node must not see one.
  EXPECT_FALSE(sent.HasHeader("Expect"));
  EXPECT_EQ(hooked, 1);
  int custom = 0;
  for (const auto& [name, value] : sent.Headers) {
    if (name == "X-Custom") ++custom;
  }
  EXPECT_EQ(custom, 2);

  // An error from the hook ends the request: its text is wrapped and no node is contacted.
  client_->SetRequestFunc([](HTTPRequest&) -> std::optional<Error> { return Error("no span"); });
  cluster_.Node(0).ClearRequests();
  r = client_->DoRequest(first_, "GET", "/x");
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->Text(), "unable to process request: no span");
  EXPECT_EQ(total(), 0u);
}

TEST(RequestTimeoutHeader, CompactDurations) {
  LumbraCluster cluster(1);
  // One second is held back from a longer timeout: 1500 ms becomes 500ms, and 90 s becomes 89 s,
  // written 1m29s. A timeout of exactly 1 s is sent whole, as taking a second off would leave
  // nothing.
  const std::pair<std::chrono::milliseconds, std::string> cases[] = {{1s, "1s"}, {1500ms, "500ms"}, {90s, "1m29s"}};
  for (const auto& [timeout, sent] : cases) {
    Config config;
    config.Timeout = timeout;
    auto client = ClientOf(cluster, config);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->GetStats());
    EXPECT_EQ(cluster.Node(0).Requests("/stats.json").back().Header("X-Tolvar-Timeout"), sent);
  }
}

TEST(RequestTracing, PathPrefixSwitchesAndTraceID) {
  LumbraCluster cluster(1);
  cluster.Node(0).Route("", "/fetch", LumbraAnswer{200, {}, "0123456789", false});
  cluster.Node(0).Route("", "/find", LumbraAnswer{200, {}, "[]", false});
  ::setenv("TOLVARKIT_TRACE_REQUESTS", "/fetch", 1);
  ::setenv("TOLVARKIT_DUMP_REQUESTS", "/find", 1);
  auto log = std::make_shared<RecordingLogger>();
  Config config;
  // The config stores only the key's address, so the key has to outlive the client; static sees to
  // that.
  static const dravik::request::Key<std::string> traceKey{"trace"};
  config.CtxKeyTraceID = &traceKey;
  // The environment switches are read while the client is built. They are unset right after, so
  // they cannot leak into other tests, and still take effect below.
  auto client = ClientOf(cluster, config, log);
  ::unsetenv("TOLVARKIT_TRACE_REQUESTS");
  ::unsetenv("TOLVARKIT_DUMP_REQUESTS");
  ASSERT_TRUE(client);
  NodePtr node = client->ListActiveNodes()[0];
  const Context traced = Context().WithValue(traceKey, std::string("trace-7"));
  EXPECT_FALSE(client->DoRequestContext(traced, node, "POST", "/fetch", std::string_view("{}")).Err);
  EXPECT_EQ(log->Count('D', "tolvarkit TRACE-trace-7: complete 200 Node - 0123456789...\n"), 1u);
  EXPECT_EQ(log->Count('D', "tolvarkit TRACE-trace-7: connecting 127.0.0.1:"), 1u);
  EXPECT_EQ(log->Count('D', "tolvarkit TRACE-trace-7: wrote header X-Tolvar-Timeout: [9s]"), 1u);
  EXPECT_EQ(log->Count('D', "tolvarkit TRACE-trace-7: wrote all headers"), 1u);
  EXPECT_EQ(log->Count('D', "tolvarkit TRACE-trace-7: wrote request POST /fetch"), 1u);
  EXPECT_EQ(log->Count('D', "tolvarkit TRACE-trace-7: got first byte"), 1u);
  EXPECT_EQ(log->Count('D', "tolvarkit TRACE-trace-7: dial complete tcp/127.0.0.1:"), 1u);
  EXPECT_EQ(log->Count('D', "tolvarkit attempting request [traceID: trace-7, retry: 0, connRetry: 0]: POST "), 1u);
  // The dump switch names /find, so this /fetch request is traced but not dumped.
  EXPECT_EQ(log->Count('D', "tolvarkit request dump: "), 0u);

  EXPECT_FALSE(client->DoRequestContext(traced, node, "GET", "/find/1/tags?query=x").Err);
  // Still the one line from /fetch. The switch values are path prefixes, so /find/1/tags is dumped
  // and not traced.
  EXPECT_EQ(log->Count('D', "TRACE-trace-7: complete"), 1u);
  auto dumps = log->Lines('D', "tolvarkit request dump: GET /find/1/tags?query=x HTTP/1.1\r\n");
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_NE(dumps[0].find("X-Tolvar-Timeout: 9s\r\n"), std::string::npos);
  // Without a trace id in the context a time stamp labels the request.
  EXPECT_FALSE(client->DoRequest(node, "GET", "/find/2").Err);
  // Only the leading digit is matched, since the rest of the stamp changes from run to run.
  EXPECT_EQ(log->Count('D', "tolvarkit attempting request [traceID: 1"), 1u);
}

TEST(TopologyHeader, LearntFromAnswers) {
  LumbraCluster cluster(2);
  auto client = ClientOf(cluster);
  ASSERT_TRUE(client);
  NodePtr node = NodeAt(*client, cluster.Node(0));
  ASSERT_NE(client->Topology(), nullptr);
  // Either node may have been asked for the topology, so both are counted.
  EXPECT_EQ(cluster.Node(0).Requests("/topology/xml/topo-1").size() + cluster.Node(1).Requests("/topology/xml/").size(), 1u);

  // The header repeats the hash already known, so the loaded topology stays and the fetch count
  // remains 1.
  cluster.Node(0).Route("", "/y", LumbraAnswer{200, {{"X-Topo-0", "topo-1"}}, "", false});
  EXPECT_FALSE(client->DoRequest(node, "GET", "/y").Err);
  EXPECT_NE(client->Topology(), nullptr);
  EXPECT_EQ(cluster.Node(0).Requests("/topology/xml/").size() + cluster.Node(1).Requests("/topology/xml/").size(), 1u);

  // The cluster switches first, so that a fetch made after the client learns topo-2 finds it
  // there.
  cluster.SetTopologyHash("topo-2");
  // The hash is taken from a failed answer as well: this 404 returns an error and still updates
  // both the client and the node.
  cluster.Node(0).Route("", "/y", LumbraAnswer{404, {{"X-Topo-0", "topo-2"}}, "", false});
  EXPECT_TRUE(client->DoRequest(node, "GET", "/y").Err);
  EXPECT_EQ(client->CurrentTopology(), "topo-2");
  EXPECT_EQ(node->GetCurrentTopology(), "topo-2");
  // The next placement fetches a topology again before choosing its node.
  client->FindMetricNodeIDs("u", "m");
  EXPECT_EQ(cluster.Node(0).Requests("/topology/xml/").size() + cluster.Node(1).Requests("/topology/xml/").size(), 2u);
}

}  // namespace
}  // namespace tolvarkit
