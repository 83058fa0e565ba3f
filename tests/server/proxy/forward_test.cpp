// Forwarding through the proxy route's chain (without the authentication stage, with the
// context values and headers the stage sets) to fake nodes: rewrites seen by the node, node
// choice and fall-back, retries, time-outs, gzip and deflate bodies, and the counters.
#include <gtest/gtest.h>

#include <zlib.h>

#include <nlohmann/json.hpp>

#include "config/keys_auth.h"
#include "config/keys_lumbra.h"
#include "config/keys_service.h"
#include "config/store.h"
#include "fakes/lumbra_node.h"
#include "request/context_keys.h"
#include "request/jwt.h"
#include "server/frame_fixture.h"
#include "server/proxy/codec.h"
#include "server/proxy/reverse.h"
#include "stats/telemetry.h"

namespace dravik::server {
namespace {

using fakes::LumbraAnswer;
using fakes::LumbraNode;

// Each test gives the gateway a list of node URLs, pushes a request through the proxy handler, and
// compares the answer with what the fake nodes recorded and with the server's counters and log
// lines. The fixture puts its client factory in place before ConnectLumbra, so test and server
// share one gateway and a later Set changes the nodes for the next request without reconnecting.
// The list therefore has to be set before the request is forwarded, and may change between two
// requests of one test.
class FakeGateway final : public LumbraGateway {
 public:
  void Close() override {}
  // Must stay equal to the cluster constant: Counter looks values up under that tag, and the test
  // through the proxy listener does not put the cluster in the context itself.
  errors::Result<std::int32_t> GetLumbraClusterID(const request::Context&, std::int32_t) override { return 7; }
  std::vector<std::string> ListActiveNodes(const request::Context&) override {
    // The list is copied out under the lock, so the caller's copy stays whole if a test calls Set
    // meanwhile.
    std::lock_guard lock(mu);
    return nodes;
  }
  void Set(std::vector<std::string> list) {
    std::lock_guard lock(mu);
    nodes = std::move(list);
  }

 private:
  std::mutex mu;
  std::vector<std::string> nodes;
};

// Shows up in the paths the nodes receive: "/lumbra/find/tags" for this account arrives as
// "/find/42/tags".
constexpr std::int32_t account = 42;
constexpr std::int32_t cluster = 7;

class ProxyForward : public frametest::FrameTest {
 protected:
  void SetUp() override {
    FrameTest::SetUp();
    saved = newLumbraClient;
    // The lambda holds a copy of the shared pointer, which keeps the gateway alive as long as the
    // factory is. It has to be assigned before ConnectLumbra, or the server would connect through
    // the previous factory.
    newLumbraClient = [g = gateway](Server&) -> std::shared_ptr<LumbraGateway> { return g; };
    ASSERT_TRUE(srv->ConnectLumbra());
  }
  void TearDown() override {
    FrameTest::TearDown();
    // Without this the replaced factory would outlive the test and hand this gateway to whatever
    // connects next.
    newLumbraClient = saved;
  }

  // The proxy route's chain without authentication; the request carries what the stage sets.
  BufferedResponse Forward(Request r) {
    r.Ctx = r.Ctx.WithValue<request::IDValue>(request::CtxKeyAccountID, account)
                .WithValue(request::CtxKeyTolvarClusterID, cluster);
    // The node sees these headers too: the rewrite test reads account 42 and user 3 back from the
    // recorded request.
    r.Header.Set("X-Qorvanta-Account-Id", std::to_string(account));
    r.Header.Set("X-Qorvanta-Account", std::to_string(account));
    r.Header.Set("X-Qorvanta-User-Id", "3");
    r.Header.Set("X-Qorvanta-Auth-Token-Id", "9");
    // The handler is built for the request's own method and called directly, so no listener takes
    // part and the whole answer ends up in the buffer.
    Handler h = srv->makeHandler("proxy", r.Method, false, true,
                                 [this](ResponseWriter& w, Request& req) { srv->ProxyHandler(w, req); });
    BufferedResponse w;
    h(w, r);
    return w;
  }

  // Reads one counter by rebuilding its complete tag set: service, cluster, operation, units and,
  // only when given, "in". A series that was never written reads as 0, and so does a value that is
  // not an unsigned integer, so an expected 0 also holds for a name or tag that matches nothing.
  std::uint64_t Counter(std::string_view metric, std::string_view operation, std::string_view units = "",
                        std::string_view in = "") {
    auto tel = srv->Tel();
    auto ctx = request::Context().WithValue<std::string>(request::CtxKeyService, "proxy");
    stats::ExtraTags extra{{"tolvar_cluster_id", std::to_string(cluster)}};
    if (!in.empty()) extra["in"] = std::string(in);
    auto value = tel->Stats->Get(tel->MetricData(ctx, metric, "proxy", operation, units, extra));
    if (!value) return 0;
    const auto* n = std::get_if<std::uint64_t>(&*value);
    return n ? *n : 0;
  }

  // Counts lines, not occurrences, among those written so far. Since the logger runs on its own
  // task, a caller that expects lines has to wait for them first.
  std::size_t LogCount(std::string_view text) {
    std::size_t n = 0;
    for (const auto& line : mainOut->Lines())
      if (line.find(text) != std::string::npos) ++n;
    return n;
  }

  // Built with the fixture, so it exists before SetUp captures it; each test starts with an empty
  // node list.
  std::shared_ptr<FakeGateway> gateway = std::make_shared<FakeGateway>();
  LumbraClientFactory saved;
};

// Parsing runs without exceptions: a body that is not a JSON object gives an empty string, so the
// test fails on a comparison instead of a throw.
std::string codeOf(const BufferedResponse& w) {
  auto body = nlohmann::json::parse(w.Body(), nullptr, false);
  return body.is_object() ? body.value("code", "") : "";
}
std::string messageOf(const BufferedResponse& w) {
  auto body = nlohmann::json::parse(w.Body(), nullptr, false);
  return body.is_object() ? body.value("message", "") : "";
}

TEST_F(ProxyForward, RewritesPathQueryAndHeadersForTheNode) {
  LumbraNode node;
  node.SetAnswer({200, {{"Content-Type", "application/x-node"}, {"Vary", "X-Node"}, {"X-Node", "n1"}}, R"({"ok":1})"});
  // The node's address carries a query of its own, to show how it is joined with the caller's.
  gateway->Set({node.URL() + "?node=1"});

  auto w = Forward(frametest::Make("GET", "/lumbra/find/tags?q=a%20b",
                                   {{"Host", "api.example.test"},
                                    {"X-Qorvanta-Auth-Token", "11111111-2222-3333-4444-555555555555"},
                                    {"X-Qorvanta-App-Name", "app"},
                                    {"Authorization", "Basic YXBwOnRva2Vu"},
                                    {"Cookie", "qorvanta_session=s"},
                                    {"X-Qorvanta-Share-Id", "graph--5:0123456789abcdef"},
                                    {"X-Tolvar-Advisory-Limit", "0"},
                                    {"X-Forwarded-For", "9.9.9.9"},
                                    {"Connection", "keep-alive"}}));
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(w.Body(), R"({"ok":1})");
  EXPECT_EQ(w.ResponseHeaders().Values("Content-Type"), std::vector<std::string>{"application/x-node"});
  // Vary is merged, the chain's own value first and the node's second, whereas the node's
  // Content-Type must be the single value.
  EXPECT_EQ(w.ResponseHeaders().Values("Vary"), (std::vector<std::string>{"Accept-Encoding, Origin", "X-Node"}));
  EXPECT_EQ(w.ResponseHeaders().Get("X-Node"), "n1");

  auto requests = node.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& got = requests[0];
  // The "/lumbra" prefix is gone, the account follows the operation, the node's own query precedes
  // the caller's, and the escape %20 is kept as sent.
  EXPECT_EQ(got.Target, "/find/42/tags?node=1&q=a%20b");
  // Credentials, the cookie and the share ID stop at the proxy. User-Agent and Accept are not
  // among the headers given above, so the proxy must not add defaults for them.
  for (auto name : {"X-Qorvanta-Auth-Token", "Authorization", "Cookie", "X-Qorvanta-Share-Id", "User-Agent", "Accept",
                    "Keep-Alive"})
    EXPECT_FALSE(got.HasHeader(name)) << name;
  EXPECT_EQ(got.Header("Host"), "api.example.test");
  // The caller's limit of 0 does not get through; the node is given 10000.
  EXPECT_EQ(got.Header("X-Tolvar-Advisory-Limit"), "10000");
  EXPECT_EQ(got.Header("X-Tolvar-Timeout"), "29s");
  // The peer's address is appended to the list the caller sent, not put in its place.
  EXPECT_EQ(got.Header("X-Forwarded-For"), "9.9.9.9, 127.0.0.1");
  EXPECT_EQ(got.Header("X-Qorvanta-Account-Id"), "42");
  EXPECT_EQ(got.Header("X-Qorvanta-User-Id"), "3");
  EXPECT_EQ(got.Header("X-Qorvanta-App-Name"), "app");
  EXPECT_EQ(Counter("lumbra_requests", "lumbra/find"), 1u);
}

TEST_F(ProxyForward, NodePathsOfTheOperationTable) {
  LumbraNode node;
  gateway->Set({node.URL()});
  // Every request below asks for 10s in X-Tolvar-Timeout, yet the node has to see this setting's
  // value.
  config::Set(config::keys::LumbraTimeout, "500ms");
  struct Case {
    std::string target, want, timeout;
  };
  // An empty segment after "find" collapses, so "find//tags" becomes "/find/42/tags". The raw and
  // extension paths get no account, and %60 stays escaped. The query "abc*.x" passes because its
  // star comes after the first three characters.
  std::vector<Case> cases{
      {"/lumbra/find/", "/find/42/", "500ms"},
      {"/lumbra/find//tags", "/find/42/tags", "500ms"},
      {"/lumbra/graphite/metrics/find?query=abc*.x", "/graphite/42/metrics/find?query=abc*.x", "500ms"},
      {"/lumbra/raw/0b6a9ac8-3e2c-4c27-9b33-ac4f5f9c0fdd/cpu%60idle?start=1",
       "/raw/0b6a9ac8-3e2c-4c27-9b33-ac4f5f9c0fdd/cpu%60idle?start=1", "500ms"},
      {"/lumbra/extension/lua/public/zelk_v1", "/extension/lua/public/zelk_v1", "500ms"},
  };
  for (const auto& c : cases) {
    auto w = Forward(frametest::Make("GET", c.target, {{"X-Tolvar-Timeout", "10s"}}));
    EXPECT_EQ(w.Status(), 200) << c.target << " " << w.Body();
    auto requests = node.Requests();
    ASSERT_FALSE(requests.empty());
    // One node serves all cases and keeps every request, so the last one belongs to the current
    // case.
    EXPECT_EQ(requests.back().Target, c.want);
    EXPECT_EQ(requests.back().Header("X-Tolvar-Timeout"), c.timeout);
  }
}

TEST_F(ProxyForward, RefusalsBeforeForwarding) {
  LumbraNode node;
  gateway->Set({node.URL()});

  auto invalid = Public(frametest::Make("GET", "/lumbra/state"));
  EXPECT_EQ(invalid.Status(), 404);
  EXPECT_EQ(messageOf(invalid), "invalid proxy path");
  // Inside this test the name means this answer and hides the cluster constant.
  auto cluster = Proxy(frametest::Make("GET", "/lumbra_cluster/1"));
  EXPECT_EQ(cluster.Status(), 404);
  EXPECT_EQ(messageOf(cluster), "resource not found");

  // The star is the second character of the first segment, within the three that must be free of
  // it.
  auto star = Forward(frametest::Make("GET", "/lumbra/graphite/metrics/find?query=a*c.x"));
  EXPECT_EQ(star.Status(), 400);
  EXPECT_EQ(messageOf(star),
            "Unable to proxy graphite query: query must not contain * in the first 3 characters of the first segment");
  auto unparsable = Forward(frametest::Make("GET", "/lumbra/graphite/metrics/find?query=*;x"));
  EXPECT_EQ(unparsable.Status(), 400);
  // Once decoded, the path would be "/find/42/../43/tags", which resolves to account 43; the
  // escaped form has to be refused as well.
  auto traversal = Forward(frametest::Make("GET", "/lumbra/find/%2E%2E/43/tags"));
  EXPECT_EQ(traversal.Status(), 400);
  auto slash = Forward(frametest::Make("GET", "/lumbra/find/x%2F..%2F43/tags"));
  EXPECT_EQ(slash.Status(), 400);
  // Covers all the refusals above: none of them may have contacted the node.
  EXPECT_EQ(node.Hits(), 0u);

  gateway->Set({});
  auto none = Forward(frametest::Make("GET", "/lumbra/find/tags"));
  EXPECT_EQ(none.Status(), 502);
  EXPECT_EQ(codeOf(none), "Proxy");
  EXPECT_EQ(messageOf(none), "no servers available for proxy");
}

TEST_F(ProxyForward, ThroughTheProxyListenerWithAPresentedJWT) {
  // The token settings must be in place before CreateToken signs with them, and stay the same
  // until the server checks the token.
  config::Set(config::keys::TokenSigningMethod, "HS512");
  config::Set(config::keys::TokenHMACKey, "proxy-test-hmac-key");
  config::Set(config::keys::TokenExpiresIn, "1h");
  request::TokenClaims claims;
  claims.AccountID = account;
  claims.UserID = 3;
  claims.Perm = request::PermSuper;
  auto jwt = request::CreateToken(request::Context(), &claims);
  ASSERT_TRUE(jwt) << jwt.error().Text();

  LumbraNode node;
  gateway->Set({node.URL()});
  // The header names account 43 while the token holds 42. The target below shows that the token
  // decides.
  auto w = Proxy(frametest::Make("GET", "/lumbra/find/tags", {{"X-Qorvanta-JWT", *jwt}, {"X-Qorvanta-Account-Id", "43"}}));
  ASSERT_EQ(w.Status(), 200) << w.Body();
  auto requests = node.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Target, "/find/42/tags");
  EXPECT_EQ(requests[0].Header("X-Qorvanta-JWT"), *jwt);
  EXPECT_EQ(Counter("lumbra_requests", "lumbra/find"), 1u);

}

// One row of the retry table: every node gives the same status, so the outcome does not depend on
// which is chosen first.
struct RetryCase {
  int nodes;
  int status;
  // Includes the first try, so the number of retries is one less.
  std::size_t attempts;
  // True where the limit stops the retries while a node is still unused, not where the nodes run
  // out.
  bool tooMany;
  // The status the caller gets, which can differ from the node's: 520 is answered as 400.
  int answered;
};

class ProxyRetry : public ProxyForward, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(ProxyRetry, FailingNodesAreRetriedWhileNodesAreLeft) {
  const auto& c = GetParam();
  // A connect that times out makes the dialer try another node on its own, which the retry may
  // then choose again: a node is chosen once only while every connect completes in time. A busy
  // machine can stall the dialer past the default 100 ms on a loopback connect.
  config::Set(config::keys::ProxyConnectTimeout, "10s");
  // Held by pointer, so each node keeps its address while the vector grows.
  std::vector<std::unique_ptr<LumbraNode>> nodes;
  std::vector<std::string> urls;
  for (int i = 0; i < c.nodes; ++i) {
    nodes.push_back(std::make_unique<LumbraNode>());
    nodes.back()->SetAnswer({c.status, {{"Content-Type", "text/plain"}}, "node is busy"});
    urls.push_back(nodes.back()->URL());
  }
  gateway->Set(urls);

  auto w = Forward(frametest::Make("POST", "/lumbra/fetch", {{"Content-Type", "application/json"}}, R"({"streams":[]})"));
  EXPECT_EQ(w.Status(), c.answered);
  EXPECT_EQ(codeOf(w), "Proxy");
  EXPECT_EQ(messageOf(w), "node is busy");

  std::size_t attempts = 0;
  for (const auto& node : nodes) {
    EXPECT_LE(node->Hits(), 1u) << "a node is chosen once";
    for (const auto& req : node->Requests()) EXPECT_EQ(req.Body, R"({"streams":[]})") << "the body is sent again";
    attempts += node->Hits();
  }
  EXPECT_EQ(attempts, c.attempts);
  EXPECT_EQ(Counter("lumbra_requests", "lumbra/fetch"), c.attempts);
  // The logger writes on its own task: wait for the lines expected (the limit only bounds a
  // failure), then a little for any extra.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The count is unsigned: a row with 0 attempts would wrap around here and wait the full 20
  // seconds.
  while (std::chrono::steady_clock::now() < until &&
         (LogCount("retrying request") < c.attempts - 1 || (c.tooMany && LogCount("too many retries") == 0)))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(LogCount("retrying request"), c.attempts - 1);
  EXPECT_EQ(LogCount("too many retries for proxy request"), c.tooMany ? 1u : 0u);
}

// With status 503, one node gives one attempt and two give two, but four give three, leaving one
// unused and logging the limit. Statuses 520 and 404 end at the first node although others are
// left.
INSTANTIATE_TEST_SUITE_P(Statuses, ProxyRetry,
                         ::testing::Values(RetryCase{1, 503, 1, false, 503}, RetryCase{2, 503, 2, false, 503},
                                           RetryCase{4, 503, 3, true, 503}, RetryCase{2, 520, 1, false, 400},
                                           RetryCase{3, 404, 1, false, 404}));

TEST_F(ProxyForward, RefusingNodesFallBackAndFinallyFail) {
  LumbraNode good;
  // Two of the three refuse, so in whatever order they are tried the good one is reached by the
  // third.
  gateway->Set({fakes::RefusingNodeURL(), good.URL(), fakes::RefusingNodeURL()});
  auto w = Forward(frametest::Make("GET", "/lumbra/read/x"));
  EXPECT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(good.Hits(), 1u);

  gateway->Set({fakes::RefusingNodeURL(), fakes::RefusingNodeURL(), fakes::RefusingNodeURL()});
  auto failed = Forward(frametest::Make("GET", "/lumbra/read/x"));
  EXPECT_EQ(failed.Status(), 502);
  EXPECT_EQ(messageOf(failed), "unable to connect to proxy servers");
  EXPECT_FALSE(mainOut->WaitFor({"too many retries for proxy request"}, std::chrono::seconds(20)).empty());
  // A refused connection is a failure but not a time-out, so this counter must not move.
  EXPECT_EQ(Counter("lumbra_timeouts", "lumbra/read", "", "api"), 0u);
}

// A connection that never completes, left to the request's 30 s deadline instead of the connect
// time-out, would take those 30 s.
TEST_F(ProxyForward, ConnectTimeOutEndsWithoutRetry) {
  fakes::SilentNode silent;
  LumbraNode spare;
  config::Set(config::keys::ProxyConnectTimeout, "50ms");
  config::Set(config::keys::ServerTimeout, "30s");
  gateway->Set({silent.URL()});
  auto start = std::chrono::steady_clock::now();
  auto w = Forward(frametest::Make("GET", "/lumbra/rollup/x"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(w.Status(), 502) << w.Body();
  EXPECT_EQ(messageOf(w), "unable to connect to proxy servers");
  // Unlike a refusal, a connect that runs out of time is counted, and only once.
  EXPECT_EQ(Counter("lumbra_timeouts", "lumbra/rollup", "", "api"), 1u);

  // A zero setting is reported and the default used.
  config::Set(config::keys::ProxyConnectTimeout, "0s");
  gateway->Set({spare.URL()});
  EXPECT_EQ(Forward(frametest::Make("GET", "/lumbra/rollup/x")).Status(), 200);
  EXPECT_FALSE(mainOut->WaitFor({"invalid connect timeout in proxy configuration"}, std::chrono::seconds(20)).empty());
}

TEST_F(ProxyForward, StalledNodeEndsAtTheRequestDeadline) {
  LumbraNode stalled;
  LumbraNode other;
  stalled.SetAnswer({200, {}, "", true});
  other.SetAnswer({200, {}, "", true});
  config::Set(config::keys::ServerTimeout, "300ms");
  gateway->Set({stalled.URL(), other.URL()});
  auto w = Forward(frametest::Make("GET", "/lumbra/histogram/x"));
  EXPECT_EQ(w.Status(), 500) << w.Body();
  EXPECT_EQ(codeOf(w), "ContextTimeout");
  // Either node may be chosen, so the hits are summed. A total of 1 shows that the spent deadline
  // is not followed by a retry on the other node.
  EXPECT_EQ(stalled.Hits() + other.Hits(), 1u);
  EXPECT_EQ(Counter("lumbra_timeouts", "lumbra/histogram", "", "api"), 1u);
}

// Inflates in a single call; bits is zlib's window size with the format folded in: 31 is 15 plus
// 16 for a gzip wrapper, and -15 is raw deflate without a header. Bytes that are damaged, cut
// short or larger than 1 MiB once expanded do not reach the stream's end and give an empty string.
std::string inflateAll(std::string_view bytes, int bits) {
  z_stream z{};
  inflateInit2(&z, bits);
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&z, Z_FINISH);
  out.resize(rc == Z_STREAM_END ? z.total_out : 0);
  inflateEnd(&z);
  return out;
}

TEST_F(ProxyForward, CompressedAnswersAreInspectedAndSentCompressedAgain) {
  LumbraNode node;
  gateway->Set({node.URL()});
  std::string df4 = R"({"head":{"count":0,"warning":["slow"],"error":[]},"data":[]})";
  // The 2000 spaces are valid JSON padding: they enlarge the body without changing what the
  // inspection finds, one warning and no error.
  auto gz = proxy::Encode(proxy::BodyEncoding::Gzip, df4 + std::string(2000, ' ')).body;
  node.SetAnswer({200, {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}}, gz});

  auto w = Forward(frametest::Make("GET", "/lumbra/extension/lua/public/zelk_v1?q=1"));
  ASSERT_EQ(w.Status(), 200) << w.Body();
  EXPECT_EQ(w.ResponseHeaders().Get("Content-Encoding"), "gzip");
  // The length has to be that of the body compressed again, not of the text inside it.
  EXPECT_EQ(w.ResponseHeaders().Get("Content-Length"), std::to_string(w.Body().size()));
  EXPECT_EQ(inflateAll(w.Body(), 31), df4 + std::string(2000, ' '));
  EXPECT_EQ(Counter("zelk_warning", "zelk", "operations"), 1u);
  EXPECT_EQ(Counter("zelk_error", "zelk", "operations"), 0u);

  // One body moves three counters: the warning, the error and, through the words of the error
  // text, a time-out on the node's side.
  std::string promql = R"({"status":"error","error":"query timed out","warnings":["w"]})";
  node.SetAnswer({200, {{"Content-Encoding", "deflate"}}, proxy::Encode(proxy::BodyEncoding::Deflate, promql).body});
  auto d = Forward(frametest::Make("GET", "/lumbra/extension/lua/public/zelk_v1?format=promql"));
  ASSERT_EQ(d.Status(), 200) << d.Body();
  EXPECT_EQ(d.ResponseHeaders().Get("Content-Encoding"), "deflate");
  EXPECT_EQ(inflateAll(d.Body(), -15), promql);
  EXPECT_EQ(Counter("promql_warning", "promql", "operations"), 1u);
  EXPECT_EQ(Counter("promql_error", "promql", "operations"), 1u);
  // Tagged "lumbra" because the node reported the time-out; those the proxy runs into itself are
  // tagged "api".
  EXPECT_EQ(Counter("lumbra_timeouts", "promql", "", "lumbra"), 1u);

  // Without an encoding the bytes pass as they came.
  std::string plain = "\x01\x02 not json";
  // This header alone makes the answer count as a node time-out, though the status is 200 and the
  // body is not JSON.
  node.SetAnswer({200, {{"X-Tolvar-Search-Result-Count-Is-Estimate", "true"}}, plain});
  auto p = Forward(frametest::Make("GET", "/lumbra/find/tags"));
  EXPECT_EQ(p.Body(), plain);
  EXPECT_FALSE(p.ResponseHeaders().Has("Content-Encoding"));
  EXPECT_EQ(Counter("lumbra_timeouts", "lumbra/find", "", "lumbra"), 1u);
}

TEST_F(ProxyForward, NodeErrorTextComesFromTheDecodedBody) {
  LumbraNode node;
  gateway->Set({node.URL()});
  // The node sends compressed plain text; the caller must get it readable, as the message of a
  // JSON error.
  node.SetAnswer({400, {{"Content-Encoding", "gzip"}}, proxy::Encode(proxy::BodyEncoding::Gzip, "bad query").body});
  auto w = Forward(frametest::Make("GET", "/lumbra/find/tags"));
  EXPECT_EQ(w.Status(), 400);
  EXPECT_EQ(messageOf(w), "bad query");
}

TEST_F(ProxyForward, AnswersOverTheSizeLimitAreRefused) {
  LumbraNode node;
  gateway->Set({node.URL()});
  // Both bodies below hold 5000 bytes. The second shrinks to far fewer than 1000 when compressed,
  // so only counting the expanded bytes can catch it.
  config::Set(proxy::KeyMaxResponseSize, std::int64_t{1000});
  node.SetAnswer({200, {}, std::string(5000, 'x')});
  EXPECT_EQ(Forward(frametest::Make("GET", "/lumbra/find/tags")).Status(), 502);
  // A small compressed body that expands past the limit is refused as well.
  node.SetAnswer({200, {{"Content-Encoding", "gzip"}}, proxy::Encode(proxy::BodyEncoding::Gzip, std::string(5000, 'x')).body});
  auto w = Forward(frametest::Make("GET", "/lumbra/find/tags"));
  EXPECT_EQ(w.Status(), 502);
  EXPECT_NE(messageOf(w).find("larger than 1000 bytes"), std::string::npos);
}

}  // namespace
}  // namespace dravik::server
