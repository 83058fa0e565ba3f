// The middleware chain: context values and deadline, fixed and CORS headers, request statistics,
// trace span and the access log with credentials kept out of it.
#include <nlohmann/json.hpp>

#include "json/cut_text.h"
#include "request/accessors.h"
#include "request/context_keys.h"
#include "server/frame_fixture.h"
#include "server/redact.h"
#include "stats/telemetry.h"
#include "stats/tracer/context.h"

namespace dravik::server::frametest {
namespace {

using ChainFrameTest = FrameTest;

// The query is decoded once and read by several stages: a query rewritten after a read is read as
// it is now, and a copy of the request goes its own way.
TEST(RequestQuery, IsReadAsTheRequestHoldsItNow) {
  Request r;
  r.RawQuery = "a=1&b=x+y&a=3";
  EXPECT_EQ(r.QueryValue("a"), "1");
  ASSERT_TRUE(r.ParsedQuery());
  EXPECT_EQ(r.ParsedQuery()->at("a"), (std::vector<std::string>{"1", "3"}));
  Request copy = r;
  r.RawQuery = "a=2%2F";
  EXPECT_EQ(r.QueryValue("a"), "2/");
  EXPECT_EQ(r.QueryValue("b"), "");
  EXPECT_EQ(copy.QueryValue("b"), "x y");
  r.RawQuery = "a=%zz";
  EXPECT_EQ(r.QueryValue("a"), "");
  ASSERT_FALSE(r.Query());
  EXPECT_EQ(r.Query().error().message, "invalid URL escape \"%zz\"");
  r.RawQuery.clear();
  ASSERT_TRUE(r.Query());
  EXPECT_TRUE(r.Query()->empty());
}

TEST_F(ChainFrameTest, ContextStagePutsTheRequestValues) {
  request::Context seen;
  auto h = srv->makeHandler("tag", "GET", false, true, [&](ResponseWriter& w, Request& r) {
    seen = r.Ctx;
    w.WriteHeader(200);
  });
  BufferedResponse w;
  Request r = Make("GET", "/tag?account_id=12", {{"X-Qorvanta-Account-Id", "99"},
                                                  {"X-Qorvanta-JWT", "a.b.c"},
                                                  {"X-Plix-Trace-Event", "evt"},
                                                  {"X-Forwarded-For", "10.1.2.3, 10.9.9.9"}});
  h(w, r);
  EXPECT_EQ(*seen.Value(request::CtxKeyService), "tag");
  EXPECT_EQ(std::get<std::string>(*seen.Value(request::CtxKeyAccountID)), "12");
  EXPECT_EQ(*seen.Value(request::CtxKeyJWT), "a.b.c");
  EXPECT_EQ(*seen.Value(request::CtxKeyTraceEvent), "evt");
  EXPECT_EQ(*seen.Value(request::CtxKeyRemote), "10.1.2.3, 10.9.9.9");
  ASSERT_TRUE(seen.Deadline().has_value());
  // The context ends with the request.
  EXPECT_TRUE(seen.Done());

  // The header names the account when the query does not; no time limit gives no deadline.
  auto noLimit = srv->makeHandler("", "PUT", false, false, [&](ResponseWriter&, Request& r2) { seen = r2.Ctx; });
  Request r2 = Make("PUT", "/x", {{"X-Qorvanta-Account-Id", "99"}});
  noLimit(w, r2);
  EXPECT_EQ(std::get<std::string>(*seen.Value(request::CtxKeyAccountID)), "99");
  EXPECT_EQ(*seen.Value(request::CtxKeyService), "api");
  EXPECT_FALSE(seen.Deadline().has_value());
  EXPECT_EQ(*seen.Value(request::CtxKeyRemote), "127.0.0.1:0");
}

TEST_F(ChainFrameTest, FixedHeadersOnEveryAnswer) {
  auto w = Public(Make("GET", "/tag"));
  const auto& h = w.ResponseHeaders();
  EXPECT_FALSE(h.Get("X-Qorvanta-Server").empty());
  EXPECT_EQ(h.Get("X-Service-Instance"), h.Get("X-Qorvanta-Server"));
  EXPECT_EQ(h.Get("Vary"), "Accept-Encoding, Origin");
  EXPECT_EQ(h.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(h.Get("X-Qorvanta-API-Version"), "v9.9.9");
  EXPECT_EQ(h.Get("X-Qorvanta-Tag"), "abc123");
  EXPECT_FALSE(h.Has("Access-Control-Allow-Origin"));
}

TEST_F(ChainFrameTest, CORSHeadersByOrigin) {
  struct Case {
    std::string domain;
    bool forceSSL;
    std::optional<std::string> origin;
    std::optional<std::string> allowed;  // none: no CORS headers
  };
  const std::vector<Case> cases = {
      {"example.test", true, "https://app.example.test", "https://app.example.test"},
      {"example.test", true, "https://example.test", "https://example.test"},
      {"example.test", true, "http://example.test", "https://example.test"},
      {"example.test", false, "http://example.test", "http://example.test"},
      {"example.test", true, "example.test", "example.test"},
      {"example.test", true, "https://example.test:8443", std::nullopt},
      {"example.test", true, "https://evil-example.test", std::nullopt},
      {"example.test", true, "https://Example.test", std::nullopt},
      {"example.test", true, std::nullopt, std::nullopt},
      {"", true, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    config::Set(config::keys::WebDomain, c.domain);
    config::Set(config::keys::WebForceSSL, c.forceSSL);
    Request r = Make("GET", "/tag");
    if (c.origin) r.Header.Set("Origin", *c.origin);
    auto w = Public(std::move(r));
    const auto& h = w.ResponseHeaders();
    if (!c.allowed) {
      EXPECT_FALSE(h.Has("Access-Control-Allow-Origin")) << c.origin.value_or("<none>");
      continue;
    }
    EXPECT_EQ(h.Get("Access-Control-Allow-Origin"), *c.allowed) << c.origin.value_or("<none>");
    EXPECT_EQ(h.Get("Access-Control-Allow-Credentials"), "true");
    EXPECT_EQ(h.Get("Access-Control-Expose-Headers"),
              "X-Qorvanta-More-Items, X-Tolvar-Search-Result-Count, X-Qorvanta-Smallest-Period");
    EXPECT_NE(h.Get("Access-Control-Allow-Headers").find("X-Qorvanta-Auth-Token"), std::string::npos);
  }
}

TEST_F(ChainFrameTest, RequestStatisticsCountTheAnsweredStatus) {
  auto tel = srv->Tel();
  ASSERT_TRUE(tel && tel->Stats);
  auto errorRoute = srv->makeHandler("widget", "GET", false, true, [&](ResponseWriter& w, Request& r) {
    srv->RespondError(errors::New(errors::ErrNotFound, "no widget"), w, r);
  });
  auto redirect = srv->makeHandler("widget", "GET", false, true, [](ResponseWriter& w, Request&) {
    w.Header().Set("Location", "/");
    w.WriteHeader(301);
  });
  BufferedResponse w1, w2;
  // A status the caller sends itself is overwritten before the handler runs.
  Request r1 = Make("GET", "/widget", {{"X-Qorvanta-Status-Code", "555"}});
  Request r2 = Make("GET", "/widget", {{"X-Qorvanta-Status-Code", "555"}});
  errorRoute(w1, r1);
  redirect(w2, r2);
  EXPECT_EQ(w1.Status(), 404);
  EXPECT_EQ(w2.Status(), 301);

  request::Context ctx = request::Context().WithValue<std::string>(request::CtxKeyService, "widget");
  stats::ExtraTags none{{"tolvar_cluster_id", "none"}};
  auto counter = [&](const std::string& name) -> std::uint64_t {
    auto v = tel->Stats->Get(name);
    return v && std::holds_alternative<std::uint64_t>(*v) ? std::get<std::uint64_t>(*v) : 0;
  };
  EXPECT_EQ(counter(tel->MetricData(ctx, "requests", "get", "widget", "", none)), 2u);
  EXPECT_EQ(counter(tel->MetricData(ctx, "status_code", "404", "widget", "", none)), 1u);
  EXPECT_EQ(counter(tel->MetricData(ctx, "status_code", "200", "widget", "", none)), 1u);
  EXPECT_EQ(counter(tel->MetricData(ctx, "status_code", "555", "widget", "", none)), 0u);
  auto latency = tel->Stats->Get(tel->Metric(ctx, "latency", "get", "widget", ""));
  ASSERT_TRUE(latency.has_value());
  EXPECT_TRUE(std::holds_alternative<std::shared_ptr<qorvantallhist::Histogram>>(*latency));

  // Both logged with the status the chain carried back: 404 at warning level, the redirect as 200.
  EXPECT_FALSE(accessOut->WaitFor({"[WARN ", "request processed", "\"status\":404"}).empty());
  EXPECT_FALSE(accessOut->WaitFor({"[INFO ", "request processed", "\"status\":200"}).empty());
  EXPECT_FALSE(mainOut->WaitFor({"[WARN ", "no widget"}).empty());
}

TEST_F(ChainFrameTest, TraceIdOfTheHandlerIsTheSpansTraceId) {
  auto tel = srv->Tel();
  ASSERT_TRUE(tel && tel->Tracer);
  std::string contextTrace, headerTrace;
  std::shared_ptr<tracer::Span> span;
  auto h = srv->makeHandler("traced", "POST", false, true, [&](ResponseWriter& w, Request& r) {
    contextTrace = *r.Ctx.Value(request::CtxKeyTraceID);
    headerTrace = r.Header.Get("X-B3-TraceId");
    span = tracer::SpanFromContext(r.Ctx);
    w.WriteHeader(200);
  });
  BufferedResponse w;
  Request r = Make("POST", "/traced", {{"X-B3-TraceId", "\"0x00000000000000aa\""}, {"X-B3-SpanId", "00000000000000bb"}, {"X-B3-ParentSpanId", "0"}});
  h(w, r);
  ASSERT_TRUE(span);
  EXPECT_FALSE(contextTrace.empty());
  EXPECT_EQ(contextTrace, headerTrace);
  EXPECT_EQ(span->Operation(), "traced");
  // The caller's trace id, cleaned of quotes and "0x", is the parent's.
  EXPECT_NE(contextTrace.find("aa"), std::string::npos);
  EXPECT_EQ(r.Header.Get("X-B3-Sampled"), "1");
}

TEST_F(ChainFrameTest, AccessLogKeepsCredentialsOut) {
  auto h = srv->makeHandler("login", "POST", false, true, [](ResponseWriter& w, Request& r) {
    // The handler still reads the body as it came.
    auto body = r.Body();
    ASSERT_TRUE(body);
    EXPECT_NE(body->find("hunter2"), std::string::npos);
    w.WriteHeader(200);
  });
  BufferedResponse w;
  Request r = Make("POST", "/login?user=bob&auth_token=t0k3n&share_id=s1", {{"X-Qorvanta-App-Name", "cli"}},
                   R"({"user":"bob","password":"hunter2","nested":{"api_key":"k"}})");
  h(w, r);
  std::string received = accessOut->WaitFor({"[DEBUG]", "request received"});
  ASSERT_FALSE(received.empty());
  EXPECT_NE(received.find("user=bob&auth_token=[REDACTED]&share_id=[REDACTED]"), std::string::npos) << received;
  EXPECT_NE(received.find("\"app\":\"cli\""), std::string::npos);
  std::string processed = accessOut->WaitFor({"request processed", "\"latency\""});
  ASSERT_FALSE(processed.empty());
  for (const auto& line : accessOut->Lines()) {
    EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
    EXPECT_EQ(line.find("t0k3n"), std::string::npos) << line;
    EXPECT_EQ(line.find("\"k\""), std::string::npos) << line;
  }
}

// Every line that holds a request body (received, processed, the refusal) masks it the same way,
// secrets inside a text that holds JSON of its own included, and holds a few KiB of it at most; a
// body that is no JSON only by its size.
TEST_F(ChainFrameTest, LoggedBodiesAreMaskedAndBounded) {
  auto h = srv->makeHandler("refused", "POST", false, true, [this](ResponseWriter& w, Request& r) {
    srv->RespondError(errors::New(errors::ErrInvalidValue, "refused"), w, r);
  });
  const std::string secret =
      R"({"contacts":{"external":[{"method":"pagerduty","contact_info":"{\"service_key\":\"sk-0451\",\"account\":\"a\"}"}]}})";
  const std::string big = R"({"name":")" + std::string(1 << 20, 'n') + R"(","password":"hunter2"})";
  const std::string broken = R"({"name":"m6","password":"SECRET",)";
  for (const auto& body : {secret, big, broken}) {
    BufferedResponse w;
    Request r = Make("POST", "/refused", {}, body);
    h(w, r);
    EXPECT_EQ(w.Status(), 400);
  }
  ASSERT_FALSE(accessOut->WaitFor({"request received", "[REDACTED]"}).empty());
  ASSERT_FALSE(accessOut->WaitFor({"request processed", "bytes in all]"}).empty());
  ASSERT_FALSE(mainOut->WaitFor({"\"request_body\"", "[cut, "}).empty());
  ASSERT_FALSE(accessOut->WaitFor({"request processed", "(33 bytes, not valid JSON)"}).empty());
  ASSERT_FALSE(mainOut->WaitFor({"\"request_body\"", "(33 bytes, not valid JSON)"}).empty());
  std::size_t bodies = 0;
  for (const auto& out : {accessOut, mainOut}) {
    for (const auto& line : out->Lines()) {
      EXPECT_EQ(line.find("sk-0451"), std::string::npos) << line;
      EXPECT_EQ(line.find("hunter2"), std::string::npos) << line.substr(0, 200);
      EXPECT_EQ(line.find("SECRET"), std::string::npos) << line.substr(0, 200);
      EXPECT_LT(line.size(), std::size_t{8192}) << line.substr(0, 200);
      if (line.find("\"body\"") != std::string::npos || line.find("\"request_body\"") != std::string::npos) ++bodies;
    }
  }
  EXPECT_EQ(bodies, 9u);  // three of each line
}

TEST(RedactTest, SensitiveFieldsAndParameters) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> queries = {
      {"", ""},
      {"a=1&b=2", "a=1&b=2"},
      {"password=x", "password=[REDACTED]"},
      {"Auth%5FToken=x&size=5", "Auth%5FToken=[REDACTED]&size=5"},
      {"SECRET=a&flag&share=", "SECRET=[REDACTED]&flag&share=[REDACTED]"},
      {"api_key=1&api_key=2", "api_key=[REDACTED]&api_key=[REDACTED]"},
  };
  for (const auto& c : queries) EXPECT_EQ(RedactQuery(c.in), c.out) << c.in;
  EXPECT_EQ(RedactURI("/a?token=x&b=1"), "/a?token=[REDACTED]&b=1");
  EXPECT_EQ(RedactURI("/a/b"), "/a/b");

  // Both forms of a logged body: a short one is logged whole, so the line holds what RedactBody gives.
  const std::string deep = std::string(600, '[') + R"({"password":"SECRET"})" + std::string(600, ']');
  const std::vector<Case> bodies = {
      {"", ""},
      {R"({"name":"x"})", R"({"name":"x"})"},
      {R"({ "name" : "x" })", R"({ "name" : "x" })"},  // unchanged bodies keep their form
      {"[1,2]", "[1,2]"},
      {" [1,2]\n", " [1,2]\n"},
      {R"({"Password":"p","list":[{"token":1}]})", R"({"Password":"[REDACTED]","list":[{"token":"[REDACTED]"}]})"},
      {"user=a&password=b", "user=a&password=[REDACTED]"},
      // A text that holds JSON of its own is masked inside, and kept as it came when nothing is.
      {R"({"info":"{\"service_key\":\"s\",\"to\":\"x\"}"})", R"({"info":"{\"service_key\":\"[REDACTED]\",\"to\":\"x\"}"})"},
      {R"({"list":[" [{\"api_key\":1}]"]})", R"({"list":["[{\"api_key\":\"[REDACTED]\"}]"]})"},
      {R"({"info":"{ \"to\" : \"x\" }"})", R"({"info":"{ \"to\" : \"x\" }"})"},
      // A field given twice counts with its last value, as the document keeps it.
      {R"({"info":"{\"api_key\":1}", "info":"x"})", R"({"info":"{\"api_key\":1}", "info":"x"})"},
      {R"({"info":"x", "info":"{\"api_key\":1}"})", R"({"info":"{\"api_key\":\"[REDACTED]\"}"})"},
      // What does not read as one JSON text is logged by its size alone, wherever it breaks: after
      // a secret, before one, in trailing text, in an embedded text's document, in its UTF-8.
      {R"({"name":"m6","password":"SECRET",)", "(33 bytes, not valid JSON)"},
      {R"({"name":"m6",,"password":"SECRET"})", "(34 bytes, not valid JSON)"},
      {R"({"password":"SECRET"} {})", "(24 bytes, not valid JSON)"},
      {R"({"name":"m6"} {"password":"SECRET"})", "(35 bytes, not valid JSON)"},
      {R"({"info":"{\"api_key\":\"SECRET\"}",)", "(35 bytes, not valid JSON)"},
      {R"({"list":["x",{"name":"{\"token\":\"SECRET\"}"}]]})", "(49 bytes, not valid JSON)"},
      {"{\"name\":\"\xff\",\"password\":\"SECRET\"}", "(32 bytes, not valid JSON)"},
      // Deeper than the reader takes: the events read it, the document cannot be built to mask it.
      {deep, "(1221 bytes, not valid JSON)"},
      // Plain text, a form broken by a brace, blanks: no JSON either, and could hold anything.
      {"password SECRET", "(15 bytes, not valid JSON)"},
      {"plain text = kept", "(17 bytes, not valid JSON)"},
      {"password=SECRET&next={", "(22 bytes, not valid JSON)"},
      {" \r\n", "(3 bytes, not valid JSON)"},
      {"x", "(1 byte, not valid JSON)"},
  };
  for (const auto& c : bodies) {
    EXPECT_EQ(RedactBody(c.in), c.out) << c.in.substr(0, 80);
    EXPECT_EQ(LogBody(c.in), c.out) << c.in.substr(0, 80);
  }

  // A log line keeps the first bytes of a body with nothing to mask, and of a masked one.
  const std::string plain = R"({"name":")" + std::string(1 << 16, 'n') + R"("})";
  EXPECT_EQ(LogBody(plain), json::CutText(plain, json::LogBodyBytes));
  EXPECT_EQ(LogBody(R"({"token":"t"})"), R"({"token":"[REDACTED]"})");
}

}  // namespace
}  // namespace dravik::server::frametest
